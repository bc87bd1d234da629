// yub ui install|uninstall|show against the real yub-keeper and the Pellory fake on loopback
// ports, and the plug-in upgrade at the keeper's start.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/keeper.h"
#include "testing/pellory_fake.h"
#include "testing/process.h"
#include "testing/pty.h"
#include "testing/temp_dir.h"
#include "testing/zip_files.h"

namespace {

using json = nlohmann::json;
using yub::testsupport::Bin;
using yub::testsupport::KeeperDir;
using yub::testsupport::KeeperProcess;
using yub::testsupport::PelloryFake;
using yub::testsupport::ReadFile;
using yub::testsupport::RunProgram;
using yub::testsupport::RunResult;
using yub::testsupport::YubArgv;

RunResult Yub(const KeeperProcess& k, const std::vector<std::string>& args) {
  return yub::testsupport::RunYub(k, args);
}

void PutPackage(const KeeperDir& dir, const std::string& version, const std::string& build) {
  yub::testsupport::WriteZip(
      dir.path() + "/wyx-ui-plr-plugin-" + version + "-" + build + ".zip",
      {{"manifest.json", R"({"name":"Yubrel Storage","vendor":"Halvek","version":")" + version +
                             R"(","description":"Object storage","license":"L","link":"https://halvek.example",)"
                             R"("scope":["service-provider","tenant"]})"},
       {"assets/wyx-ui/app-config.json", R"({"apiPrefix":"/wyx","apiUrl":"","VIPConfig":{}})"},
       {"assets/wyx-ui/fidu-ssl.cer", ""},
       {"index.js", "console.log('yub')"}});
}

std::vector<std::string> UiCalls(PelloryFake& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.https().Journal())
    if (r.path.starts_with("/cloudapi/extensions/ui") || r.path.starts_with("/transfer/"))
      out.push_back(r.method + " " + r.path);
  return out;
}

// The keeper with Pellory (its certificate accepted), the appliance endpoint and a keystore.
struct Appliance {
  Appliance() {
    plr.AddApiToken("refresh-123");
    auto set = yub::testsupport::RunInPty(
        YubArgv(keeper, {"pellory", "set", "--url", plr.BaseUrl(), "--api-token", "refresh-123"}),
        {{"Do you trust this certificate for the SSL connection?", "y\n"}}, {{"TERM", "dumb"}});
    EXPECT_EQ(set.exit_code, 0) << set.output;
    auto endpoint = Yub(keeper, {"endpoint", "set", "--url", "https://yub.e2e.test:8443/", "--region", "r1"});
    EXPECT_EQ(endpoint.exit_code, 0) << endpoint.err;
    auto cert = Yub(keeper, {"cert", "gen", "--cn", "yub.e2e.test", "--secret", "Gen3rate!pw"});
    EXPECT_EQ(cert.exit_code, 0) << cert.err;
    plr.https().ClearJournal();
  }
  PelloryFake plr;
  KeeperDir dir;
  std::unique_ptr<KeeperProcess> keeper_ = std::make_unique<KeeperProcess>(dir);
  KeeperProcess& keeper = *keeper_;
};

// The DER certificate of the keeper's keystore, through openssl.
std::string KeystoreDer(const KeeperDir& dir) {
  yub::testsupport::TempDir work;
  auto pem = RunProgram({"openssl", "pkcs12", "-in", dir.path() + "/conf/zomi-keystore.p12", "-nokeys", "-clcerts",
                         "-passin", "stdin", "-out", work / "c.pem"},
                        {.stdin_data = "Gen3rate!pw\n"});
  EXPECT_EQ(pem.exit_code, 0) << pem.err;
  auto der = RunProgram({"openssl", "x509", "-in", work / "c.pem", "-outform", "DER", "-out", work / "c.der"});
  EXPECT_EQ(der.exit_code, 0) << der.err;
  return ReadFile(work / "c.der");
}

// Waits until the log holds text after its first `from` characters.
bool LogAfter(const KeeperDir& dir, size_t from, const std::string& text) {
  return yub::testsupport::Eventually([&] { return dir.LogText().find(text, from) != std::string::npos; },
                                      std::chrono::seconds(60));
}

