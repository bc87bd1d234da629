#include "keeper/service/process_table.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "keeper/service/aes.h"
#include "keeper/service/cert.h"
#include "keeper/service/config.h"
#include "keeper/service/db.h"
#include "keeper/service/system.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::keeper::service {
namespace {

namespace ts = yub::testsupport;
using namespace std::chrono_literals;

struct Row {
  std::string cmdline;
  std::string name;
  uid_t euid = 0;
};

class FakeTable final : public ProcessTable {
 public:
  std::map<pid_t, Row> rows;
  std::map<uid_t, std::string> users;
  std::vector<pid_t> kernel;
  std::vector<pid_t> KernelThreads() override { return kernel; }
  std::vector<pid_t> Pids() override {
    std::vector<pid_t> pids;
    for (const auto& [pid, row] : rows) pids.push_back(pid);
    return pids;
  }
  std::optional<std::string> CommandLine(pid_t pid) override {
    if (!rows.count(pid)) return std::nullopt;
    return rows[pid].cmdline;
  }
  std::optional<std::string> Name(pid_t pid) override {
    if (!rows.count(pid)) return std::nullopt;
    return rows[pid].name;
  }
  std::optional<uid_t> EffectiveUser(pid_t pid) override {
    if (!rows.count(pid)) return std::nullopt;
    return rows[pid].euid;
  }
  std::string UserName(uid_t uid) override {
    return users.count(uid) ? users[uid] : std::to_string(uid);
  }
};

std::string Block(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + '\0';
  return out;
}

// What the old listing pipeline matched: the arguments of a process (all run as one user),
// and whether ps | grep counted it in a UTF-8 locale and in the C locale.
struct Case {
  std::string name;
  std::vector<std::string> args;
  bool utf8, c;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"the middleware", {"java", "-Dx=1", "-jar", "/opt/halvek/zomi/zomi.jar", "--a=b"}, true, true},
      {"the jar named in another argument", {"tail", "-f", "/var/log/zomi.jar.log"}, true, true},
      {"the jar inside a longer word", {"vim", "notes-on-zomi.jar-upgrade"}, true, true},
      {"a grep for the jar", {"grep", "-r", "zomi.jar", "/opt"}, false, false},
      {"grep anywhere in the line", {"java", "-jar", "zomi.jar", "--log.filter=egrep"}, false, false},
      {"the dot stands for any character", {"ls", "zomi-jar"}, true, true},
      {"two arguments joined by a blank", {"echo", "zomi", "jar"}, true, true},
      {"a line break shows as a blank", {"echo", "zomi\njar"}, true, true},
      {"a tab shows as one character", {"echo", "zomi\tjar"}, true, true},
      {"no character between", {"echo", "zomijar"}, false, false},
      {"two characters between", {"echo", "zomi..jar"}, false, false},
      {"a letter outside ASCII", {"echo", "zomi\xc3\xa9jar"}, true, false},
      {"a byte that is no character", {"echo", "zomi\xffjar"}, true, true},
      {"a letter after a broken byte", {"echo", "a\xff", "zomi\xc3\xa9jar"}, false, false},
      {"an unprintable character", {"echo", "zomi\xe2\x80\xa8jar"}, true, false},
      {"a character cut by the argument's end", {"echo", "zomi\xc3", "jar"}, false, false},
      {"upper case", {"echo", "ZOMI.JAR"}, false, false},
      {"the jar within the listing's line", {"echo", std::string(120000, 'x'), std::string(8000, 'y') + "zomi.jar"}, true, true},
      {"the jar past the listing's line", {"echo", std::string(120000, 'x'), std::string(12000, 'y') + "zomi.jar"}, false, false},
  };
  return cases;
}

TEST(ProbeListing, MatchesAsTheListingPipelineDid) {
  for (bool utf8 : {true, false}) {
    for (const auto& c : Cases()) {
      FakeTable table;
      table.rows[4242] = {.cmdline = Block(c.args)};
      EXPECT_EQ(ProbeListing(table, utf8), (utf8 ? c.utf8 : c.c) ? "4242" : "")
          << c.name << (utf8 ? " (UTF-8)" : " (C)");
    }
  }
}

TEST(ProbeListing, UsersNamesAndOrder) {
  FakeTable table;
  const std::string java = Block({"java", "-jar", "/opt/halvek/zomi/zomi.jar"});
  table.users = {{0, "root"}, {1001, "grepper"}, {1002, "longgrepname"}, {1003, "halvek-grep"}};
  table.rows[900] = {.cmdline = java, .euid = 1002};  // shown as "longgre+": no "grep" left
  table.rows[30] = {.cmdline = java};
  table.rows[31] = {.cmdline = java, .euid = 1001};    // the user column holds "grep"
  table.rows[32] = {.cmdline = java, .euid = 1003};    // "halvek-+"
  table.rows[33] = {.cmdline = java, .euid = 4000};    // no name: the number
  table.rows[40] = {.cmdline = "", .name = "zomi.jar"};  // no arguments: "[zomi.jar]"
  table.rows[41] = {.cmdline = "", .name = "java"};
  table.rows[42] = {.cmdline = "", .name = "zomi-jar"};
  table.rows[43] = {.cmdline = "", .name = "zomi.jargrep"};
  table.rows[44] = {.cmdline = java};  // counted as a kernel thread: not looked at
  table.kernel = {2, 44};
  EXPECT_EQ(ProbeListing(table, true), "30\n32\n33\n40\n42\n900");
  EXPECT_EQ(ListingCommand("", "kworker/0:1", true), "[kworker/0:1]");
  EXPECT_EQ(ListingCommand(Block({"a\tb", "c\nd", "\x7f"}), "", true), "a?b c d ?");
  EXPECT_EQ(ListingCommand(Block({"a\tb", "\xc3\xa9"}), "", false), "a.b ??");
  FakeTable empty;
  EXPECT_EQ(ProbeListing(empty, true), "");
}

