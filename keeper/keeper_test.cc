// yub-keeper as its users meet it: the real binary on loopback ports and a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "testing/keeper.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::testsupport {
namespace {

TEST(KeeperDaemon, FirstStartWritesConfigurationAndStopsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    KeeperDir dir;
    KeeperProcess keeper(dir, {.extra_args = {}, .heartbeat = 1});
    std::string conf = ReadFile(dir.ConfFile());
    struct stat st{};
    ASSERT_EQ(::stat(dir.ConfFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(conf.starts_with(
        "############# Halvek Pellory YUB config file ################\n\n[System]\n"
        "zomi.system.version = 8\nzomi.system.info = B64:"))
        << conf;
    EXPECT_TRUE(std::regex_search(conf, std::regex("\nzomi\\.system\\.token = [0-9a-f-]{36}\n")));
    EXPECT_TRUE(std::regex_search(conf, std::regex("\nwyx\\.db\\.crypto\\.master-key = B64:\\S{44}\n")));
    size_t at = 0;
    for (const char* title : {"[Cert]", "[PLR]", "[DB]", "[Cloudian]", "[ECS]", "[AWS]",
                              "[Platforms]", "[Kubernetes backup and restore service]", "[Other]"}) {
      size_t next = conf.find(std::string("\n\n") + title + "\n", at);
      ASSERT_NE(next, std::string::npos) << title;
      at = next + 1;
    }
    EXPECT_EQ(keeper.Stop(sig), 0);
    std::string log = dir.LogText();
    EXPECT_NE(log.find("YUB Keeper started!"), std::string::npos);
    EXPECT_NE(log.find(sig == SIGTERM ? "OS Signal: terminated" : "OS Signal: interrupt"),
              std::string::npos);
    for (const char* server : {"RPC", "REST", "AUTO", "HEART"})
      EXPECT_NE(log.find(std::string("Stop ") + server + " server"), std::string::npos) << server;
    EXPECT_LT(log.find("Keeper was shutdown for signal!"), log.find("YUB Keeper stop!"));
    EXPECT_TRUE(log.ends_with("YUB Keeper stop!\n"));
    // Every line carries date, time, source file and line.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} main\\.cc:\\d+: "
                        "Initialize keeper parametes successfully\n")));
  }
}

