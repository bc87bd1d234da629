/*
 * Runs the local plug-in helpers on real zip files in temporary folders and reads the results back
 * from disk. Package() supplies a complete sample package; the tests pass it, or a variant of it,
 * through GetLocalPLRPluginInfo or ReZipLocalPLRPlugin and compare entries, records and error
 * texts exactly. The JSON encoders and decoders are checked on plain strings. Tests that need
 * files make their own folders, so the tests can run in any order.
 */
#include "keeper/service/plr_plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/zip_files.h"

namespace yub::keeper::service {
namespace {

using testsupport::ReadZip;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::WriteZip;
using testsupport::ZipEntry;
using testsupport::ZipEntryData;

// The "<", ">" and "&" are there to show the escaping done by ToJson, and the scope list has to
// turn into the two scope flags. The line break inside the text matters too: re-packing must hand
// the manifest back byte for byte.
constexpr char kManifest[] =
    R"({"name":"Yubrel Storage","vendor":"Halvek","version":"2.1.0","description":"Object <storage>",
        "license":"Copyright & co","link":"https://halvek.example","scope":["tenant","service-provider"]})";

// The order of the entries is part of the contract with the tests, which index them: 2 is
// app-config.json, 3 the certificate, 4 bundle.js. The explicit length 18 (15 characters of script
// plus 3 bytes) keeps the NUL in bundle.js, which a plain C string would cut off.
std::vector<ZipEntry> Package(std::string manifest = kManifest) {
  return {{"manifest.json", manifest},
          {"assets/", "", true},
          {"assets/wyx-ui/app-config.json",
           R"({"apiPrefix":"/wyx","apiUrl":"old","VIPConfig":{"host":"old/","theme":"dark","n":3},"extra":1})"},
          {"assets/wyx-ui/fidu-ssl.cer", "placeholder"},
          {"bundle.js", std::string("console.log(1);\0\x01\xff", 18)}};
}

// 4 binary bytes and 10 characters of text make the 14. The content only has to differ from
// "placeholder" and survive unchanged, since re-packing copies it without parsing it as a
// certificate.
Result<std::string> Der() { return std::string("\x30\x82\x01\x0a-der-bytes", 14); }

TEST(PluginPackage, NameIsTheLastMatchingFileInNameOrder) {
  struct Case {
    std::vector<std::string> files, dirs;
    std::string want;
  };
  // The cases fix three rules: "1299" wins over "1234" because it sorts later, a folder is passed
  // over even when its name sorts last (9.0 against 1.0), and the "*" of the pattern may stand for
  // nothing.
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {{"readme.txt", "wyx-ui-plr-plugin.tar", "other-wyx-ui-plr-plugin-1.zip"}, {}, ""},
      {{"wyx-ui-plr-plugin-2.1.0-1234.zip"}, {}, "wyx-ui-plr-plugin-2.1.0-1234.zip"},
      {{"wyx-ui-plr-plugin-2.1.0-1234.zip", "wyx-ui-plr-plugin-2.1.0-1299.zip"},
       {},
       "wyx-ui-plr-plugin-2.1.0-1299.zip"},
      {{"wyx-ui-plr-plugin-1.0.zip"}, {"wyx-ui-plr-plugin-9.0.zip"}, "wyx-ui-plr-plugin-1.0.zip"},
      {{"wyx-ui-plr-plugin.zip"}, {}, "wyx-ui-plr-plugin.zip"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The content is no zip on purpose: the lookup must go by name and file type without opening
    // the file.
    for (const auto& f : c.files) WriteFile(dir / f, "x");
    for (const auto& d : c.dirs) ::mkdir((dir / d).c_str(), 0755);
    EXPECT_EQ(GetLocalPLRPluginName(dir.path()), c.want) << testing::PrintToString(c.files);
  }
  // A folder that can't be read gives the same empty name as a folder without a package, not an
  // exception.
  EXPECT_EQ(GetLocalPLRPluginName("/nonexistent/folder"), "");
}

TEST(PluginPackage, VersionIsTheNameLessPrefixAndLastEightCharacters) {
  // In the first case the 18 characters of "wyx-ui-plr-plugin-" go first, leaving
  // "2.1.0-1234.zip"; dropping 8 more leaves "2.1.0-", with its dash. A longer build number
  // therefore leaks into the version, as "3.0.0-2026" shows. "1.zip" has just 5 characters left,
  // so the version is empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wyx-ui-plr-plugin-2.1.0-1234.zip", "2.1.0-"},
      {"wyx-ui-plr-plugin-3.0.0-20260101.zip", "3.0.0-2026"},
      {"wyx-ui-plr-plugin-1.zip", ""},  // too short to hold a version
      {"wyx-ui-plr-plugin-.zip", ""},
      {"wyx-ui-plr-plugin2.zip", "wyx-ui-plr-plugin2.zip"},  // not of the versioned form
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(PluginVersionOf(name), want) << name;
}

