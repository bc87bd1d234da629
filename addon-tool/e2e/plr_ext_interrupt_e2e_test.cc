// The real plr-ext against the pellory-fake program when a run is interrupted or meets the
// request of another run: SIGTERM, SIGHUP and a second signal during an action program, an
// output whose reader went away, a second run beside a live one, and runs that died (a task that never ends: plr_ext_quelm_e2e_test.cc). The add-on acme/db 1.0.0 has a PreCreate trigger
// "pre" (slow while the scratch file "slow" names seconds; it then waits on a child "sleep") and
// a PostCreate trigger "post".
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"
#include "testing/temp_dir.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;
using testsupport::RunResult;

constexpr char kKey[] = "K-instance-key";
constexpr char kInterrupted[] = "interrupted";
constexpr char kTimedOut[] = "operation timed out";

constexpr const char* kManifestWithTriggers = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
triggers:
  - event: PreCreate
    action: pre
  - event: PostCreate
    action: post
)";

// A process that ended (a zombie waiting for its reaper counts as ended).
bool Gone(std::string pid) {
  while (!pid.empty() && std::isspace(static_cast<unsigned char>(pid.back()))) pid.pop_back();
  if (pid.empty()) return false;
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string id, name, state;
  if (!(stat >> id >> name >> state)) return true;
  return state == "Z" || state == "X";
}

class InterruptTest : public PlrExtFakeTest {
 protected:
  InterruptTest() {
    const std::string s = scratch_.path();
    folder_.Put("manifest.yaml", kManifestWithTriggers);
    folder_.Put("pre/linux", "#!/bin/sh\ncat > /dev/null\necho run >> " + s + "/pre.runs\necho $$ > " + s +
                                 "/pre.pid\nif [ -e " + s + "/slow ]; then sleep $(cat " + s + "/slow) & echo $! > " + s +
                                 "/sleep.pid; wait; fi\n");
    folder_.Put("post/linux", "#!/bin/sh\ncat > /dev/null\necho run >> " + s + "/post.runs\n[ -e " + s +
                                  "/fail ] && echo oops >&2\nexit 0\n");
    for (const char* program : {"pre/linux", "post/linux"}) ::chmod((folder_ / program).c_str(), 0755);
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}}});
  }

  std::vector<std::string> Argv(const std::string& verb) {
    std::vector<std::string> argv = {testsupport::Bin("plr-ext"), verb, "instance"};
    for (const auto& a : Connection()) argv.push_back(a);
    for (const auto& a : {"--name", "a1", "--encryption-key", kKey}) argv.push_back(a);
    return argv;
  }
  testsupport::RunOptions InFolder() { return {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()}; }
  RunResult Instance(const std::string& verb) {
    return RunConnected({verb, "instance"}, {"--name", "a1", "--encryption-key", kKey});
  }

  std::string Scratch(const std::string& name) { return testsupport::ReadFile(scratch_ / name); }
  std::vector<json> Requests() {
    std::vector<json> out;
    for (const auto& r : Of(kRequestType)) out.push_back(r["entity"]);
    return out;
  }
  int RunningRequests() {
    int running = 0;
    for (const auto& r : Requests()) running += r["status"] == "running";
    return running;
  }
  void ExpectNothingLeft() {
    for (const char* type : {kInstanceType, kRequestType, kTaskType, kSagaType}) {
      EXPECT_TRUE(Of(type).empty()) << type << ": " << State()["entities"].dump();
    }
  }
  // The instance's create failed at "post": its newest summary is a failed CREATE.
  void FailedCreate() {
    testsupport::WriteFile(scratch_ / "fail", "");
    ASSERT_EQ(Instance("create").exit_code, 1);
    std::remove((scratch_ / "fail").c_str());
    ASSERT_EQ(Of(kInstanceType).at(0)["entity"]["status"], "FAILED");
  }

  testsupport::TempDir scratch_;
};

