// yub service start|stop|show|restart and yub migration against the real yub-keeper, which runs
// the middleware stand-in (a jar run by the real java) on loopback ports. The keeper finds the middleware by
// the process table, so these tests share one resource lock.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "testing/keeper.h"
#include "testing/pellory_fake.h"
#include "testing/pg_fixture.h"
#include "testing/pty.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using yub::testsupport::Bin;
using yub::testsupport::BuildDir;
using yub::testsupport::Eventually;
using yub::testsupport::KeeperDir;
using yub::testsupport::KeeperOptions;
using yub::testsupport::KeeperProcess;
using yub::testsupport::ReadFile;
using yub::testsupport::RunProgram;
using yub::testsupport::RunResult;
using yub::testsupport::YubArgv;
using namespace std::chrono_literals;

RunResult Yub(const KeeperProcess& k, std::vector<std::string> args) {
  return RunProgram(YubArgv(k, std::move(args)), {.env = {{"TERM", "dumb"}}, .timeout = 150s});
}

// Pids of the processes whose command line holds this directory's jar.
std::vector<pid_t> MiddlewarePids(const KeeperDir& d) {
  std::vector<pid_t> out;
  const std::string jar = d.path() + "/zomi.jar";
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(e.path() / "cmdline");
    if (cmdline.find(jar) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

constexpr char kPlrPassword[] = "Adm1n!pass:w";

// A working directory with the stand-in as "<Path>/zomi.jar"; kills what is left at the end.
// Configured, it holds what a start needs (the appliance endpoint, the database of the CTest
// fixture, Pellory as a fake, a keystore) and the middleware's port, set through a first keeper; the
// keeper under test then starts the middleware on its own at start-up, and the constructor
// stops it again (which also switches auto-start off), so every test begins with it down.
struct Appliance {
  yub::testsupport::PelloryFake plr;
  KeeperDir dir;
  std::unique_ptr<KeeperProcess> keeper;
  int port = yub::testsupport::FreePort();

  explicit Appliance(bool configured = true, int heartbeat = 3600) {
    std::filesystem::copy_file(BuildDir("testing/middleware-standin.jar"), dir.path() + "/zomi.jar");
    if (configured) {
      KeeperProcess setup(dir, {.heartbeat = 3600});
      auto pg = yub::testsupport::PgFixture();
      EXPECT_TRUE(pg) << "the CTest fixture \"postgres\" did not run";
      if (pg) {
        auto db = Yub(setup, {"db", "set", "--url", pg->JdbcUrl(), "--user", pg->user, "--secret", pg->password,
                              "--force"});
        EXPECT_EQ(db.exit_code, 0) << db.err;
      }
      plr.AddUser("admin", kPlrPassword);
      auto set_plr = yub::testsupport::RunInPty(
          YubArgv(setup, {"pellory", "set", "--url", plr.BaseUrl(), "--user", "admin", "--secret", kPlrPassword}),
          {{"Do you trust this certificate for the SSL connection?", "y\n"}}, {{"TERM", "dumb"}});
      EXPECT_EQ(set_plr.exit_code, 0) << set_plr.output;
      auto endpoint = Yub(setup, {"endpoint", "set", "--url", "https://yub.e2e.test", "--region", "r1"});
      EXPECT_EQ(endpoint.exit_code, 0) << endpoint.err;
      auto gen = Yub(setup, {"cert", "gen", "--cn", "localhost", "--secret", "Gen3rate!pw"});
      EXPECT_EQ(gen.exit_code, 0) << gen.err;
      auto set = Yub(setup, {"args", "set", "-k", "server.port", "-v", std::to_string(port)});
      EXPECT_EQ(set.exit_code, 0) << set.err;
      setup.Stop();
      for (pid_t p : MiddlewarePids(dir)) ::kill(p, SIGKILL);  // one its auto-start may have begun
    }
    const size_t before = dir.LogText().size();
    keeper = std::make_unique<KeeperProcess>(dir, KeeperOptions{.heartbeat = heartbeat});
    if (configured) {
      EXPECT_TRUE(Eventually([&] {
        return dir.LogText().find("[checkAndStart] Started YUB middleware successfully!", before) != std::string::npos;
      }, 30s)) << dir.LogText();
      EXPECT_TRUE(Eventually([&] { return MiddlewarePids(dir).size() == 1; }, 10s));
      if (heartbeat > 60) {
        auto stop = Yub(*keeper, {"service", "stop"});
        EXPECT_EQ(stop.out, "Stop YUB middleware successfully\n") << stop.err;
      }
    }
  }
  ~Appliance() {
    for (pid_t p : MiddlewarePids(dir)) ::kill(p, SIGKILL);
  }
  // The stand-in's task states for the migration calls, read when it starts.
  void TaskStates(const std::string& states) const { std::ofstream(dir.path() + "/standin-tasks") << states; }
  std::string Journal() const { return ReadFile(dir.path() + "/standin-journal"); }
  std::vector<std::string> Recorded(const std::string& prefix) const {
    std::vector<std::string> out;
    std::ifstream in(dir.path() + "/standin-args");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
  }
};

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 || ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos; }

TEST(ServiceCommands, StartWithoutTlsShowStopAndTheSecondCalls) {
  Appliance a;
  yub::testsupport::TempDir scratch;
  const std::string pwned = scratch.path() + "/pwned";
  auto jvm = Yub(*a.keeper, {"jvmargs", "set", "-v", "-Xmx64m -Dx=$(touch${IFS}" + pwned + ") -Dy=a;b'c\"d"});
  ASSERT_EQ(jvm.exit_code, 0) << jvm.err;

  auto start = Yub(*a.keeper, {"service", "start", "--nossl"});
  ASSERT_EQ(start.exit_code, 0) << start.err << start.out << a.dir.LogText();
  EXPECT_NE(start.out.find("Start YUB Service: "), std::string::npos) << start.out;
  EXPECT_NE(start.out.find("100%"), std::string::npos) << start.out;
  EXPECT_TRUE(start.out.ends_with("\nStarted YUB middleware successfully!\n")) << start.out;

  // The port is stored, so no port parameter is added; the options reach java literally.
  EXPECT_EQ(a.Recorded("arg: "), (std::vector<std::string>{"--wendle.profiles.active=prod",
                                                            "--security.require-ssl=false",
                                                            "--server.ssl.enabled=false"}));
  EXPECT_EQ(a.Recorded("jvm: "), (std::vector<std::string>{"-Dlog4j2.formatMsgNoLookups=true", "-Xmx64m",
                                                            "-Dx=$(touch${IFS}" + pwned + ")",
                                                            "-Dy=a;b'c\"d"}));
  EXPECT_FALSE(std::filesystem::exists(pwned));

  auto pids = MiddlewarePids(a.dir);
  ASSERT_EQ(pids.size(), 1u);  // java itself, no shell left in between
  EXPECT_NE(ReadFile("/proc/" + std::to_string(pids[0]) + "/cmdline").find("java"), std::string::npos);

  auto show = Yub(*a.keeper, {"service", "show"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(show.out, "Running\n");

  auto again = Yub(*a.keeper, {"service", "start", "--nossl"});
  EXPECT_EQ(again.exit_code, 4);
  EXPECT_EQ(again.err, "Error: Fail to start YUB service as\nYUB middleware service has already started!\n");

  auto stop = Yub(*a.keeper, {"service", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "Stop YUB middleware successfully\n");
  EXPECT_TRUE(Gone(pids[0]));
  EXPECT_TRUE(MiddlewarePids(a.dir).empty());

  auto stop2 = Yub(*a.keeper, {"service", "stop"});
  EXPECT_EQ(stop2.exit_code, 0) << stop2.err;
  EXPECT_EQ(stop2.out, "YUB middleware is down, no needed to stop it again\n");
  EXPECT_EQ(Yub(*a.keeper, {"service", "show"}).out, "Stopped\n");
}

TEST(ServiceCommands, StartOverTlsWithTheKeystoreAndRestart) {
  Appliance a;
  auto begun = std::chrono::steady_clock::now();
  auto start = Yub(*a.keeper, {"service", "start"});
  ASSERT_EQ(start.exit_code, 0) << start.err << start.out << a.dir.LogText();
  // The whole path a user waits for: yub, the keeper's start, java, the first answered probe.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
  RecordProperty("service_start_to_ready_ms", std::to_string(ms));
  std::cout << "service start to ready: " << ms << " ms\n";
  EXPECT_TRUE(start.out.ends_with("Started YUB middleware successfully!\n")) << start.out;
  EXPECT_EQ(a.Recorded("arg: "), (std::vector<std::string>{"--wendle.profiles.active=prod"}));
  auto first = MiddlewarePids(a.dir);
  ASSERT_EQ(first.size(), 1u);

  auto restart = Yub(*a.keeper, {"service", "restart", "--debug"});
  ASSERT_EQ(restart.exit_code, 0) << restart.err << restart.out;
  EXPECT_TRUE(restart.out.starts_with("Stop YUB middleware successfully\n")) << restart.out;
  EXPECT_TRUE(restart.out.ends_with("Started YUB middleware successfully!\n")) << restart.out;
  EXPECT_TRUE(Gone(first[0]));
  EXPECT_EQ(a.Recorded("arg: "),
            (std::vector<std::string>{"--wendle.profiles.active=prod", "--logging.level.com.halvek.zomi=DEBUG",
                                      "--logging.level.org.apache.hc.client5.http=DEBUG",
                                      "--logging.level.org.apache.hc.client5.http.wire=ERROR",
                                      "--wyx.api.log_message=true"}));
  // The keeper wrote the middleware's TLS settings before the start.
  std::string conf = ReadFile(a.dir.ConfFile());
  EXPECT_NE(conf.find("server.ssl.key-store = " + a.dir.path() + "/conf/zomi-keystore.p12\n"), std::string::npos);
  EXPECT_NE(conf.find("server.ssl.key-store-type = PKCS12\n"), std::string::npos);
  EXPECT_NE(conf.find("server.ssl.key-store-password = ENC:"), std::string::npos);
  EXPECT_EQ(Yub(*a.keeper, {"service", "stop"}).exit_code, 0);
}

TEST(ServiceCommands, StartUnconfiguredNamesTheCommandToRun) {
  Appliance a(false);
  auto start = Yub(*a.keeper, {"service", "start", "--nossl"});
  EXPECT_EQ(start.exit_code, 4);
  EXPECT_EQ(start.err, "Error: Fail to start YUB service as\nYUB endpoint URL is empty\n"
                       "Please run command 'yub endpoint set' first\n");
  EXPECT_EQ(start.out, "");
  EXPECT_TRUE(MiddlewarePids(a.dir).empty());
}

TEST(ServiceCommands, AutoStartBringsTheMiddlewareBackUntilStopped) {
  // Started by the keeper at start-up; auto-start is on from then.
  Appliance a(true, 1);
  // The start-up check may still be starting it when the keeper already answers.
  std::vector<pid_t> pids;
  ASSERT_TRUE(Eventually([&] {
    pids = MiddlewarePids(a.dir);
    return pids.size() == 1;
  }, 20s)) << a.dir.LogText();
  ::kill(pids[0], SIGKILL);
  ASSERT_TRUE(Eventually([&] {
    auto now = MiddlewarePids(a.dir);
    return now.size() == 1 && now[0] != pids[0];
  }, 20s)) << a.dir.LogText();
  EXPECT_TRUE(a.dir.WaitForLog("[checkAndStart] Started YUB middleware successfully!"));

  auto stop = Yub(*a.keeper, {"service", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_TRUE(MiddlewarePids(a.dir).empty());
  // Several heartbeats later it is still down.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(MiddlewarePids(a.dir).empty());
  EXPECT_EQ(Yub(*a.keeper, {"service", "show"}).out, "Stopped\n");
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(MigrationCommands, StartFollowsTheTaskThenRestartsTheMiddleware) {
  Appliance a;
  a.TaskStates("RUNNING,RUNNING,COMPLETED");
  auto start = Yub(*a.keeper, {"service", "start"});
  ASSERT_EQ(start.exit_code, 0) << start.err << start.out;
  auto before = MiddlewarePids(a.dir);
  ASSERT_EQ(before.size(), 1u);

  auto none = Yub(*a.keeper, {"migration", "show"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "No migration task is running on YUB!\n");

  auto run = Yub(*a.keeper, {"migration", "start"});
  ASSERT_EQ(run.exit_code, 0) << run.err << run.out << a.dir.LogText();
  EXPECT_EQ(Count(run.out, "\x1b[H\x1b[2J[Migration Task]\n"), 3u) << run.out;
  EXPECT_EQ(Count(run.out, "\tStatus\t\t\t : RUNNING\n"), 2u) << run.out;
  EXPECT_NE(run.out.find("\tStatus\t\t\t : COMPLETED\n\tProgress\t\t : 100\n"), std::string::npos);
  EXPECT_NE(run.out.find("\tSubRole Migration\t : done\n[Stop Service]\n[Start Service]\n\rStart YUB Service: "),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(run.out.ends_with("Started YUB middleware successfully!\n")) << run.out;
  auto after = MiddlewarePids(a.dir);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
  // Restarted over TLS, without the parameters of the first start.
  EXPECT_EQ(a.Recorded("arg: "), (std::vector<std::string>{"--wendle.profiles.active=prod"}));

  const std::string auth = std::string(" admin:") + kPlrPassword + "\n";
  std::string journal = a.Journal();
  EXPECT_NE(journal.find("POST /api/v1/core/data-migration/" ), std::string::npos) << journal;
  EXPECT_EQ(Count(journal, "GET /api/v1/core/tasks/task-1" + auth), 3u) << journal;
  EXPECT_EQ(journal.find("force=true"), std::string::npos);
}

TEST(MigrationCommands, DeadTaskEndsWithAnErrorAndNoRestart) {
  Appliance a;
  a.TaskStates("HANGING");
  ASSERT_EQ(Yub(*a.keeper, {"service", "start"}).exit_code, 0);
  auto before = MiddlewarePids(a.dir);

  auto run = Yub(*a.keeper, {"migration", "start", "--force"});
  EXPECT_EQ(run.exit_code, 4) << run.err;
  EXPECT_EQ(run.out, "Task [task-1] is dead, please use command 'yub migration start --force' to start another one!\n");
  EXPECT_EQ(MiddlewarePids(a.dir), before);
  EXPECT_NE(a.Journal().find("?force=true " + std::string("admin:") + kPlrPassword + "\n"), std::string::npos)
      << a.Journal();

  auto show = Yub(*a.keeper, {"migration", "show"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with("Successfully get migration tasks from tOQ\n\x1b[H\x1b[2J[Migration Task]\n"
                                   "\tID\t\t\t : task-1\n\tStatus\t\t\t : HANGING\n"))
      << show.out;
  EXPECT_EQ(Yub(*a.keeper, {"service", "stop"}).exit_code, 0);
}

TEST(MigrationCommands, RefusedOrUnreachableMiddleware) {
  Appliance a;
  auto down = Yub(*a.keeper, {"migration", "show"});
  EXPECT_EQ(down.exit_code, 4);
  EXPECT_TRUE(down.err.starts_with("Error: Fail to show migration as\nHttp connection:  do 'get migration task' "
                                   "list request error:\n"))
      << down.err;

  a.TaskStates("428");
  ASSERT_EQ(Yub(*a.keeper, {"service", "start"}).exit_code, 0);
  auto refused = Yub(*a.keeper, {"migration", "start"});
  EXPECT_EQ(refused.exit_code, 4);
  EXPECT_EQ(refused.err, "Error: Fail to start migration as\nHttp connection:  YUB is still initiallizing, Please "
                         "wait for minutes!\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(Yub(*a.keeper, {"migration", "start", "extra"}).exit_code, 1);
  // A yub without its HTTPS module beside it says so.
  yub::testsupport::TempDir lone;
  std::filesystem::copy_file(Bin("yub"), lone.path() + "/yub");
  auto no_module = RunProgram({lone.path() + "/yub", "--port", std::to_string(a.keeper->rpc_port()), "migration", "show"},
                              {.env = {{"TERM", "dumb"}}, .timeout = 150s});
  EXPECT_EQ(no_module.exit_code, 4);
  EXPECT_TRUE(no_module.err.starts_with("Error: Fail to show migration as\nHttp connection:  do 'get migration task' "
                                        "list request error:\nload " + lone.path() + "/yub-https.so: "))
      << no_module.err;
  auto no_keeper = RunProgram({Bin("yub"), "--port", std::to_string(yub::testsupport::FreePort()), "migration", "start"},
                              {.env = {{"TERM", "dumb"}}, .timeout = 150s});
  EXPECT_EQ(no_keeper.exit_code, 4);
  EXPECT_EQ(Count(no_keeper.err, "Access keeper: "), 1u) << no_keeper.err;
  EXPECT_EQ(Yub(*a.keeper, {"service", "stop"}).exit_code, 0);
}

}  // namespace