TEST(PluginPackage, DescriptionFromTheManifest) {
  TempDir dir;
  WriteZip(dir / "wyx-ui-plr-plugin-2.1.0-1234.zip", Package());
  auto p = GetLocalPLRPluginInfo(dir.path());
  ASSERT_TRUE(p) << p.error();
  // The manifest's "name" comes out as "pluginName". enabled stays false because reading a package
  // doesn't switch it on; InstallWYXPlugin does that.
  EXPECT_EQ(ToJson(*p),
            R"({"pluginName":"Yubrel Storage","vendor":"Halvek","description":"Object \u003cstorage\u003e",)"
            R"("version":"2.1.0","license":"Copyright \u0026 co","link":"https://halvek.example",)"
            R"("tenant_scoped":true,"provider_scoped":true,"enabled":false})");

  struct Case {
    std::string scope;
    bool tenant, provider;
  };
  // Only a list can set the flags: the bare string "tenant" and null are accepted without an error
  // but grant no scope.
  for (const auto& c : std::vector<Case>{{R"(["tenant"])", true, false},
                                         {R"(["service-provider"])", false, true},
                                         {"[]", false, false},
                                         {R"("tenant")", false, false},
                                         {"null", false, false}}) {
    TempDir d;
    // The numeric version must arrive as the text "7", and the vendor left out must read as empty
    // rather than fail.
    WriteZip(d / "wyx-ui-plr-plugin-1.0.0-0001.zip",
             {{"manifest.json", R"({"name":"Yubrel","version":7,"scope":)" + c.scope + "}"}});
    auto q = GetLocalPLRPluginInfo(d.path());
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(q->tenant_scoped, c.tenant) << c.scope;
    EXPECT_EQ(q->provider_scoped, c.provider) << c.scope;
    EXPECT_EQ(q->version, "7");
    EXPECT_EQ(q->vendor, "");
  }
}

TEST(PluginPackage, DescriptionFailures) {
  struct Case {
    std::string label;
    std::function<void(const TempDir&)> make;
    std::string want;
  };
  const std::string zip = "wyx-ui-plr-plugin-2.1.0-1234.zip";
  // Three levels of failure have their own texts: no package at all, a package that can't be
  // opened or has no manifest.json at its root, and a manifest that is found but isn't a JSON
  // object. The lambdas refer to zip, which is declared before the list and so outlives it.
  const std::vector<Case> cases = {
      {"no package", [](const TempDir&) {}, kErrWyxPlrPluginZipNotFound},
      {"not a zip", [&](const TempDir& d) { WriteFile(d / zip, "plain text"); }, kErrWYXPLRPluginError},
      {"manifest only below the root",
       [&](const TempDir& d) { WriteZip(d / zip, {{"x/manifest.json", kManifest}}); },
       kErrWYXPLRPluginError},
      {"manifest not JSON",
       [&](const TempDir& d) { WriteZip(d / zip, {{"manifest.json", "{name"}}); },
       kReadManifestError},
      {"manifest not an object",
       [&](const TempDir& d) { WriteZip(d / zip, {{"manifest.json", "[1]"}}); },
       kReadManifestError},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir);
    auto p = GetLocalPLRPluginInfo(dir.path());
    ASSERT_FALSE(p) << c.label;
    EXPECT_EQ(p.error(), c.want) << c.label;
  }
}

