// The real plr-ext's trigger programs and cancel instance against the pellory-fake program, in a
// signed solution folder acme/db 1.0.0 whose add-on triggers are small shell scripts: PreCreate
// "pre", PostCreate "post", OnError "failed" and PreDelete "predel". Each saves its standard
// input and notes its runs in a scratch folder; files there make "pre" slow and "post" fail.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"
#include "testing/temp_dir.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

// Runs the real plr-ext as a child process and judges it by its exit code, its output, the records
// it leaves in the fake and the files the trigger scripts leave in a scratch folder. The fixture
// writes the scripts, signs the folder and seeds the vendor's certificate; a test then runs create
// or cancel and reads the results back. A scratch file that slows or fails a script must be there
// before the run that should meet it. Where a test has to act during a run, it starts the command
// in the background and waits for a sign of progress before it goes on.
constexpr char kKey[] = "K-instance-key";
// Request and instance records must hold exactly this text, while printed errors are checked
// through Said, which allows an upper-case first letter.
constexpr char kCancelled[] = "operation cancelled by user";

// The two Mode values let a test repeat a create with the same or with other inputs. An action
// names a folder, so "pre" runs pre/linux.
constexpr const char* kTriggersManifest = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
inputs:
  - name: Mode
    values:
      a: Mode A
      b: Mode B
triggers:
  - event: PreCreate
    action: pre
  - event: PostCreate
    action: post
  - event: OnError
    action: failed
  - event: PreDelete
    action: predel
)";

// A process that ended (a zombie waiting for its reaper counts as ended).
bool Gone(const std::string& pid_text) {
  // Without this check the path would be /proc//stat, which is the system-wide /proc/stat, and its
  // words would be read as a process state.
  if (pid_text.empty()) return false;
  std::ifstream stat("/proc/" + pid_text + "/stat");
  std::string pid, name, state;
  // The file begins with pid, name in parentheses and state. Splitting at blanks works as long as
  // the name has none. A process already reaped has no file, so the read fails and counts as
  // ended.
  if (!(stat >> pid >> name >> state)) return true;
  return state == "Z" || state == "X";
}

class TriggersTest : public PlrExtFakeTest {
 protected:
  // The base constructor has already signed a plain manifest. This one replaces it and adds the
  // programs, so the folder has to be signed again after the last change.
  TriggersTest() {
    const std::string s = scratch_.path();
    folder_.Put("manifest.yaml", kTriggersManifest);
    // The pid file is written after standard input is saved and before the sleep, so a test that
    // sees it knows that "pre" is running. Without a "slow" file the test in brackets fails and
    // the script simply goes on to print its property, task, transaction and log lines.
    folder_.Put("pre/linux", "#!/bin/sh\ncat > " + s + "/pre.json\necho run >> " + s + "/pre.runs\necho pre >> " + s + "/order\necho $$ > " + s +
                                 "/pre.pid\n[ -e " + s + "/slow ] && sleep $(cat " + s + "/slow)\n" +
                                 "echo 'property:{\"name\":\"greeting\",\"value\":\"hi\"}'\n"
                                 "echo 'task:Preparing tables'\necho 'task:Loading data'\n"
                                 "echo 'transaction:{\"k\":1}'\n"
                                 "echo 'log:{\"msg\":\"from pre\",\"level\":\"warn\",\"step\":3}'\n");
    // The script exits with 0 even when "fail" exists, so the "oops" on standard error is the sole
    // sign of failure.
    folder_.Put("post/linux", "#!/bin/sh\ncat > " + s + "/post.json\necho run >> " + s + "/post.runs\necho post >> " + s + "/order\n[ -e " + s +
                                  "/fail ] && echo oops >&2\nexit 0\n");
    folder_.Put("failed/linux", "#!/bin/sh\ncat > " + s + "/failed.json\n");
    folder_.Put("predel/linux", "#!/bin/sh\ncat > " + s + "/predel.json\necho predel >> " + s + "/order\n");
    // The system starts a script by its path only with execute permission, which 0755 gives.
    for (const char* program : {"pre/linux", "post/linux", "failed/linux", "predel/linux"})
      ::chmod((folder_ / program).c_str(), 0755);
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
    fake_.Control("POST", "/_fake/seed", {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}}});
  }

  // The same command line as Create, for background runs. These bypass Run, so the caller has to
  // pass the environment and the working folder itself.
  std::vector<std::string> CreateArgv(const std::string& mode = "a") {
    std::vector<std::string> argv = {testsupport::Bin("plr-ext"), "create", "instance"};
    for (const auto& a : Connection()) argv.push_back(a);
    for (const auto& a : {"--name", "a1", "--encryption-key", kKey, "--input-mode"}) argv.push_back(a);
    // The mode is a std::string and the other flags are C strings. Together in one braced list
    // they would leave the loop without a single element type to deduce.
    argv.push_back(mode);
    return argv;
  }
  RunResult Create(const std::string& mode = "a") {
    return RunConnected({"create", "instance"}, {"--name", "a1", "--encryption-key", kKey, "--input-mode", mode});
  }
  RunResult Cancel(std::vector<std::string> extra) { return RunConnected({"cancel", "instance"}, std::move(extra)); }

  // With no instance record, at(0) throws and the test fails there instead of going on with an
  // empty value.
  json Instance() { return Of(kInstanceType).at(0)["entity"]; }
  // Each start of a program appends one line, so the line count is the number of starts. For a
  // program that never started, 0 rests on ReadFile giving empty text for a missing file.
  int Runs(const std::string& program) {
    return static_cast<int>(Lines(testsupport::ReadFile(scratch_ / (program + ".runs"))).size());
  }
  std::string Scratch(const std::string& name) { return testsupport::ReadFile(scratch_ / name); }
  int RunningRequests() {
    int running = 0;
    for (const auto& r : Of(kRequestType)) running += r["entity"]["status"] == "running";
    return running;
  }

  // As a member it exists before the constructor body runs, which writes its path into the
  // scripts.
  testsupport::TempDir scratch_;
};