// An unconfigured keeper checks its endpoints on every beat, yet never talks HTTPS, PostgreSQL
// or zip: the libraries for them stay unloaded (they cost megabytes of memory).
TEST(KeeperDaemon, IdleKeeperLoadsNoHttpsDatabaseOrZipLibrary) {
  KeeperDir dir;
  KeeperProcess keeper(dir, {.extra_args = {"-AutoStart"}, .heartbeat = 1});
  const std::string checked = "[checkAndStart] Auto start YUB service if all dependencies";
  auto count = [&] {
    std::string log = dir.LogText();
    int n = 0;
    for (size_t at = log.find(checked); at != std::string::npos; at = log.find(checked, at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 1500 && count() < 3; ++i) usleep(20000);
  ASSERT_GE(count(), 3) << dir.LogText();
  std::string maps = ReadFile("/proc/" + std::to_string(keeper.process().pid()) + "/maps");
  for (const char* lib : {"libcurl.so", "libpq.so", "libarchive.so", "libgnutls.so"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  EXPECT_EQ(keeper.Stop(), 0);
}

TEST(KeeperDaemon, ExitStatusesOfBadStarts) {
  TempDir no_log;  // no "log" folder below Path
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-Path", no_log.path()}, 1, "no such file or directory"},
      {{"-Unknown"}, 2, "flag provided but not defined: -Unknown"},
      {{"-Port", "abc"}, 2, "invalid value \"abc\" for flag -Port"},
      {{"-Port"}, 2, "flag needs an argument: -Port"},
      {{"-AutoStart=maybe"}, 2, "invalid boolean value"},
      {{"-h"}, 0, "Usage of"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {Bin("yub-keeper")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.exit_code, c.status) << c.args[0];
    std::string err = r.err;
    for (auto& ch : err) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string want = c.err;
    for (auto& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(err.find(want), std::string::npos) << c.args[0] << ": " << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(no_log / "log"));
}

// A second keeper on a port that is taken says why on its terminal, and leaves the first one's
// configuration alone.
TEST(KeeperDaemon, ASecondKeeperOnATakenPortSaysWhyAndTouchesNothing) {
  KeeperDir dir;
  KeeperProcess first(dir);
  const std::string conf = ReadFile(dir.ConfFile());
  RunResult r = RunProgram({Bin("yub-keeper"), "-Port", std::to_string(first.rpc_port()), "-WebPort",
                            std::to_string(first.web_port()), "-Path", dir.path()},
                           {.timeout = std::chrono::seconds(30)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Failed to listen: "
                                                  "listen tcp 127\\.0\\.0\\.1:" + std::to_string(first.rpc_port()) +
                                                  ": bind: Address already in use\n$")))
      << r.err;
  EXPECT_EQ(ReadFile(dir.ConfFile()), conf);
  EXPECT_TRUE(first.process().Running());
}

TEST(KeeperDaemon, TrailingSlashOfPathIsDropped) {
  KeeperDir dir;
  KeeperProcess keeper(dir, {.extra_args = {"-Path", dir.path() + "/"}});
  EXPECT_EQ(keeper.Stop(), 0);
  EXPECT_NE(dir.LogText().find("Initialize YUB working directory: " + dir.path() + "\n"),
            std::string::npos);
}

TEST(KeeperDaemon, BrokenConfigurationKeepsKeeperRunningAndFileUntouched) {
  KeeperDir dir;
  const std::string broken = "zomi.system.version = 8\nwyx.region = eu\n";  // no master key
  dir.WriteConf(broken);
  KeeperProcess keeper(dir);
  EXPECT_EQ(keeper.Stop(), 0);
  std::string log = dir.LogText();
  EXPECT_NE(log.find("Initialize CONFIG service with err : load configuration from file"),
            std::string::npos);
  EXPECT_NE(log.find("the master key does not exist"), std::string::npos);
  EXPECT_EQ(ReadFile(dir.ConfFile()), broken);
}

TEST(KeeperDaemon, DatabaseKeyDefaultComesFromTheDeploymentFile) {
  KeeperDir dir;
  // A version-5 file without a database key (the master key is "0123456789abcdef").
  dir.WriteConf("zomi.system.version = 5\nzomi.system.info = MDEyMzQ1Njc4OWFiY2RlZg==\n");
  WriteFile(dir.path() + "/conf/db-crypto-default.key", "deployed-key\n");
  KeeperProcess keeper(dir);
  EXPECT_EQ(keeper.Stop(), 0);
  std::string conf = ReadFile(dir.ConfFile());
  // base64 of "deployed-key"
  EXPECT_NE(conf.find("\nwyx.db.crypto.master-key = B64:ZGVwbG95ZWQta2V5\n"), std::string::npos)
      << conf;
  EXPECT_NE(conf.find("\nzomi.system.version.from = 5\n"), std::string::npos);
  EXPECT_EQ(ReadFile(dir.BackupFile()),
            "zomi.system.version = 5\nzomi.system.info = MDEyMzQ1Njc4OWFiY2RlZg==\n");
}

TEST(KeeperDaemon, ConfigurationFileThatCannotBeCreatedEndsWithStatusOne) {
  TempDir dir;  // "log" but no "conf" folder
  ASSERT_EQ(::mkdir((dir / "log").c_str(), 0755), 0);
  RunResult r = RunProgram({Bin("yub-keeper"), "-Path", dir.path(), "-Port", "0", "-WebPort", "0"});
  EXPECT_EQ(r.exit_code, 1);
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(dir / "log"))
    if (e.is_regular_file()) log += ReadFile(e.path());
  EXPECT_NE(log.find("[createConfigProperties] Failed to create configuration file, ERROR: "),
            std::string::npos)
      << log;
}

// Names in conf/ that a cut-short save or keystore change leaves behind.
std::vector<std::string> Leftovers(const KeeperDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/conf")) {
    std::string name = e.path().filename();
    if (name.find(".tmp-") != std::string::npos || name.starts_with(".keystore-")) out.push_back(name);
  }
  return out;
}

TEST(KeeperDaemon, LeftoversOfCutShortWorkAreGoneOnceTheKeeperHasStarted) {
  KeeperDir dir;
  { KeeperProcess first(dir); EXPECT_EQ(first.Stop(), 0); }
  // A save that failed after its backup leaves the backup as a second name of the file itself.
  std::filesystem::remove(dir.BackupFile());
  std::filesystem::create_hard_link(dir.ConfFile(), dir.BackupFile());
  const std::string before = ReadFile(dir.ConfFile());

  // A keystore generation killed while openssl packs the keystore: its work folder holds the
  // private key in clear. The stub openssl (bound over the real one in a private mount
  // namespace) waits until the keeper is gone.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir stubs;
  WriteFile(stubs / "openssl", "#!/bin/sh\ntouch '" + (stubs / "packing") +
                                   "'\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.1; done\nexit 1\n");
  ::chmod((stubs / "openssl").c_str(), 0755);
  {
    KeeperProcess keeper(dir, {.wrapper = {"unshare", "-m", "sh", "-c",
                                           "mount --bind '" + (stubs / "openssl") +
                                               "' /usr/bin/openssl && exec \"$0\" \"$@\""}});
    Background gen(YubArgv(keeper, {"cert", "gen", "--cn", "cut.short", "--secret", "Cut5hort!pw"}));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(stubs / "packing"); }, std::chrono::seconds(30)));
    EXPECT_EQ(keeper.Stop(SIGKILL), 128 + SIGKILL);
  }
  auto left = Leftovers(dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/conf/" + left[0] + "/key.pem"));

  KeeperProcess again(dir);
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});
  // The start-up save backed up the file it found, then wrote a new one.
  EXPECT_EQ(ReadFile(dir.BackupFile()), before);
  EXPECT_EQ(again.Stop(), 0);
}

TEST(KeeperDaemon, SaveOverAFileSizeLimitFailsAndTheKeeperStaysUp) {
  KeeperDir dir;
  // dash counts the limit in 512-byte blocks: 32 KiB, room for the start and its log lines.
  auto keeper = std::make_unique<KeeperProcess>(
      dir, KeeperOptions{.wrapper = {"sh", "-c", "ulimit -f 64 && exec \"$0\" \"$@\""}});
  const std::string before = ReadFile(dir.ConfFile());
  auto set = RunYub(*keeper, {"args", "set", "-k", "tuning.big", "-v", std::string(40000, 'b')});
  EXPECT_EQ(set.exit_code, 4) << set.err;
  EXPECT_NE(set.err.find("write configuration string into file system, ERROR: write "), std::string::npos)
      << set.err.substr(0, 300);
  EXPECT_NE(set.err.find("file too large"), std::string::npos) << set.err.substr(0, 300);
  ASSERT_TRUE(keeper->process().Running());
  EXPECT_EQ(RunYub(*keeper, {"args", "show"}).exit_code, 0);
  EXPECT_EQ(ReadFile(dir.ConfFile()), before);
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});
  EXPECT_EQ(keeper->Stop(), 0);
}

}  // namespace
}  // namespace yub::testsupport