TEST(PluginPackage, RePackingRewritesConfigAndCertificateInAPrivateFolder) {
  TempDir dir;
  const std::string name = "wyx-ui-plr-plugin-2.1.0-1234.zip";
  WriteZip(dir / name, Package());
  // Declared outside the block so that the path is still known after packed is destroyed, when the
  // folder must be gone.
  std::string folder;
  {
    auto packed = ReZipLocalPLRPlugin(dir.path(), "https://yub.example:8443", Der);
    ASSERT_TRUE(packed) << packed.error();
    folder = std::filesystem::path(packed->path()).parent_path();
    EXPECT_EQ(std::filesystem::path(packed->path()).filename(), "plr." + name);
    EXPECT_NE(folder, dir.path());
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto entries = ReadZip(packed->path());
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // Names and order must match the source package, including the folder entry.
    EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "assets/", "assets/wyx-ui/app-config.json",
                                                "assets/wyx-ui/fidu-ssl.cer", "bundle.js"}));
    EXPECT_TRUE(entries[1].dir);
    EXPECT_EQ(entries[0].data, kManifest);
    // The appliance URL gets "/api/v1" in apiUrl but just a trailing "/" in host. The other
    // VIPConfig members are kept, in key order ("n" before "theme"), while the unknown top-level
    // "extra" is dropped.
    EXPECT_EQ(entries[2].data,
              R"({"apiPrefix":"/wyx","apiUrl":"https://yub.example:8443/api/v1",)"
              R"("VIPConfig":{"host":"https://yub.example:8443/","n":3,"theme":"dark"}})");
    EXPECT_EQ(entries[3].data, *Der());
    EXPECT_EQ(entries[4].data, Package()[4].data);
    // Entries with content are deflated.
    auto listing = testsupport::RunProgram({"zipinfo", "-s", packed->path()});
    for (const char* entry : {"manifest.json", "app-config.json", "fidu-ssl.cer", "bundle.js"}) {
      auto at = listing.out.find(entry);
      ASSERT_NE(at, std::string::npos) << listing.out;
      // Cuts the listing line from its start up to the entry's name; zipinfo prints the method
      // column before the name. On a first line rfind gives npos, and the unsigned wrap-around
      // still starts the cut at 0.
      auto line = listing.out.substr(listing.out.rfind('\n', at) + 1, at - listing.out.rfind('\n', at));
      EXPECT_NE(line.find(" defN "), std::string::npos) << line;
    }

    ASSERT_TRUE(packed->record());
    // The record keeps the package's own name, without "plr.", because AutoUpgradeUI compares it
    // with the file in the working folder. Its apiUrl is the bare appliance URL, without
    // "/api/v1".
    EXPECT_EQ(*packed->record(), (InstalledPlugin{name, "2.1.0-", "/wyx", "https://yub.example:8443"}));
    // The package itself is untouched.
    EXPECT_EQ(ZipEntryData(dir / name, "assets/wyx-ui/fidu-ssl.cer"), "placeholder");
  }
  // Leaving the block destroyed packed, and its private folder with it.
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().filename(), name);
}

TEST(PluginPackage, RePackingCases) {
  const std::string name = "wyx-ui-plr-plugin-2.1.0-1234.zip";
  {  // no app-config: nothing rewritten, no record; no certificate entry: no certificate asked
    TempDir dir;
    WriteZip(dir / name, {{"manifest.json", kManifest}, {"a.txt", "A"}});
    // Fetching the certificate may fail, so a package without a certificate entry must not depend
    // on it.
    bool asked = false;
    auto packed = ReZipLocalPLRPlugin(dir.path(), "https://h", [&]() -> Result<std::string> {
      asked = true;
      return "x";
    });
    ASSERT_TRUE(packed) << packed.error();
    EXPECT_FALSE(packed->record());
    EXPECT_FALSE(asked);
    EXPECT_EQ(ZipEntryData(packed->path(), "a.txt"), "A");
  }
  {  // two app-configs: both rewritten; one that is no JSON object is left empty
    TempDir dir;
    WriteZip(dir / name, {{"a/app-config.json", R"({"apiPrefix":"/p"})"},
                          {"b/app-config.json.bak", R"({"apiPrefix":"/p","VIPConfig":null})"},
                          {"c/app-config.json", "not json"}});
    auto packed = ReZipLocalPLRPlugin(dir.path(), "https://h", Der);
    ASSERT_TRUE(packed) << packed.error();
    // A missing VIPConfig and a null one both become an object that holds just the host.
    const std::string want = R"({"apiPrefix":"/p","apiUrl":"https://h/api/v1","VIPConfig":{"host":"https://h/"}})";
    EXPECT_EQ(ZipEntryData(packed->path(), "a/app-config.json"), want);
    // The ".bak" suffix shows that an entry counts as app-config.json without its name ending
    // there.
    EXPECT_EQ(ZipEntryData(packed->path(), "b/app-config.json.bak"), want);
    EXPECT_EQ(ZipEntryData(packed->path(), "c/app-config.json"), "");
    ASSERT_TRUE(packed->record());
    // The unreadable entry comes last and must not wipe the prefix taken from the readable ones.
    EXPECT_EQ(packed->record()->apiPrefix, "/p");
  }
  {  // the certificate cannot be had: the re-packing fails and leaves no folder behind
    TempDir dir;
    // A temporary root of its own makes any leftover private folder visible. The variable applies
    // to the whole process, so it is unset right after the call.
    TempDir tmp;
    WriteZip(dir / name, Package());
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    auto packed = ReZipLocalPLRPlugin(dir.path(), "https://h", [] { return Result<std::string>(Fail("no keystore")); });
    ::unsetenv("TMPDIR");
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error(), "no keystore");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
  {  // no package, or a package that is no zip
    TempDir dir;
    // Re-packing reports a missing package with the general plug-in error, whereas
    // GetLocalPLRPluginInfo has a separate text for it.
    EXPECT_EQ(ReZipLocalPLRPlugin(dir.path(), "https://h", Der).error(), kErrWYXPLRPluginError);
    WriteFile(dir / name, "plain");
    EXPECT_FALSE(ReZipLocalPLRPlugin(dir.path(), "https://h", Der));
  }
}