TEST_F(TriggersTest, CancelWithoutARunningRequestOnlyWarns) {
  ASSERT_EQ(Create().exit_code, 0);
  ASSERT_EQ(Instance()["status"], "READY");
  struct Case {
    std::string name;
    std::string warning;
  };
  // A finished instance and an unknown one both get a warning and exit code 0, since there is
  // nothing to stop in either case.
  const Case cases[] = {
      {"a1", "Instance 'a1' does not have any running requests"},
      {"zz", "Instance 'zz' does not exist"},
  };
  for (const Case& c : cases) {
    // Counted anew for each case, to show that the cancel leaves no request record of its own.
    const std::size_t before = Of(kRequestType).size();
    RunResult r = Cancel({"--name", c.name, "--encryption-key", kKey});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE((r.out + r.err).find(c.warning), std::string::npos) << r.out << r.err;
    EXPECT_EQ(Of(kRequestType).size(), before);
  }
  EXPECT_EQ(Instance()["status"], "READY");
  // A missing name is a usage error, unlike a name that matches nothing, so the exit code is 1.
  RunResult nameless = Cancel({});
  EXPECT_EQ(nameless.exit_code, 1);
  EXPECT_TRUE(Said(nameless.err, "Flag name is required.")) << nameless.err;
}

TEST_F(TriggersTest, WithoutAKeyAnOldPelloryRefusesAndANewOneIsAskedToCancel) {
  ASSERT_EQ(Create().exit_code, 0);
  // The finished create's request is turned back into a running one, which gives a running request
  // without a process behind it on this machine.
  json request = Of(kRequestType).at(0);
  request["entity"]["status"] = "running";
  request["entity"].erase("completedOn");
  // Owned by a live run elsewhere (the agent's), however slowly this test goes: its stamp is
  // refreshed before each command, as that run's watchdog would.
  auto fresh = [&] {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // The stamp ends in Z, so it needs UTC and not local time. Its 20 characters and the closing
    // null fit into the 32 bytes.
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    request["entity"]["watchdogTimer"] = stamp;
    Reseed(request);
  };
  fresh();

  SetVersion("10.4.0.0");
  RunResult old = Cancel({"--name", "a1"});
  EXPECT_EQ(old.exit_code, 1);
  EXPECT_TRUE(Said(old.err, "encryption key is required to delete solution instance from Pellory 10.4.0.0"))
      << old.err;
  // The refusal has to come before anything is asked of Pellory.
  EXPECT_TRUE(State()["invocations"].empty());

  SetVersion("10.6.0.0");
  // The refused command took time, so the stamp is renewed for the next one.
  fresh();
  std::vector<std::string> argv = {testsupport::Bin("plr-ext"), "cancel", "instance"};
  for (const auto& a : Connection()) argv.push_back(a);
  argv.insert(argv.end(), {"--name", "a1"});
  // The command waits for the request to end, and this test is what ends it. A foreground call
  // would keep the test from getting there.
  testsupport::Background cancel(argv, {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()});
  ASSERT_TRUE(testsupport::Eventually([&] { return !State()["invocations"].empty(); }, std::chrono::seconds(60)));
  // The local records are the agent run's to change: it ends the request, which the command follows.
  EXPECT_EQ(Of(kRequestType).at(0)["entity"]["status"], "running");
  EXPECT_EQ(Of(kRequestType).at(0)["entity"].value("cancelling", false), false);
  // Plays the part of the other run: this is the state in which a cancelled run leaves its
  // request.
  request["entity"]["status"] = "error";
  request["entity"]["error"] = kCancelled;
  Reseed(request);
  auto code = cancel.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << cancel.Err();
  json invocations = State()["invocations"];
  // One invocation in all: while the command waits for the request, it does not ask again.
  ASSERT_EQ(invocations.size(), 1u) << invocations;
  EXPECT_NE(invocations[0]["behavior"].get<std::string>().find("invoke"), std::string::npos);
  EXPECT_EQ(invocations[0]["entityId"], Of(kInstanceType).at(0)["id"]);
  EXPECT_EQ(invocations[0]["arguments"]["operation"], "cancel instance");
  EXPECT_EQ(invocations[0]["arguments"]["name"], "a1");
  // Searching the arguments as one text finds the key under whatever field name it might appear.
  EXPECT_EQ(invocations[0]["arguments"].dump().find(kKey), std::string::npos);
  EXPECT_EQ(Instance()["status"], "READY");
}

