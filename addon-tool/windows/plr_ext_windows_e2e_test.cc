// The Windows build's plr-ext.exe under Wine against the Linux pellory-fake program on loopback,
// in a signed solution folder acme/db 1.0.0 whose PreCreate trigger is the Windows test action
// program (windows.exe, testing/windows_action.cc). The Windows build folder is given in
// YUB_WINDOWS_BUILD; its Wine prefix is the one the Windows build's tests run in.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/cmd/bootstrap/bootstrap.h"
#include "addon-tool/e2e/plr_ext_stand.h"
#include "testing/ports.h"
#include "testing/pty.h"
#include "testing/temp_dir.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr char kKey[] = "K-instance-key";
constexpr char kCatalogType[] = "urn:nebrix:type:acme:catalog:1.0.0";

constexpr const char* kWindowsManifest = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
inputs:
  - name: Label
triggers:
  - event: PreCreate
    action: win
    timeout: 1
elements:
  - name: catalog
    type: defined-entity-instance
    spec:
      name: 'cat-{{ instance `name` }}'
      vendor: acme
      nss: catalog
      version: 1.0.0
      entity:
        host: '{{ plr `host` }}'
        label: '{{ property `Label` | default `none` }}'
)";

std::string WindowsBuild() {
  const char* dir = std::getenv("YUB_WINDOWS_BUILD");
  return dir != nullptr ? dir : "";
}

// A Linux path as Windows programs under Wine name it: drive Z: is the root.
std::string WinPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return "Z:" + path;
}

// The command lines of the running processes that mention the text (Wine shows a Windows
// program's own command line).
std::vector<std::string> ProcessesNaming(const std::string& text) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string line = testsupport::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) found.push_back(std::string(e->d_name) + ": " + line);
  }
  ::closedir(proc);
  return found;
}

class WindowsTest : public PlrExtFakeTest {
 protected:
  WindowsTest() {
    EXPECT_FALSE(WindowsBuild().empty()) << "YUB_WINDOWS_BUILD names no Windows build";
    folder_.Put("manifest.yaml", kWindowsManifest);
    folder_.Put("win/windows.exe", testsupport::ReadFile(WindowsBuild() + "/bin/windows.exe"));
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
    fake_.Control("POST", "/_fake/seed",
                  {{"entityTypes", {{{"vendor", "acme"}, {"nss", "catalog"}, {"version", "1.0.0"}, {"name", "catalog"}}}}});
    fake_.Control("POST", "/_fake/config", {{"solutionsOrganization", true}});
  }
  // The vendor certificate in Pellory's library, as trust leaves it.
  void Trusted() {
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}}});
  }

  // plr-ext.exe under Wine with the arguments.
  static std::vector<std::string> Wine(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), {testsupport::Source("scripts/wine-run"), WindowsBuild() + "/wine", program});
    return args;
  }
  std::vector<std::string> WinConnection() {
    return {"--host", "127.0.0.1", "--port", fake_.port(), "--username", "admin", "--password", "pw",
            "--certificate-file", WinPath(fake_.ca())};
  }
  std::vector<std::string> Argv(std::vector<std::string> words, const std::vector<std::string>& extra = {}) {
    for (const auto& a : WinConnection()) words.push_back(a);
    words.insert(words.end(), extra.begin(), extra.end());
    return Wine(WindowsBuild() + "/bin/plr-ext.exe", std::move(words));
  }
  // The action program saves its documents in the scratch folder; reports are switched off
  // unless the test sets env_ otherwise.
  testsupport::RunOptions Options() {
    // Under Wine beside the other stages' tests a whole create can take minutes: the test's own
    // limit (ctest's) ends a run that hangs.
    testsupport::RunOptions o{.env = env_, .cwd = folder_.path(), .timeout = std::chrono::minutes(10)};
    o.env.emplace("YUB_ACTION_SAVE", WinPath(scratch_.path()));
    o.env.emplace("PLR_EXT_DISABLE_DORVIK", "true");
    return o;
  }
  RunResult WinRun(std::vector<std::string> words, const std::vector<std::string>& extra = {}) {
    return testsupport::RunProgram(Argv(std::move(words), extra), Options());
  }
  std::vector<std::string> InstanceFlags() { return {"--name", "a1", "--encryption-key", kKey}; }
  std::string Scratch(const std::string& name) { return testsupport::ReadFile(scratch_ / name); }
  int Runs() { return static_cast<int>(Lines(Scratch("PreCreate.runs")).size()); }
  json Instance() {
    auto found = Of(kInstanceType);
    return found.empty() ? json() : found[0]["entity"];
  }
  int RunningRequests() {
    int running = 0;
    for (const auto& r : Of(kRequestType)) running += r["entity"]["status"] == "running";
    return running;
  }
  // This test's Windows processes: those whose command line names its solution folder.
  std::vector<std::string> OwnProcesses() {
    const std::string& path = folder_.path();
    return ProcessesNaming(path.substr(path.rfind('/') + 1));
  }

  std::map<std::string, std::string> env_;
  testsupport::TempDir scratch_;
};