// Copying, comparing or writing a value recurses once per level: a package nested far deeper
// than any real one is refused, naming the entry, before anything walks it.
TEST(PluginPackage, DeeplyNestedDocumentsAreRefusedNamingTheEntry) {
  // nested(2) gives "[[]]".
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string name = "wyx-ui-plr-plugin-2.1.0-1234.zip";
  {
    TempDir dir;
    WriteZip(dir / name, Package(R"({"name":"n","link":)" + nested(100000) + "}"));
    auto p = GetLocalPLRPluginInfo(dir.path());
    ASSERT_FALSE(p);
    // A manifest with broken syntax gives the bare error text; here the reason is appended, so the
    // entry can be identified.
    EXPECT_EQ(p.error(), std::string(kReadManifestError) +
                             ", ERROR: the entry \"manifest.json\" of the UI plug-in package: nesting deeper "
                             "than 512 levels");
  }
  {  // 500 levels are within bounds
    TempDir dir;
    WriteZip(dir / name, Package(R"({"name":"n","link":)" + nested(500) + "}"));
    auto p = GetLocalPLRPluginInfo(dir.path());
    ASSERT_TRUE(p) << p.error();
    // The 500 brackets sit one level down in the manifest object, which still fits the limit of
    // 512. A link that is no string is kept as its JSON text.
    EXPECT_EQ(p->link, nested(500));
  }
  {
    TempDir dir;
    auto entries = Package();
    entries[2].data = R"({"apiPrefix":"/wyx","VIPConfig":{"host":"h","deep":)" + nested(400000) + "}}";
    WriteZip(dir / name, entries);
    auto packed = ReZipLocalPLRPlugin(dir.path(), "https://h", Der);
    // Excessive nesting fails the whole re-packing, unlike text that is no JSON, which just leaves
    // its entry empty.
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error(),
              "the entry \"assets/wyx-ui/app-config.json\" of the UI plug-in package: nesting deeper than 512 levels");
  }
}

TEST(PluginRecords, JsonTextsAndDecoding) {
  InstalledPluginResponse r;
  r.pluginName = "Yubrel";
  r.vendor = "Halvek";
  r.enabled = true;
  r.id = "urn:ext:1";
  r.plugin_status = "ready";
  r.apiUrl = "https://h/api/v1";
  EXPECT_EQ(ToJson(r),
            R"({"pluginName":"Yubrel","vendor":"Halvek","description":"","version":"","license":"","link":"",)"
            R"("tenant_scoped":false,"provider_scoped":false,"enabled":true,"id":"urn:ext:1",)"
            R"("plugin_status":"ready","resourcePath":"","apiUrl":"https://h/api/v1"})");
  EXPECT_EQ(ToJson(InstalledPlugin{"f.zip", "1-", "/p", "https://h"}),
            R"({"filename":"f.zip","version":"1-","apiPrefix":"/p","apiUrl":"https://h"})");

  // Unknown keys are skipped, and "{}" is a valid element with every field at its default.
  auto list = DecodePluginList(
      R"([{"pluginName":"Yubrel","vendor":"Halvek","id":"a","plugin_status":"ready","enabled":true,"extra":[1]},{}])");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "a");
  EXPECT_TRUE((*list)[0].enabled);
  EXPECT_EQ((*list)[1].pluginName, "");
  // One member of the wrong kind rejects the whole list, so a caller never gets part of it.
  for (const char* bad : {"{}", R"([{"id":5}])", R"([{"enabled":"yes"}])", "[", "[1]"})
    EXPECT_FALSE(DecodePluginList(bad)) << bad;

  auto rec = DecodeInstalledPlugin(R"({"filename":"f.zip","apiUrl":"https://h","more":true})");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (InstalledPlugin{"f.zip", "", "", "https://h"}));
  EXPECT_FALSE(DecodeInstalledPlugin("[]"));
  EXPECT_FALSE(DecodeInstalledPlugin(R"({"version":1})"));
}

}  // namespace
}  // namespace yub::keeper::service