TEST_F(TriggersTest, CancelOfALiveRunStopsItBeforeItsNextStep) {
  // "pre" sleeps 15 seconds, and the cancel has to arrive within that time to meet a live run.
  testsupport::WriteFile(scratch_ / "slow", "15");
  testsupport::Background run(CreateArgv(), {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()});
  ASSERT_TRUE(testsupport::Eventually([&] { return !Scratch("pre.pid").empty(); }, std::chrono::seconds(60)))
      << run.Err();
  RunResult cancel = Cancel({"--name", "a1", "--encryption-key", kKey});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  auto code = run.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(code);
  // The cancelled create fails with 1 although the cancel itself succeeded with 0.
  EXPECT_EQ(*code, 1) << run.Err();
  EXPECT_TRUE(Said(run.Err(), kCancelled)) << run.Err();
  // The run stops between its steps: "pre" was started, and "post", the step after it, never was.
  EXPECT_EQ(Runs("post"), 0);
  EXPECT_EQ(Instance()["status"], "FAILED");
  EXPECT_EQ(RunningRequests(), 0);
}

TEST_F(TriggersTest, AfterACrashCancelReleasesTheInstanceAndCreateResumes) {
  // 300 seconds is longer than the waits below together (60 and 5), so "pre" cannot end by itself
  // in time. If it is gone, it went because its parent was killed.
  testsupport::WriteFile(scratch_ / "slow", "300");
  {
    testsupport::Background run(CreateArgv(), {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()});
    ASSERT_TRUE(testsupport::Eventually([&] { return !Scratch("pre.pid").empty(); }, std::chrono::seconds(60)))
        << run.Err();
    // SIGKILL leaves the run no chance to update its records. The exit code is 128 + 9 = 137.
    EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
  }
  // The script's echo ends the pid with a newline. Left in, it would make a path that does not
  // exist, and Gone would report a living process as ended.
  std::string pid = Scratch("pre.pid");
  while (!pid.empty() && std::isspace(static_cast<unsigned char>(pid.back()))) pid.pop_back();
  EXPECT_TRUE(testsupport::Eventually([&] { return Gone(pid); }, std::chrono::seconds(5))) << pid;
  ASSERT_EQ(RunningRequests(), 1);

  // The dead run holds the instance until its request is released.
  std::remove((scratch_ / "slow").c_str());
  // Refused while the dead run's request still says running, and before "pre" is started, as the
  // count of 2 further down confirms.
  RunResult blocked = Create();
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_TRUE(Said(blocked.err, "instance has a running operation")) << blocked.err;

  RunResult cancel = Cancel({"--name", "a1", "--encryption-key", kKey});
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  ASSERT_EQ(RunningRequests(), 0);
  json request = Of(kRequestType).at(0)["entity"];
  EXPECT_EQ(request["status"], "error");
  EXPECT_EQ(request["error"], kCancelled);
  // The tasks of the dead run are closed along with its request. Their error may go on after the
  // cancel text, so just the beginning is compared.
  for (const auto& t : Of(kTaskType)) {
    EXPECT_EQ(t["entity"]["status"], "error") << t;
    EXPECT_TRUE(t["entity"]["error"].get<std::string>().starts_with(kCancelled)) << t;
  }
  json instance = Instance();
  EXPECT_EQ(instance["status"], "FAILED");
  // The instance keeps its own list of requests, where the same end is written as FAILED instead
  // of error.
  EXPECT_EQ(instance["requests"].back()["status"], "FAILED");
  EXPECT_EQ(instance["requests"].back()["error"], kCancelled);

  RunResult resumed = Create();
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  // One start was killed and one belongs to the resumed create: a step that did not finish is run
  // again.
  EXPECT_EQ(Runs("pre"), 2);
  EXPECT_EQ(Runs("post"), 1);
  EXPECT_EQ(Instance()["status"], "READY");
  EXPECT_TRUE(Of(kSagaType).empty());
  EXPECT_EQ(RunningRequests(), 0);
}