TEST(UiCommands, InstallNeedsTheApplianceEndpointThenThePackage) {
  PelloryFake plr;
  KeeperDir dir;
  KeeperProcess keeper(dir);
  auto first = Yub(keeper, {"ui", "install"});
  EXPECT_EQ(first.exit_code, 4);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err,
            "Error: Fail to install YUB UI plugin as\nAccess keeper: YUB endpoint URL is empty.\n"
            "Please run 'yub endpoint set' in first.\n\n");

  ASSERT_EQ(Yub(keeper, {"endpoint", "set", "--url", "https://yub.e2e.test", "--region", "r"}).exit_code, 0);
  auto second = Yub(keeper, {"ui", "install", "extra"});
  EXPECT_EQ(second.exit_code, 4);
  EXPECT_EQ(second.err, "Error: Fail to install YUB UI plugin as\nAccess keeper: yub pellory plug-in Zip file is absent\n");
  EXPECT_TRUE(plr.https().Journal().empty());

  auto two = Yub(keeper, {"ui", "install", "a", "b"});
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_NE(two.err.find("accept at most 1 args, got 2 args"), std::string::npos) << two.err;
}

TEST(UiCommands, InstallShowUninstall) {
  Appliance a;
  PutPackage(a.dir, "2.1.0", "1234");
  auto install = Yub(a.keeper, {"ui", "install"});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  auto exts = a.plr.UiExtensions();
  ASSERT_EQ(exts.size(), 1u);
  const std::string seg = "/cloudapi/extensions/ui/" + exts[0].id;
  auto calls = UiCalls(a.plr);
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
            (std::vector<std::string>{"GET /cloudapi/extensions/ui", "POST /cloudapi/extensions/ui",
                                      "POST " + seg + "/plugin",
                                      "PUT /transfer/1/plr.wyx-ui-plr-plugin-2.1.0-1234.zip",
                                      "POST " + seg + "/tenants/publishAll"}));

  const std::string block =
      "[Installed Plugin Info]\n\tYUB public URL\t: https://yub.e2e.test:8443/\n[Plugin Detail]\n"
      "\tPlugin Name\t: Yubrel Storage\n\tVendor\t\t: Halvek\n\tVersion\t\t: 2.1.0\n\tEnabled\t\t: true\n"
      "\tID\t\t: " + exts[0].id + "\n\tPlugin Status\t: ready\n\tTenant Scoped\t: true\n\tProvider Scoped\t: true\n"
      "\tDescription\t: Object storage\n\tLicense\t\t: L\n\tLink\t\t: https://halvek.example\n"
      "\tResource Path\t: /tenant/System/uiPlugins/1\n";
  EXPECT_EQ(install.out, block);

  auto files = yub::testsupport::ReadZipData(exts[0].uploaded);
  ASSERT_EQ(files.size(), 4u);
  json config = json::parse(files[1].data);
  EXPECT_EQ(config["apiUrl"], "https://yub.e2e.test:8443/api/v1");
  EXPECT_EQ(config["VIPConfig"]["host"], "https://yub.e2e.test:8443/");
  EXPECT_EQ(files[2].data, KeystoreDer(a.dir));
  std::string conf = ReadFile(a.dir.ConfFile());
  EXPECT_NE(conf.find("halvek.fidu.ui-plugin"), std::string::npos);
  EXPECT_NE(conf.find("2.1.0-"), std::string::npos) << conf;

  auto show = Yub(a.keeper, {"ui", "show"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(show.out, block);

  auto uninstall = Yub(a.keeper, {"ui", "uninstall"});
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, "Uninstalled the YUB UI plugin from Pellory successfully!\n");
  EXPECT_TRUE(a.plr.UiExtensions().empty());
}