// The Windows user's profile folder in the prefix (Wine names it after the Linux user).
std::string UserFolder() {
  const std::string users = WindowsBuild() + "/wine/drive_c/users";
  const char* user = std::getenv("USER");
  const std::string named = users + "/" + (user != nullptr ? user : "root");
  struct stat st{};
  return ::stat(named.c_str(), &st) == 0 ? named : users + "/root";
}

TEST_F(WindowsTest, AnAddOnIsInstalledAndRemovedWholeUnderWine) {
  // Pellory knows every right bootstrap grants.
  json rights = json::array();
  for (const char* key : cmd::bootstrap::kAdditionalRights) {
    rights.push_back({{"id", std::string("urn:nebrix:right:") + key}, {"name", key}});
  }
  fake_.Control("POST", "/_fake/seed", {{"rights", rights}});
  env_ = {{"PLR_EXT_COLLECTOR_URL", fake_.CollectorUrl()}};
  auto options = [&] {
    testsupport::RunOptions o = Options();
    o.env.erase("PLR_EXT_DISABLE_DORVIK");
    return o;
  };
  auto run = [&](std::vector<std::string> words, const std::vector<std::string>& extra = {}) {
    return testsupport::RunProgram(Argv(std::move(words), extra), options());
  };

  // trust takes its connection from a parameters document in the user's profile folder.
  const std::string document = "plr-ext-" + fake_.port() + ".json";
  json connection = {{"operation", "trust"}, {"host", "127.0.0.1"}, {"port", std::stoi(fake_.port())},
                     {"username", "admin"}, {"password", "pw"}, {"certificate-file", WinPath(fake_.ca())}};
  testsupport::WriteFile(UserFolder() + "/" + document, connection.dump());
  RunResult trust = testsupport::RunProgram(
      Wine(WindowsBuild() + "/bin/plr-ext.exe",
           {"--source", "json-file", "--source-file", "C:\\users\\" + UserFolder().substr(UserFolder().rfind('/') + 1) +
                                                          "\\" + document}),
      options());
  std::remove((UserFolder() + "/" + document).c_str());
  ASSERT_EQ(trust.exit_code, 0) << trust.out << trust.err;
  json library = State()["libraryCertificates"];
  ASSERT_EQ(library.size(), 1u) << library;
  EXPECT_TRUE(library[0]["alias"].get<std::string>().starts_with("addon.acme_")) << library;

  for (const auto& words : std::vector<std::vector<std::string>>{{"bootstrap"}, {"create", "solution"}}) {
    RunResult r = run(words);
    ASSERT_EQ(r.exit_code, 0) << words[0] << "\n" << r.out << r.err;
  }
  RunResult create = run({"create", "instance"}, {"--name", "a1", "--encryption-key", kKey, "--input-label", "L 1"});
  ASSERT_EQ(create.exit_code, 0) << create.out << create.err;

  auto catalogs = Of(kCatalogType);
  ASSERT_EQ(catalogs.size(), 1u);
  EXPECT_EQ(catalogs[0]["name"], "cat-a1");
  EXPECT_EQ(catalogs[0]["entity"], (json{{"host", "127.0.0.1"}, {"label", "L 1"}}));
  json instance = Instance();
  EXPECT_EQ(instance["status"], "READY");
  EXPECT_EQ(instance["properties"]["greeting"], "hello from a1");
  json pre = json::parse(Scratch("PreCreate.json"));
  EXPECT_EQ(pre["operation"], "CREATE");
  EXPECT_EQ(pre["instanceName"], "a1");
  EXPECT_EQ(pre["properties"]["Label"], "L 1");
  EXPECT_EQ(std::to_string(pre["pellory"]["port"].get<int>()), fake_.port());
  bool logged = false;
  for (const auto& line : Lines(create.out + create.err)) {
    logged |= line.find("windows action ran") != std::string::npos && line.find("WARN") != std::string::npos;
  }
  EXPECT_TRUE(logged) << create.out << create.err;

  RunResult listed = run({"get", "instances"}, {"-o", "json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"a1\""), std::string::npos) << listed.out;

  RunResult removed = run({"delete", "instance"}, InstanceFlags());
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_TRUE(Of(kCatalogType).empty());
  for (const char* type : {kInstanceType, kRequestType, kTaskType, kSagaType}) {
    for (const auto& rec : Of(type)) EXPECT_EQ(rec.dump().find("\"a1\""), std::string::npos) << rec.dump(1);
  }

  // Every step reported itself as the Windows build.
  auto reports = fake_.Reports();
  ASSERT_GE(reports.size(), 6u);
  std::set<std::string> operations;
  for (const auto& report : reports) {
    json body = json::parse(report["body"].get<std::string>());
    EXPECT_EQ(body["cli"]["os_platform"], "windows") << body;
    EXPECT_EQ(body["cli"]["os_arch"], "amd64") << body;
    operations.insert(body["operation"]["name"].get<std::string>());
  }
  for (const char* op : {"trust", "bootstrap", "solution.create", "instance.create", "trigger.execute", "instance.get",
                         "instance.delete"}) {
    EXPECT_TRUE(operations.contains(op)) << op;
  }
}