TEST_F(TriggersTest, ProgramOutputBecomesPropertiesTasksAndLogLines) {
  RunResult r = Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::string raw = Scratch("pre.json");
  // A plain json object sorts its keys, which would hide the order they were written in.
  // ordered_json keeps it.
  nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(raw);
  std::vector<std::string> keys;
  for (const auto& [k, v] : in_order.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << raw;
  json pre = json::parse(raw);
  EXPECT_EQ(pre["event"], "PreCreate");
  EXPECT_EQ(pre["operation"], "CREATE");
  EXPECT_EQ(pre["instanceName"], "a1");
  EXPECT_EQ(pre["pellory"]["host"], "127.0.0.1");
  EXPECT_TRUE(pre["pellory"]["port"].is_number_integer()) << pre["pellory"];
  EXPECT_EQ(std::to_string(pre["pellory"]["port"].get<int>()), fake_.port());
  EXPECT_FALSE(pre["pellory"]["accessToken"].get<std::string>().empty());
  // Empty because no program ran before "pre"; the transaction line that "pre" prints comes after
  // it has read this input.
  EXPECT_EQ(pre["transaction"], json::object());
  EXPECT_EQ(json::parse(Scratch("post.json"))["properties"]["greeting"], "hi");
  // The token goes to the programs only.
  EXPECT_EQ((r.out + r.err).find(pre["pellory"]["accessToken"].get<std::string>()), std::string::npos);

  std::string parent;
  std::map<std::string, std::vector<json>> children;
  for (const auto& t : Of(kTaskType)) {
    // Tasks without a parent are grouped under the empty string, so the parent must be found
    // before its children are looked up.
    if (t["entity"]["operation"] == "Executing global 'pre-create' action") parent = t["id"];
    children[t["entity"].value("parentId", "")].push_back(t["entity"]);
  }
  ASSERT_FALSE(parent.empty());
  ASSERT_EQ(children[parent].size(), 2u);
  std::vector<std::string> steps;
  for (const auto& child : children[parent]) {
    steps.push_back(child["operation"]);
    EXPECT_EQ(child["status"], "success") << child;
  }
  // Sorted so that the check does not depend on the order in which the fake lists its records.
  std::sort(steps.begin(), steps.end());
  EXPECT_EQ(steps, (std::vector<std::string>{"Loading data", "Preparing tables"}));
  json request = Of(kRequestType).at(0)["entity"];
  EXPECT_EQ(request["completedSteps"], 2);
  EXPECT_EQ(request["totalSteps"], 2);
  bool warned = false;
  // Both words must be on the same line, which ties the level to the message that "pre" logged.
  for (const auto& line : Lines(r.out + r.err)) warned |= line.find("from pre") != std::string::npos && line.find("WARN") != std::string::npos;
  EXPECT_TRUE(warned) << r.out << r.err;
  EXPECT_EQ(Instance()["properties"]["greeting"], "hi");
}

TEST_F(TriggersTest, AMissingProgramFailsBeforeAnyRecord) {
  // The PostCreate action's folder holds no program.
  std::string manifest = kTriggersManifest;
  // "action: post" is 12 characters long and occurs once in the manifest, so just the PostCreate
  // action changes.
  manifest.replace(manifest.find("action: post"), 12, "action: bare");
  folder_.Put("manifest.yaml", manifest);
  folder_.Put("bare/readme.txt", "no program here\n");
  folder_.Sign(pki_.rsa, {pki_.ca.pem});
  RunResult r = Create();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("bare"), std::string::npos) << r.err;
  EXPECT_TRUE(Of(kRequestType).empty());
  // "pre" has its program and would come first, yet it is not started: the programs of later
  // events are checked before the first one runs.
  EXPECT_EQ(Runs("pre"), 0);
}