// A field of /proc/<pid>/status in kB.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// A manifest.json that inflates to 1.5 GB (a zip of about 1.5 MB) is refused with one error
// naming the entry, read no further than its limit: at the start's upgrade and at install.
TEST(UiCommands, AnOversizeManifestIsRefusedWithinItsLimit) {
  Appliance a;
  PutPackage(a.dir, "2.1.0", "1234");
  ASSERT_EQ(Yub(a.keeper, {"ui", "install"}).exit_code, 0);
  ASSERT_EQ(a.keeper.Stop(), 0);
  yub::testsupport::WriteZipUtf8(a.dir.path() + "/wyx-ui-plr-plugin-2.2.0-0042.zip",
                                 {{"assets/wyx-ui/app-config.json", R"({"apiPrefix":"/wyx","apiUrl":"","VIPConfig":{}})"},
                                  {"index.js", "console.log('yub')"}},
                                 "manifest.json", size_t{1536} << 20);
  size_t from = a.dir.LogText().size();
  a.keeper_ = std::make_unique<KeeperProcess>(a.dir);
  KeeperProcess& keeper = *a.keeper_;
  const pid_t pid = keeper.process().pid();
  ASSERT_TRUE(LogAfter(a.dir, from, "[checkAndStart] Auto start YUB service"));
  EXPECT_NE(a.dir.LogText().find("[AutoUpgradeUI] Failed to upgrade the UI plugin, ERROR: Read ManifestContent Error, "
                                 "ERROR: the entry \"manifest.json\" of the UI plug-in package holds more than",
                                 from),
            std::string::npos);
  const long after_start = StatusKb(pid, "VmHWM");
  auto install = Yub(keeper, {"ui", "install"});
  const long peak = StatusKb(pid, "VmHWM");
  std::printf("[ figures ] a 1.5 GB manifest: keeper peak %ld kB after the start's upgrade, %ld kB after ui install\n",
              after_start, peak);
  EXPECT_EQ(install.exit_code, 4);
  EXPECT_EQ(install.err,
            "Error: Fail to install YUB UI plugin as\nAccess keeper: Read ManifestContent Error, ERROR: the entry "
            "\"manifest.json\" of the UI plug-in package holds more than 1048576 bytes, the limit for its kind\n");
  EXPECT_LT(peak, 200 * 1024);
  EXPECT_TRUE(keeper.process().Running());
  // The installed plug-in stays as it was.
  auto exts = a.plr.UiExtensions();
  ASSERT_EQ(exts.size(), 1u);
  EXPECT_EQ(json::parse(exts[0].body)["version"], "2.1.0");
}

// A manifest.json or app-config.json nested far deeper than any real one (well inside its size
// limit) is refused with one error naming the entry; the keeper lives on.
TEST(UiCommands, ADeeplyNestedPackageIsRefusedAndTheKeeperLives) {
  Appliance a;
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* label;
    std::string manifest, app_config, error;
  } cases[] = {
      {"manifest.json 100,000 deep",
       R"({"name":"Yubrel Storage","version":"2.1.0","scope":["tenant"],"link":)" + nested(100000) + "}",
       R"({"apiPrefix":"/wyx","apiUrl":"","VIPConfig":{}})",
       "Read ManifestContent Error, ERROR: the entry \"manifest.json\" of the UI plug-in package: nesting deeper "
       "than 512 levels"},
      {"VIPConfig 400,000 deep", R"({"name":"Yubrel Storage","version":"2.1.0","scope":["tenant"]})",
       R"({"apiPrefix":"/wyx","apiUrl":"","VIPConfig":{"deep":)" + nested(400000) + "}}",
       "the entry \"assets/wyx-ui/app-config.json\" of the UI plug-in package: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    yub::testsupport::WriteZip(a.dir.path() + "/wyx-ui-plr-plugin-2.1.0-1234.zip",
                               {{"manifest.json", c.manifest},
                                {"assets/wyx-ui/app-config.json", c.app_config},
                                {"assets/wyx-ui/fidu-ssl.cer", ""},
                                {"index.js", "console.log('yub')"}});
    auto install = Yub(a.keeper, {"ui", "install"});
    EXPECT_EQ(install.exit_code, 4) << c.label;
    EXPECT_EQ(install.err, "Error: Fail to install YUB UI plugin as\nAccess keeper: " + c.error + "\n") << c.label;
    EXPECT_TRUE(a.keeper.process().Running()) << c.label;
    EXPECT_TRUE(a.plr.UiExtensions().empty()) << c.label;
  }
  // The start's automatic install reads the same package: the keeper starts all the same.
  ASSERT_EQ(a.keeper.Stop(), 0);
  size_t from = a.dir.LogText().size();
  a.keeper_ = std::make_unique<KeeperProcess>(a.dir);
  ASSERT_TRUE(LogAfter(a.dir, from, "[checkAndStart] Auto start YUB service"));
  EXPECT_TRUE(a.keeper_->process().Running());
  EXPECT_EQ(Yub(*a.keeper_, {"args", "show"}).exit_code, 0);
}