// The limit is a minute of the action program's run; what follows it (ending the group, the
// failure written into the records) is bounded by the program's own work, not Wine's pace: a
// failure names what was seen.
TEST_F(WindowsTest, ATriggerPastItsTimeLimitIsEndedWithTheChildItStarted) {
  Trusted();
  env_ = {{"YUB_ACTION_LINGER", "1"}};
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto since = [&] { return std::to_string(std::chrono::duration<double>(Clock::now() - start).count()) + " s"; };
  testsupport::Background run(Argv({"create", "instance"}, InstanceFlags()), Options());
  auto seen = [&] {
    return "after " + since() + "\nprocesses: " + ::testing::PrintToString(OwnProcesses()) + "\nout:\n" + run.Out() +
           "\nerr:\n" + run.Err();
  };
  // The program and its child both run before the limit passes.
  ASSERT_TRUE(testsupport::Eventually([&] { return OwnProcesses().size() >= 2 || !run.Running(); },
                                      std::chrono::seconds(300)) &&
              run.Running())
      << seen();
  auto code = run.Wait(std::chrono::seconds(400));
  ASSERT_TRUE(code) << seen();
  EXPECT_EQ(*code, 1) << seen();
  EXPECT_TRUE(Said(run.Err(), "time limit of 1 minutes exceeded")) << seen();
  EXPECT_TRUE(Said(run.Err(), "failed to execute trigger win")) << seen();
  EXPECT_TRUE(testsupport::Eventually([&] { return OwnProcesses().empty(); }, std::chrono::seconds(60))) << seen();
  EXPECT_EQ(Instance()["status"], "FAILED") << Instance().dump(1);
  EXPECT_EQ(RunningRequests(), 0) << ::testing::PrintToString(Of(kRequestType));
}

TEST_F(WindowsTest, ACreateKilledMidwayIsCancelledAndCreatedAgain) {
  Trusted();
  env_ = {{"YUB_ACTION_SLEEP", "300"}};
  {
    testsupport::Background run(Argv({"create", "instance"}, InstanceFlags()), Options());
    ASSERT_TRUE(testsupport::Eventually([&] { return Runs() == 1; }, std::chrono::seconds(300))) << run.Err();
    EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
  }
  // The action program goes with the tool that started it.
  EXPECT_TRUE(testsupport::Eventually([&] { return OwnProcesses().empty(); }, std::chrono::seconds(60)))
      << ::testing::PrintToString(OwnProcesses());
  ASSERT_EQ(RunningRequests(), 1);
  env_.clear();
  RunResult blocked = WinRun({"create", "instance"}, InstanceFlags());
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_TRUE(Said(blocked.err, "instance has a running operation")) << blocked.err;

  RunResult cancel = WinRun({"cancel", "instance"}, InstanceFlags());
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  EXPECT_EQ(RunningRequests(), 0);
  EXPECT_EQ(Instance()["status"], "FAILED");

  RunResult again = WinRun({"create", "instance"}, InstanceFlags());
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(Runs(), 2);
  EXPECT_EQ(Instance()["status"], "READY");
  EXPECT_EQ(Instance()["properties"]["greeting"], "hello from a1");
  EXPECT_EQ(Of(kCatalogType).size(), 1u);
  EXPECT_TRUE(Of(kSagaType).empty());
}