TEST_F(TriggersTest, ErrorOutputFailsTheCreateAndTheNextOneResumesAfterIt) {
  // The script tests that the file exists, so empty content is enough.
  testsupport::WriteFile(scratch_ / "fail", "");
  RunResult failed = Create();
  EXPECT_EQ(failed.exit_code, 1);
  json instance = Instance();
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_NE(instance["requests"].back()["error"].get<std::string>().find("oops"), std::string::npos) << instance;
  json on_error = json::parse(Scratch("failed.json"));
  EXPECT_EQ(on_error["event"], "OnError");
  EXPECT_NE(on_error["error"].get<std::string>().find("oops"), std::string::npos) << on_error["error"];

  std::remove((scratch_ / "fail").c_str());
  RunResult resumed = Create();
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  // "pre" finished in the failed create and is not repeated. "post" ran once in each create, which
  // makes 2.
  EXPECT_EQ(Runs("pre"), 1);
  EXPECT_EQ(Runs("post"), 2);
  EXPECT_EQ(Instance()["status"], "READY");
  EXPECT_TRUE(Of(kSagaType).empty());
}

TEST_F(TriggersTest, OtherInputsAfterAFailureRunTheDeletePhaseFirst) {
  testsupport::WriteFile(scratch_ / "fail", "");
  ASSERT_EQ(Create().exit_code, 1);
  std::remove((scratch_ / "fail").c_str());
  RunResult r = Create("b");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The failed create gives pre and post, the changed input adds predel, and the new create runs
  // both again. "failed" is absent because that script does not write to this file.
  EXPECT_EQ(Lines(Scratch("order")), (std::vector<std::string>{"pre", "post", "predel", "pre", "post"}));
  json predel = json::parse(Scratch("predel.json"));
  EXPECT_EQ(predel["event"], "PreDelete");
  // The clean step left exactly the new inputs for the create steps.
  EXPECT_EQ(json::parse(Scratch("pre.json"))["properties"], (json{{"Mode", "b"}}));
  json instance = Instance();
  EXPECT_EQ(instance["status"], "READY");
  EXPECT_EQ(instance["properties"]["Mode"], "b");
  // The clean step dropped the first greeting, so this one comes from the second run of "pre".
  EXPECT_EQ(instance["properties"]["greeting"], "hi");
  EXPECT_TRUE(Of(kSagaType).empty());
}

}  // namespace
}  // namespace yub::addon