// Entry names flagged as UTF-8 are read as such whatever the keeper's locale.
TEST(UiCommands, APackageWithAUtf8EntryNameInstalls) {
  Appliance a;
  const std::string manifest = R"({"name":"Yubrel Storage","vendor":"Halvek","version":"2.1.0","description":"d",)"
                               R"("license":"L","link":"https://halvek.example","scope":["tenant"]})";
  const std::string name = "assets/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.js";  // "assets/été/日本.js"
  const std::string zip = a.dir.path() + "/wyx-ui-plr-plugin-2.1.0-1234.zip";
  yub::testsupport::WriteZipUtf8(zip, {{"manifest.json", manifest},
                                       {"assets/wyx-ui/app-config.json", R"({"apiPrefix":"/wyx","apiUrl":"","VIPConfig":{}})"},
                                       {name, "console.log('yub')"}});
  // General purpose flag bit 11 (names are UTF-8) in the entry's local header.
  const std::string bytes = ReadFile(zip);
  const size_t at = bytes.find(name);
  ASSERT_NE(at, std::string::npos);
  ASSERT_GE(at, 30u);
  EXPECT_EQ(bytes.substr(at - 30, 4), "PK\x03\x04");
  EXPECT_TRUE(static_cast<unsigned char>(bytes[at - 30 + 7]) & 0x08);
  auto install = Yub(a.keeper, {"ui", "install"});
  ASSERT_EQ(install.exit_code, 0) << install.err << a.dir.LogText();
  auto exts = a.plr.UiExtensions();
  ASSERT_EQ(exts.size(), 1u);
  auto files = yub::testsupport::ReadZipData(exts[0].uploaded);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2].name, name);
  EXPECT_EQ(files[2].data, "console.log('yub')");
}

TEST(UiCommands, ShowOfAPluginThatIsNotReadyFails) {
  Appliance a;
  a.plr.AddUiExtension(R"({"pluginName":"Yubrel Storage","vendor":"Halvek"})", "unavailable");
  auto show = Yub(a.keeper, {"ui", "show"});
  EXPECT_EQ(show.exit_code, 4);
  EXPECT_EQ(show.err, "Error: Fail to show YUB UI plugin as\nAccess keeper: can't get Pellory YUB plugin\n");
}

TEST(UiCommands, RestartWithANewerPackageUpgradesOnce) {
  Appliance a;
  PutPackage(a.dir, "2.1.0", "1234");
  ASSERT_EQ(Yub(a.keeper, {"ui", "install"}).exit_code, 0);
  ASSERT_EQ(a.keeper.Stop(), 0);

  PutPackage(a.dir, "2.2.0", "0042");
  a.plr.https().ClearJournal();
  size_t from = a.dir.LogText().size();
  a.keeper_ = std::make_unique<KeeperProcess>(a.dir);
  // The upgrade runs before the loop's middleware check.
  ASSERT_TRUE(LogAfter(a.dir, from, "[checkAndStart] Auto start YUB service"));
  auto exts = a.plr.UiExtensions();
  ASSERT_EQ(exts.size(), 1u);
  EXPECT_EQ(json::parse(exts[0].body)["version"], "2.2.0");
  EXPECT_EQ(a.plr.https().Requests("POST", "/cloudapi/extensions/ui").size(), 1u);
  EXPECT_NE(ReadFile(a.dir.ConfFile()).find("wyx-ui-plr-plugin-2.2.0-0042.zip"), std::string::npos);
  ASSERT_EQ(a.keeper_->Stop(), 0);

  // The same package again: no request reaches Pellory.
  a.plr.https().ClearJournal();
  from = a.dir.LogText().size();
  a.keeper_ = std::make_unique<KeeperProcess>(a.dir);
  ASSERT_TRUE(LogAfter(a.dir, from,
                       "[AutoUpgradeUI] UI has already been installed to Pellory! [wyx-ui-plr-plugin-2.2.0-0042.zip]"));
  EXPECT_TRUE(UiCalls(a.plr).empty());
}

}  // namespace