// Redirected output is the Linux build's bytes: UTF-8, lines ended by "\n" alone, no drawing;
// the only sequences are the log levels' colours, which the log format writes on any output.
// On a console the colours reach the terminal as such.
TEST_F(WindowsTest, RedirectedOutputIsPlainUtf8LinesAndAConsoleShowsColours) {
  Trusted();
  const std::string label = "Gr\u00fc\u00dfe \u2713";
  RunResult r = WinRun({"create", "instance", "--no-progress"},
                       {"--name", "a1", "--encryption-key", kKey, "--input-label", label});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string all = r.out + r.err;
  EXPECT_EQ(all.find('\r'), std::string::npos) << all;
  EXPECT_EQ(all.find('\0'), std::string::npos) << all;
  const std::string plain = std::regex_replace(all, std::regex("\x1b\\[[0-9]+m"), "");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << all;
  EXPECT_NE(plain.find("WARNING windows action ran"), std::string::npos) << plain;
  EXPECT_NE(plain.find("label=\"" + label + "\""), std::string::npos) << plain;

  std::string command = "cd '" + folder_.path() + "' && exec";
  for (const auto& a : Wine(WindowsBuild() + "/bin/plr-ext.exe", {"get", "instances", "--no-progress"})) {
    command += " '" + a + "'";
  }
  testsupport::PtyResult console = testsupport::RunInPty({"bash", "-c", command}, {});
  EXPECT_EQ(console.exit_code, 1) << console.output;
  EXPECT_NE(console.output.find("\x1b[31mERROR  \x1b[0m Flag host is required."), std::string::npos)
      << console.output;
}