TEST_F(InterruptTest, SigtermDuringAnActionProgramEndsItsChildrenAndRetryNeedsNoCancel) {
  testsupport::WriteFile(scratch_ / "slow", "300");
  testsupport::Background run(Argv("create"), InFolder());
  ASSERT_TRUE(testsupport::Eventually([&] { return !Scratch("sleep.pid").empty(); }, seconds(60))) << run.Err();
  EXPECT_EQ(run.Stop(SIGTERM, std::chrono::seconds(10)), 143) << run.Err();
  EXPECT_TRUE(testsupport::Eventually([&] { return Gone(Scratch("pre.pid")) && Gone(Scratch("sleep.pid")); },
                                      seconds(5)))
      << Scratch("pre.pid") << " " << Scratch("sleep.pid");
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0]["status"], "error");
  EXPECT_EQ(Requests()[0]["error"], kInterrupted);
  for (const auto& t : Of(kTaskType)) {
    EXPECT_EQ(t["entity"]["status"], "error") << t;
    EXPECT_NE(t["entity"].value("error", "").find(kInterrupted), std::string::npos) << t;
  }
  EXPECT_EQ(Of(kInstanceType).at(0)["entity"]["status"], "FAILED");

  std::remove((scratch_ / "slow").c_str());
  RunResult retried = Instance("retry");
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  EXPECT_EQ(Of(kInstanceType).at(0)["entity"]["status"], "READY");
  EXPECT_EQ(RunningRequests(), 0);
}

TEST_F(InterruptTest, SighupDuringAnActionProgramEndsTheRunAsSigtermDoes) {
  testsupport::WriteFile(scratch_ / "slow", "300");
  testsupport::Background run(Argv("create"), InFolder());
  ASSERT_TRUE(testsupport::Eventually([&] { return !Scratch("sleep.pid").empty(); }, seconds(60))) << run.Err();
  EXPECT_EQ(run.Stop(SIGHUP, std::chrono::seconds(10)), 128 + SIGHUP) << run.Err();
  EXPECT_TRUE(testsupport::Eventually([&] { return Gone(Scratch("pre.pid")) && Gone(Scratch("sleep.pid")); },
                                      seconds(5)));
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0]["status"], "error");
  EXPECT_EQ(Requests()[0]["error"], kInterrupted);
  EXPECT_EQ(Of(kInstanceType).at(0)["entity"]["status"], "FAILED");
}

TEST_F(InterruptTest, AnOutputWhoseReaderWentAwayDoesNotEndTheRun) {
  // plr-ext ... | head -c 1: the reader is gone after the first byte, the run goes on to its end.
  std::vector<std::string> argv = {"/bin/bash", "-c",
                                   "\"$@\" | head -c 1 > /dev/null; echo \"status=${PIPESTATUS[0]}\" >&2", "_"};
  for (const auto& a : Argv("create")) argv.push_back(a);
  testsupport::Background run(argv, InFolder());
  auto code = run.Wait(seconds(120));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_NE(run.Err().find("status=0"), std::string::npos) << run.Err();
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0]["status"], "success");
  EXPECT_EQ(Of(kInstanceType).at(0)["entity"]["status"], "READY");
}

TEST_F(InterruptTest, ARunKilledInItsActionProgramIsTakenOverByDeleteOnceItsStampStopped) {
  testsupport::WriteFile(scratch_ / "slow", "300");
  {
    testsupport::Background dead(Argv("create"), InFolder());
    ASSERT_TRUE(testsupport::Eventually([&] { return !Scratch("sleep.pid").empty(); }, seconds(60))) << dead.Err();
    EXPECT_EQ(dead.Stop(SIGKILL), 128 + SIGKILL);
  }
  // The program the dead run started is no one's now.
  for (const char* pid : {"sleep.pid", "pre.pid"}) {
    const int n = std::atoi(Scratch(pid).c_str());
    if (n > 0) ::kill(n, SIGKILL);
  }
  ASSERT_EQ(Of(kInstanceType).at(0)["entity"]["status"], "IN_PROGRESS");
  // At once the run may still be alive: refused.
  RunResult early = Instance("delete");
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_TRUE(Said(early.err, "instance has a running operation 'CREATE'")) << early.err;

  // Once its stamp is stale, delete watches it stay the same for the stale period, ends the
  // dead run's request and goes on.
  std::this_thread::sleep_for(seconds(21));
  RunResult removed = Instance("delete");
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_TRUE(Said(removed.out + removed.err, "still alive")) << removed.out;
  ExpectNothingLeft();
}