// Runs bash with the old pipeline under the given locale; the pids it printed.
std::set<pid_t> OldPipeline(const std::string& locale) {
  auto r = ts::RunProgram({"bash", "-c", "ps -elf | grep -v grep | grep zomi.jar | awk '{print $4}'"},
                          {.env = {{"LC_ALL", locale}}});
  std::set<pid_t> pids;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) pids.insert(static_cast<pid_t>(std::stol(line)));
  return pids;
}

// The cases as real processes (a shell waiting on its input, the case's arguments after its
// own) and a zombie of a program file named zomi.jar: the old pipeline, run here, must agree
// with the table, and the system's table must give the same answer.
TEST(ProbeListing, AgreesWithTheListingPipelineOnThisMachine) {
  ts::TempDir dir;
  const std::string jar = dir / "zomi.jar";
  std::filesystem::copy_file("/bin/true", jar);
  ::chmod(jar.c_str(), 0755);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  std::map<pid_t, const Case*> spawned;
  for (const auto& c : Cases()) {
    std::vector<std::string> argv{"/bin/sh", "-c", "read x", "sh"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ), 0) << c.name;
    spawned[pid] = &c;
  }
  posix_spawn_file_actions_destroy(&actions);
  pid_t zombie = 0;
  char* zargs[] = {const_cast<char*>(jar.c_str()), nullptr};
  ASSERT_EQ(::posix_spawn(&zombie, jar.c_str(), nullptr, nullptr, zargs, environ), 0);
  for (int i = 0; i < 500; ++i) {  // until it has exited (and waits to be collected)
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == zombie) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(in[0]);

  auto ours = [&](const std::set<pid_t>& pids) {
    std::set<pid_t> out;
    for (pid_t p : pids)
      if (spawned.count(p) || p == zombie) out.insert(p);
    return out;
  };
  for (const std::string locale : {"C.UTF-8", "C"}) {
    std::set<pid_t> expected{zombie};
    for (const auto& [pid, c] : spawned)
      if (locale == "C" ? c->c : c->utf8) expected.insert(pid);
    std::set<pid_t> old = ours(OldPipeline(locale));
    for (const auto& [pid, c] : spawned)
      EXPECT_EQ(old.count(pid), expected.count(pid)) << c->name << " in " << locale;
    EXPECT_TRUE(old.count(zombie)) << "the zombie in " << locale;
    std::set<pid_t> probe;
    std::istringstream text(ProbeListing(ProcessTable::System(), locale != "C"));
    for (std::string line; std::getline(text, line);) probe.insert(static_cast<pid_t>(std::stol(line)));
    EXPECT_EQ(ours(probe), old) << locale;
  }
  ::close(in[1]);  // the shells read end of input and exit
  for (const auto& [pid, c] : spawned) ::waitpid(pid, nullptr, 0);
  ::waitpid(zombie, nullptr, 0);
}

// While the started child execs (sh, then java) its argument block reads empty, so the listing
// misses it for a moment: the child the keeper started counts as the middleware until it is gone.
// A table that never lists it stands for that moment; a jar java cannot read makes the child end.
TEST(MiddlewareProbe, TheStartedChildCountsUntilItIsGoneThoughTheListingMissesIt) {
  ts::TempDir dir;
  ::mkdir((dir / "conf").c_str(), 0755);
  WYXServicesMap services;
  auto aes = std::make_unique<AESServiceObject>(&services, 0, false);
  (void)aes->Init();
  services["AES"] = std::move(aes);
  services["DB"] = std::make_unique<DBServiceObject>(&services);
  FakeTable none;
  auto owned = std::make_unique<SystemServiceObject>(&services, dir.path(), 443, &none);
  SystemServiceObject* system = owned.get();
  services["SYSTEM"] = std::move(owned);
  auto config = std::make_unique<ConfigServiceObject>(&services, dir / "conf", dir / "log", "");
  ASSERT_TRUE(config->Init());
  services["CONFIG"] = std::move(config);
  auto cert = std::make_unique<CertificateServiceObject>(&services, dir / "conf");
  ASSERT_TRUE(cert->Init());
  ASSERT_TRUE(cert->CreateSelfSignedCert("localhost", "Gen3rate!pw"));
  services["CERT"] = std::move(cert);
  ASSERT_TRUE(system->Init());
  ts::WriteFile(dir / "zomi.jar", "not a jar");

  EXPECT_FALSE(system->TestAPI());
  auto started = system->StartAPI();
  ASSERT_TRUE(started) << started.error();
  EXPECT_NE(system->PID(), 0);
  EXPECT_TRUE(system->TestAPI());
  EXPECT_EQ(system->StatusAPI().value_or(""), "Running");
  EXPECT_TRUE(ts::Eventually([&] { return !system->TestAPI(); }, 60s));
  EXPECT_EQ(system->PID(), 0);
  EXPECT_EQ(system->StatusAPI().value_or(""), "Stopped");
}

}  // namespace
}  // namespace yub::keeper::service