// The seconds from Pellory's refusal of the element (the fake has answered the create of its
// entity) to the end of the program, for one failing create; and its error output.
std::pair<double, std::string> FailingCreate(testsupport::PelloryFakeProcess& fake, const std::vector<std::string>& argv,
                                             const testsupport::RunOptions& o) {
  using Clock = std::chrono::steady_clock;
  auto refusals = [&] {
    std::size_t n = 0;
    for (const auto& sent : fake.Journal()) {
      n += sent.value("method", "") == "POST" && sent.value("path", "").find(kCatalogType) != std::string::npos;
    }
    return n;
  };
  const std::size_t before = refusals();
  const auto start = Clock::now();
  testsupport::Background run(argv, o);
  std::optional<Clock::time_point> refused;
  const auto limit = Clock::now() + std::chrono::seconds(300);
  while (run.Running() && Clock::now() < limit) {
    if (!refused && refusals() > before) refused = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto code = run.Wait(std::chrono::seconds(10));
  const auto end = Clock::now();
  EXPECT_EQ(code, std::optional<int>(1)) << run.Out() << run.Err();
  // A program that ends within one poll of the refusal.
  if (!refused && refusals() > before) refused = end;
  EXPECT_TRUE(refused) << run.Out() << run.Err();
  std::cout << "whole run " << std::chrono::duration<double>(end - start).count() << " s\n";
  return {std::chrono::duration<double>(end - refused.value_or(end)).count(), run.Err()};
}

// A failing command ends about as soon after its failure under Wine as the Linux program does,
// also the program as built, whose debug information is at hand: the detailed errors written
// into the records carry their call stacks' raw addresses, nothing is resolved for them.
TEST_F(WindowsTest, AFailingCreateEndsAboutAsSoonAsOnLinux) {
  Trusted();
  UseManifest(std::regex_replace(std::string(kWindowsManifest), std::regex("triggers:\n(  .*\n)+"),
                                 "policies:\n  supportsMultipleInstances: true\n"));
  struct Case {
    int status;
    std::string refused;
  };
  for (const Case& c : {Case{400, "returned 400 Bad Request"}, Case{404, "returned 404 Not Found"}}) {
    SCOPED_TRACE(c.status);
    fake_.Control("DELETE", "/_fake/fault", json::object());
    fake_.Control("POST", "/_fake/fault",
                  {{"method", "POST"}, {"path", "/cloudapi/.*catalog.*"}, {"status", c.status}});
    const std::string n = std::to_string(c.status);
    // One instance each: a failed one stays behind.
    std::vector<std::string> linux_argv = {testsupport::Bin("plr-ext"), "create", "instance"};
    for (const auto& a : Connection()) linux_argv.push_back(a);
    linux_argv.insert(linux_argv.end(), {"--name", "native" + n, "--encryption-key", kKey});
    auto [linux_tail, linux_err] =
        FailingCreate(fake_, linux_argv, {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()});
    EXPECT_TRUE(Said(linux_err, c.refused)) << linux_err;
    auto [wine_tail, wine_err] =
        FailingCreate(fake_, Argv({"create", "instance"}, {"--name", "wine" + n, "--encryption-key", kKey}), Options());
    EXPECT_TRUE(Said(wine_err, c.refused)) << wine_err;
    std::cout << c.status << ": failure to end: linux " << linux_tail << " s, wine " << wine_tail << " s\n";
    // Wine's own start and end take a second or two on a loaded machine.
    EXPECT_LT(wine_tail, linux_tail + 5) << "linux " << linux_tail << " s, wine " << wine_tail << " s";
    EXPECT_LT(wine_tail, 10) << wine_err;
  }
}

// The release archive, unpacked outside the build tree: plr-ext.exe needs no DLL beside it (it
// imports only Windows' own) and runs; the licences of what it links come with it.
TEST_F(WindowsTest, TheReleaseArchiveUnpacksToAProgramThatRuns) {
  std::vector<std::string> archives;
  const std::regex named(R"(plr-ext-(.+)-windows-amd64\.zip)");
  std::smatch version;
  if (DIR* dir = ::opendir(WindowsBuild().c_str())) {
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (std::regex_match(name, named)) archives.push_back(name);
    }
    ::closedir(dir);
  }
  ASSERT_EQ(archives.size(), 1u) << ::testing::PrintToString(archives);
  ASSERT_TRUE(std::regex_match(archives[0], version, named));

  testsupport::TempDir unpacked("release");
  RunResult unzip = testsupport::RunProgram({"cmake", "-E", "tar", "xf", WindowsBuild() + "/" + archives[0]},
                                            {.cwd = unpacked.path()});
  ASSERT_EQ(unzip.exit_code, 0) << unzip.err;
  const std::string program = unpacked / "plr-ext.exe";
  for (const char* licence : {"openssl", "curl", "libarchive", "yaml-cpp", "pugixml", "zlib", "nlohmann-json",
                              "cli11", "fmt", "boost", "libbacktrace", "gcc-runtime", "mingw-w64-runtime"}) {
    EXPECT_FALSE(testsupport::ReadFile(unpacked / ("licenses/" + std::string(licence) + ".txt")).empty()) << licence;
  }

  RunResult imports = testsupport::RunProgram({"x86_64-w64-mingw32-objdump", "-p", program});
  ASSERT_EQ(imports.exit_code, 0) << imports.err;
  const std::set<std::string> system = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "iphlpapi.dll", "kernel32.dll",
                                        "msvcrt.dll", "shell32.dll", "user32.dll", "ws2_32.dll"};
  const std::regex dll(R"(DLL Name: (\S+))");
  int count = 0;
  for (std::sregex_iterator m(imports.out.begin(), imports.out.end(), dll), end; m != end; ++m, ++count) {
    std::string name = (*m)[1];
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(system.contains(name)) << name;
  }
  EXPECT_GT(count, 0) << imports.out;

  RunResult r = testsupport::RunProgram(Wine(program, {"version"}), {.cwd = folder_.path()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "SDK: " + version[1].str());
  EXPECT_EQ(lines[2], "Solution Schema: 1.0.0");

  // The program comes without its debug information, which is an archive of its own: the
  // detailed error of a failing command names the functions, and with plr-ext.exe.debug
  // unpacked beside the program also their files and lines, or, when reading them takes longer
  // than the program allows itself, the raw addresses. Either way the failure ends as soon as
  // the program alone, or as "version" (Wine's start and end on this machine now).
  struct stat built{}, released{};
  ASSERT_EQ(::stat((WindowsBuild() + "/bin/plr-ext.exe").c_str(), &built), 0);
  ASSERT_EQ(::stat(program.c_str(), &released), 0);
  EXPECT_LT(released.st_size * 3, built.st_size) << released.st_size << " of " << built.st_size;
  EXPECT_FALSE(std::filesystem::exists(unpacked / "plr-ext.exe.debug"));
  const std::regex function_line(R"(\n[A-Za-z_][^\n]*\n\t)");
  const std::regex file_line(R"(\t[^\n]*\.(cc|h):[1-9][0-9]*\n)");
  const std::regex raw_line(R"(\n0x[0-9a-f]+\n\tunknown:0)");
  using Clock = std::chrono::steady_clock;
  double took = 0;
  auto timed = [&](const std::string& exe, std::vector<std::string> args) {
    const auto start = Clock::now();
    RunResult r = testsupport::RunProgram(Wine(exe, std::move(args)), {.cwd = folder_.path()});
    took = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
  };
  auto failing = [&](const std::string& exe) {
    return timed(exe, {"trust", "--host", "127.0.0.1", "--port", std::to_string(testsupport::FreePort()),
                       "--username", "admin", "--password", "pw", "--debug"});
  };
  RunResult bare = failing(program);
  const double bare_took = took;
  EXPECT_EQ(bare.exit_code, 1) << bare.out << bare.err;
  EXPECT_TRUE(std::regex_search(bare.err, function_line)) << bare.err;
  EXPECT_FALSE(std::regex_search(bare.err, file_line)) << bare.err;
  ASSERT_EQ(timed(program, {"version"}).exit_code, 0);
  const double version_took = took;

  const std::string debug_archive = WindowsBuild() + "/plr-ext-" + version[1].str() + "-windows-amd64-debug.zip";
  RunResult unzip_debug = testsupport::RunProgram({"cmake", "-E", "tar", "xf", debug_archive}, {.cwd = unpacked.path()});
  ASSERT_EQ(unzip_debug.exit_code, 0) << unzip_debug.err;
  ASSERT_TRUE(std::filesystem::exists(unpacked / "plr-ext.exe.debug"));
  // The program as built has its debug information inside: the same.
  for (const std::string& exe : {program, WindowsBuild() + "/bin/plr-ext.exe"}) {
    SCOPED_TRACE(exe);
    RunResult detailed = failing(exe);
    std::cout << "failing trust --debug with the debug information: " << took << " s (without " << bare_took
              << " s, version " << version_took << " s)\n";
    EXPECT_EQ(detailed.exit_code, 1) << detailed.out << detailed.err;
    EXPECT_TRUE(std::regex_search(detailed.err, file_line) || std::regex_search(detailed.err, raw_line))
        << detailed.err;
    EXPECT_LT(took, std::max(bare_took, version_took) + 8) << detailed.err;
  }
}

// Names that Windows cannot hold as files end the run with one line before anything is sent.
TEST_F(WindowsTest, NamesWindowsCannotHoldAreRefusedBeforeAnythingIsSent) {
  Trusted();
  const std::string head = "version: 1.0.0\nfriendlyName: Acme DB\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name: db\nvendor: acme\n" + head + "elements:\n  - name: con\n    type: role\n",
       "element name \"con\" is not valid: it is a device name on Windows"},
      {"name: db\nvendor: acme\n" + head + "triggers:\n  - event: PreCreate\n    action: nul.txt\n",
       "action name \"nul.txt\" is not valid: it is a device name on Windows"},
      {"name: db\nvendor: COM1\n" + head, "vendor \"COM1\" is not valid: it is a device name on Windows"},
      {"name: db.\nvendor: acme\n" + head, "add-on name \"db.\" is not valid: it ends with a dot"},
  };
  for (const auto& [manifest, error] : cases) {
    UseManifest(manifest);
    const std::size_t sent = fake_.Journal().size();
    RunResult r = WinRun({"create", "instance"}, InstanceFlags());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(Said(r.err, error)) << "want: " << error << "\n" << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(fake_.Journal().size(), sent) << manifest;
  }
}

}  // namespace
}  // namespace yub::addon