TEST_F(InterruptTest, ASecondSignalEndsTheRunAtOnce) {
  // The cleanup cannot reach Pellory: every write of the instance hangs.
  testsupport::WriteFile(scratch_ / "slow", "300");
  testsupport::Background run(Argv("create"), InFolder());
  ASSERT_TRUE(testsupport::Eventually([&] { return !Scratch("sleep.pid").empty(); }, seconds(60))) << run.Err();
  Control("/_fake/fault", {{"method", "PUT"}, {"path", ".*"}, {"delayMs", 30000}, {"status", 503}, {"times", 100}});
  ::kill(run.pid(), SIGINT);
  ASSERT_TRUE(testsupport::Eventually([&] { return Gone(Scratch("pre.pid")); }, seconds(5)));
  const auto second = std::chrono::steady_clock::now();
  EXPECT_EQ(run.Stop(SIGINT, std::chrono::seconds(5)), 130);
  EXPECT_LT(std::chrono::steady_clock::now() - second, seconds(2));
}

TEST_F(InterruptTest, ALiveRunsRequestIsRefusedToASecondRunBesideIt) {
  FailedCreate();
  // The resumed create's start on the instance is held after its request was made, for longer
  // than a request without a watchdog would stay fresh.
  const json hold = {{"method", "PUT"},
                     {"path", "/cloudapi/1\\.0\\.0/entities/urn:nebrix:entity:halvek:solutions_add_on_instance:.*"},
                     {"delayMs", 26000},
                     {"times", 1},
                     {"armedBy", {{"method", "POST"}, {"path", std::string(".*") + "solutions_add_on_request.*"}}}};
  Control("/_fake/fault", hold);
  testsupport::Background live(Argv("create"), InFolder());
  ASSERT_TRUE(testsupport::Eventually([&] { return RunningRequests() == 1; }, seconds(60))) << live.Err();
  std::this_thread::sleep_for(seconds(22));
  RunResult beside = Instance("create");
  EXPECT_EQ(beside.exit_code, 1);
  EXPECT_TRUE(Said(beside.err, "instance has a running operation 'CREATE'")) << beside.err;
  auto code = live.Wait(seconds(60));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << live.Err();
  for (const auto& r : Requests()) EXPECT_NE(r.value("error", ""), kTimedOut) << r;
  EXPECT_EQ(Of(kInstanceType).at(0)["entity"]["status"], "READY");
}

TEST_F(InterruptTest, ARunKilledBeforeItsStartIsTakenOverOnceItsStampIsStale) {
  FailedCreate();
  json hold = {{"method", "PUT"},
               {"path", "/cloudapi/1\\.0\\.0/entities/urn:nebrix:entity:halvek:solutions_add_on_instance:.*"},
               {"delayMs", 60000},
               {"status", 503},
               {"times", 1},
               {"armedBy", {{"method", "POST"}, {"path", std::string(".*") + "solutions_add_on_request.*"}}}};
  Control("/_fake/fault", hold);
  {
    testsupport::Background dead(Argv("create"), InFolder());
    ASSERT_TRUE(testsupport::Eventually([&] { return RunningRequests() == 1; }, seconds(60))) << dead.Err();
    EXPECT_EQ(dead.Stop(SIGKILL), 128 + SIGKILL);
  }
  RunResult early = Instance("create");
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_TRUE(Said(early.err, "instance has a running operation 'CREATE'")) << early.err;

  std::this_thread::sleep_for(seconds(21));
  RunResult taken = Instance("create");
  ASSERT_EQ(taken.exit_code, 0) << taken.out << taken.err;
  EXPECT_EQ(Of(kInstanceType).at(0)["entity"]["status"], "READY");
  EXPECT_EQ(RunningRequests(), 0);
  int timed_out = 0;
  for (const auto& r : Requests()) timed_out += r.value("error", "") == kTimedOut;
  EXPECT_EQ(timed_out, 1);
}

TEST_F(InterruptTest, ARequestLeftRunningAfterTheInstanceWasReadyIsSettledByTheNextCommand) {
  ASSERT_EQ(Instance("create").exit_code, 0);
  // What a create killed after the instance's end and before its request's end leaves.
  json record = Of(kRequestType).at(0);
  record["entity"]["status"] = "running";
  record["entity"].erase("completedOn");
  record["entity"]["ready"] = false;
  record["entity"]["watchdogTimer"] = "2020-01-01T00:00:00Z";
  Reseed(record);
  ASSERT_EQ(RunningRequests(), 1);

  RunResult again = Instance("create");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(RunningRequests(), 0);
  EXPECT_EQ(Requests().at(0)["error"], kTimedOut);
  EXPECT_EQ(Of(kInstanceType).at(0)["entity"]["status"], "READY");
  RunResult removed = Instance("delete");
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  ExpectNothingLeft();
}

}  // namespace
}  // namespace yub::addon
