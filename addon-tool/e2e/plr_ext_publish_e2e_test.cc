// The real plr-ext's publish instance and invoke <operation> instance against the pellory-fake
// program (organizations tenant1 and tenant2), in a signed solution folder acme/db 1.0.0 whose
// programs are small shell scripts: PreCreate "precreate", PreScope "prescope", PostScope
// "postscope", and the operations backup (input Target, required) and restore. Each saves its
// standard input and notes its runs in a scratch folder; files there make "postscope" slow and
// "precreate" or "backup" fail.
#include <csignal>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"
#include "testing/temp_dir.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

// Whether this key is passed decides where a command runs: calls with --encryption-key start the
// folder's programs here, and the remote calls below leave it out and are looked up in the fake's
// invocations.
constexpr char kKey[] = "K-instance-key";

// Ends at the top level of the YAML, so kOperations can be appended as one more section. No
// operations key may be added here, since PublishWithoutOperationsTest uses this text alone.
constexpr const char* kManifestHead = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
policies:
  supportsMultipleInstances: true
inputs:
  - name: Reason
    delete: true
triggers:
  - event: PreCreate
    action: precreate
  - event: PreScope
    action: prescope
  - event: PostScope
    action: postscope
)";

// Target is required and Old is marked for deletion, so one backup call can show both a value that
// reaches the program and one that is dropped. restore takes no inputs and can be invoked with
// just name and key.
constexpr const char* kOperations = R"(operations:
  - name: backup
    description: Back the data up
    action: backup
    inputs:
      - name: Target
        required: true
      - name: Old
        delete: true
  - name: restore
    description: Restore the data
    action: restore
)";

// Drives the real tool through create, publish and invoke and judges it from two sides: the
// records in the fake, read by Instance and Logs, and the files the programs leave in scratch_,
// read by Runs and Scratch. Tests steer the programs between commands with Mark and Unmark.
class PublishInvokeTest : public PlrExtFakeTest {
 protected:
  // The flag must be settled at construction because the manifest is written and signed here; a
  // test cannot add or drop the operations section later without signing again.
  explicit PublishInvokeTest(bool operations = true) {
    const std::string s = scratch_.path();
    folder_.Put("manifest.yaml", std::string(kManifestHead) + (operations ? kOperations : ""));
    // Each program: its document kept, its run counted; "<name>.fail" makes it exit 2 and
    // "<name>.slow" makes it sleep that many seconds first (its pid noted); "<name>.data" makes it
    // write {"by": name} into its step's transaction data.
    for (const char* name : {"precreate", "prescope", "postscope", "backup", "restore"}) {
      const std::string n = name;
      // The order of the script's steps matters. The run is counted and the pid noted before the
      // sleep, so a killed or failing run still counts. The data line is printed before the exit
      // 2, so a failing program can still leave transaction data. The last line is exit 0 because
      // a false [ -e ... ] test would otherwise become the script's exit status.
      folder_.Put(n + "/linux", "#!/bin/sh\ncat > " + s + "/" + n + ".json\necho run >> " + s + "/" + n +
                                    ".runs\necho $$ > " + s + "/" + n + ".pid\n[ -e " + s + "/" + n +
                                    ".slow ] && sleep $(cat " + s + "/" + n + ".slow)\n[ -e " + s + "/" + n +
                                    ".data ] && echo 'transaction:{\"by\":\"" + n + "\"}'\n[ -e " + s + "/" + n +
                                    ".fail ] && exit 2\nexit 0\n");
      ::chmod((folder_ / (n + "/linux")).c_str(), 0755);
    }
    // Signed only after the manifest and the five programs are in place. The switches flipped
    // later live in scratch_, outside the signed folder, so changing a program's behaviour leaves
    // the signed content as it was.
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
    // The CA is registered in the fake's certificate library, and only tenant1 and tenant2 are
    // seeded as organizations here; the test of an unknown scope relies on "nosuch" not being
    // among them.
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}},
                   {"orgs", {{{"name", "tenant1"}}, {{"name", "tenant2"}}}}});
  }

  RunResult Create(const std::string& name) {
    return RunConnected({"create", "instance"}, {"--name", name, "--encryption-key", kKey});
  }
  RunResult Publish(std::vector<std::string> extra) {
    return RunConnected({"publish", "instance"}, std::move(extra));
  }
  RunResult Invoke(const std::string& operation, std::vector<std::string> extra) {
    return RunConnected({"invoke", operation, "instance"}, std::move(extra));
  }
  // The same command as Publish, for instance a1 only, but as a plain argument vector: a test that
  // must kill the tool midway starts it as a background process instead of waiting for its result.
  std::vector<std::string> PublishArgv(const std::string& scope) {
    std::vector<std::string> argv = {testsupport::Bin("plr-ext"), "publish", "instance"};
    for (const auto& a : Connection()) argv.push_back(a);
    for (const auto& a : {"--name", "a1", "--encryption-key", kKey, "--scope"}) argv.push_back(a);
    argv.push_back(scope);
    return argv;
  }

  // Gives the entity part of the first record with that name, or a null value if there is none.
  // Reading a field such as status from that null temporary gives null again, so a comparison with
  // "READY" fails as a normal expectation.
  json Instance(const std::string& name = "a1") {
    for (const auto& e : Of(kInstanceType)) {
      if (e["entity"]["name"] == name) return e["entity"];
    }
    return json();
  }
  // "<log id>=<status>" of the instance's transaction logs, in the fake's order.
  std::vector<std::string> Logs() {
    std::vector<std::string> out;
    // Logs are not filtered by instance, so the result speaks for one instance only while a test
    // creates just one. A missing field shows as an empty part, for example "=error".
    for (const auto& e : Of(kSagaType)) {
      out.push_back(e["entity"].value("addonTransactionLogId", "") + "=" + e["entity"].value("status", ""));
    }
    return out;
  }
  // Counts starts, not successes: each start appends one line, so a killed run followed by a
  // finished one gives 2.
  int Runs(const std::string& program) {
    return static_cast<int>(Lines(testsupport::ReadFile(scratch_ / (program + ".runs"))).size());
  }
  // The .json and .pid files are overwritten at each start, so this shows the program's latest
  // run; only .runs accumulates.
  std::string Scratch(const std::string& name) { return testsupport::ReadFile(scratch_ / name); }
  // The text matters only for ".slow", where it is the number of seconds to sleep. For ".fail" and
  // ".data" the file's existence is enough.
  void Mark(const std::string& name, const std::string& text = "1") { testsupport::WriteFile(scratch_ / name, text); }
  void Unmark(const std::string& name) { std::remove((scratch_ / name).c_str()); }

  testsupport::TempDir scratch_;
};

class PublishWithoutOperationsTest : public PublishInvokeTest {
 protected:
  PublishWithoutOperationsTest() : PublishInvokeTest(false) {}
};

TEST_F(PublishInvokeTest, PublishSetsTheScopeBetweenTheScopeProgramsAndLeavesNoLog) {
  ASSERT_EQ(Create("a1").exit_code, 0);
  const json before = Instance()["scope"];

  RunResult both = Publish({"--name", "a1", "--encryption-key", kKey, "--scope", "tenant1", "--scope-all"});
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_TRUE(Said(both.err, "Both tenant list and all tenants flag are specified.")) << both.err;

  // An unknown organization has to be refused before anything starts: scope and status stay as
  // they were and prescope has not run. The count of 1 expected after the good publish depends on
  // this.
  RunResult unknown = Publish({"--name", "a1", "--encryption-key", kKey, "--scope", "nosuch"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(Said(unknown.err, "Organization 'nosuch' not found")) << unknown.err;
  EXPECT_EQ(Instance()["scope"], before);
  EXPECT_EQ(Instance()["status"], "READY");
  EXPECT_EQ(Runs("prescope"), 0);

  // Publishing to an instance that does not exist is reported but ends with 0, unlike invoke,
  // which ends with 1 in the same case.
  RunResult missing = Publish({"--name", "zz", "--encryption-key", kKey, "--scope", "tenant1"});
  EXPECT_EQ(missing.exit_code, 0) << missing.err;
  EXPECT_NE((missing.out + missing.err).find("Instance 'zz' does not exist for solution acme.db-1.0.0"),
            std::string::npos)
      << missing.out << missing.err;

  RunResult r = Publish({"--name", "a1", "--encryption-key", kKey, "--scope", "tenant1,tenant2"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json instance = Instance();
  EXPECT_EQ(instance["scope"], (json{{"providerScoped", true}, {"tenantScoped", true},
                                     {"tenants", {"tenant1", "tenant2"}}, {"allTenants", false}}));
  EXPECT_EQ(instance["status"], "READY");
  // The newest summary is the last in the list. Its status uses the instance's words, such as
  // READY, while request records use words such as "success".
  EXPECT_EQ(instance["requests"].back()["operation"], "PUBLISH");
  EXPECT_EQ(instance["requests"].back()["status"], "READY");
  EXPECT_EQ(Runs("prescope"), 1);
  EXPECT_EQ(Runs("postscope"), 1);
  const json pre = json::parse(Scratch("prescope.json"));
  EXPECT_EQ(pre["event"], "PreScope");
  EXPECT_EQ(pre["operation"], "PUBLISH");
  EXPECT_EQ(pre["scope"]["tenants"], json({"tenant1", "tenant2"}));
  EXPECT_TRUE(Logs().empty());

  // Without a key Pellory is asked to run it.
  RunResult remote = Publish({"--name", "a1", "--scope-all"});
  ASSERT_EQ(remote.exit_code, 0) << remote.err;
  // Exactly one invocation also shows that the keyed publishes above did not go through Pellory.
  json invocations = State()["invocations"];
  ASSERT_EQ(invocations.size(), 1u) << invocations;
  EXPECT_NE(invocations[0]["behavior"].get<std::string>().find("invoke"), std::string::npos);
  const json& args = invocations[0]["arguments"];
  EXPECT_EQ(args["operation"], "publish instance");
  EXPECT_EQ(args["name"], "a1");
  // The scope flag that was not given is still sent, as an empty string, and scope-all is a JSON
  // boolean, not text.
  EXPECT_EQ(args["scope"], "");
  EXPECT_EQ(args["scope-all"], true);
}

TEST_F(PublishInvokeTest, AKilledPublishIsCancelledAndTheNextOneResumesAtTheStepItWasIn) {
  ASSERT_EQ(Create("a1").exit_code, 0);
  Mark("postscope.slow", "300");
  {
    testsupport::Background run(PublishArgv("tenant1"),
                                {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()});
    // The script writes its pid before it sleeps, so a non-empty file means prescope is done and
    // postscope is under way. Killing earlier could hit another step and break the run counts
    // below.
    ASSERT_TRUE(testsupport::Eventually([&] { return !Scratch("postscope.pid").empty(); }, std::chrono::seconds(60)))
        << run.Err();
    // SIGKILL leaves the tool no chance to clean up, which is why the instance still says
    // IN_PROGRESS afterwards and cancel has to turn it into FAILED.
    EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
  }
  Unmark("postscope.slow");
  EXPECT_EQ(Instance()["status"], "IN_PROGRESS");
  RunResult cancel = RunConnected({"cancel", "instance"}, {"--name", "a1", "--encryption-key", kKey});
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  EXPECT_EQ(Instance()["status"], "FAILED");
  EXPECT_EQ(Instance()["requests"].back()["status"], "FAILED");

  RunResult again = Publish({"--name", "a1", "--encryption-key", kKey, "--scope", "tenant1"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  // A resumed publish skips the finished step: prescope stays at 1, and postscope reaches 2, the
  // killed run plus this one. A restart from the beginning would give prescope 2.
  EXPECT_EQ(Runs("prescope"), 1);
  EXPECT_EQ(Runs("postscope"), 2);
  EXPECT_EQ(Instance()["status"], "READY");
  EXPECT_EQ(Instance()["requests"].back()["status"], "READY");
  EXPECT_TRUE(Logs().empty());
}

TEST_F(PublishInvokeTest, AFailedCreateRefusesPublishAndInvokeAndKeepsItsLogsForTheNextCreate) {
  Mark("precreate.fail");
  RunResult failed = Create("f1");
  ASSERT_EQ(failed.exit_code, 1);
  // Checked to be non-empty, since the later comparison would otherwise pass with nothing kept.
  const std::vector<std::string> logs = Logs();
  ASSERT_FALSE(logs.empty());

  RunResult publish = Publish({"--name", "f1", "--encryption-key", kKey, "--scope", "tenant1"});
  EXPECT_EQ(publish.exit_code, 1);
  EXPECT_TRUE(Said(publish.err, "instance 'f1' has a failed operation 'CREATE'")) << publish.err;
  RunResult invoke = Invoke("restore", {"--name", "f1", "--encryption-key", kKey});
  EXPECT_EQ(invoke.exit_code, 1);
  EXPECT_TRUE(Said(invoke.err, "instance 'f1' has a failed operation 'CREATE'")) << invoke.err;
  EXPECT_EQ(Logs(), logs);
  EXPECT_EQ(Runs("prescope"), 0);
  EXPECT_EQ(Runs("restore"), 0);
  EXPECT_EQ(Instance("f1")["status"], "FAILED");

  Unmark("precreate.fail");
  RunResult resumed = Create("f1");
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_EQ(Runs("precreate"), 2);
  EXPECT_EQ(Instance("f1")["status"], "READY");
  EXPECT_TRUE(Logs().empty());
}

TEST_F(PublishInvokeTest, InvokeRunsTheOperationsProgramWithItsInputsAndLeavesTheInstanceAsItWas) {
  // No connection flags are given, so the operation names in the help have to come without asking
  // Pellory.
  RunResult help = Run({"invoke", "--help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  const std::size_t backup = help.out.find("backup"), restore = help.out.find("restore");
  ASSERT_NE(backup, std::string::npos) << help.out;
  ASSERT_NE(restore, std::string::npos) << help.out;
  EXPECT_LT(backup, restore);

  ASSERT_EQ(Create("a1").exit_code, 0);
  const json before = Instance();

  RunResult flagless = Invoke("backup", {"--name", "a1", "--encryption-key", kKey});
  EXPECT_EQ(flagless.exit_code, 1);
  EXPECT_TRUE(Said(flagless.err, "Flag input-target is required.")) << flagless.err;

  RunResult missing = Invoke("backup", {"--name", "zz", "--encryption-key", kKey, "--input-target", "/x"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(Said(missing.err, "solution instance 'zz' does not exist")) << missing.err;
  // The same missing instance gives another text on the remote path, and this refused call must
  // leave no invocation, or the count of 1 further down would be off.
  RunResult missing_remote = Invoke("backup", {"--name", "zz", "--input-target", "/x"});
  EXPECT_EQ(missing_remote.exit_code, 1);
  EXPECT_TRUE(Said(missing_remote.err, "instance 'zz' not found")) << missing_remote.err;

  // An input marked for deletion has a flag, but its value goes nowhere.
  RunResult r = Invoke("backup",
                       {"--name", "a1", "--encryption-key", kKey, "--input-target", "/x", "--input-old", "gone"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json doc = json::parse(Scratch("backup.json"));
  EXPECT_EQ(doc["event"], "OnOperation");
  // The program sees the operation's name in capitals, while the request record below keeps it as
  // the manifest writes it.
  EXPECT_EQ(doc["operation"], "BACKUP");
  EXPECT_EQ(doc["properties"]["Target"], "/x");
  EXPECT_FALSE(doc["properties"].contains("Old")) << doc["properties"];
  const json after = Instance();
  EXPECT_EQ(after["status"], before["status"]);
  EXPECT_EQ(after["requests"], before["requests"]);
  // Guards the loop: without it, a missing backup request would skip every check inside and the
  // test would still pass.
  bool recorded = false;
  for (const auto& req : Of(kRequestType)) {
    if (req["entity"]["operation"] != "backup") continue;
    recorded = true;
    EXPECT_EQ(req["entity"]["inputs"], (json{{"Target", "/x"}}));
    EXPECT_EQ(req["entity"]["status"], "success");
  }
  EXPECT_TRUE(recorded);
  EXPECT_TRUE(Logs().empty());

  // Without a key Pellory is asked to run it, with the typed inputs.
  RunResult remote = Invoke("backup", {"--name", "a1", "--input-target", "/y", "--input-old", "gone"});
  ASSERT_EQ(remote.exit_code, 0) << remote.err;
  json invocations = State()["invocations"];
  ASSERT_EQ(invocations.size(), 1u) << invocations;
  const json& args = invocations[0]["arguments"];
  EXPECT_EQ(args["operation"], "invoke backup instance");
  EXPECT_EQ(args["name"], "a1");
  EXPECT_EQ(args["input-Target"], "/y");
  EXPECT_FALSE(args.contains("scope"));
  EXPECT_FALSE(args.contains("input-Old"));
}

TEST_F(PublishInvokeTest, AFailedOperationLeavesItsLogAndTheNextRunResumesItAndRemovesEveryLog) {
  ASSERT_EQ(Create("a1").exit_code, 0);
  Mark("backup.fail");
  RunResult failed = Invoke("backup", {"--name", "a1", "--encryption-key", kKey, "--input-target", "/x"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(Logs(), (std::vector<std::string>{"/invoke/operation/backup=error"}));
  EXPECT_EQ(Instance()["status"], "READY");
  // The one summary is the create's. A failed operation adds none and leaves the instance READY,
  // so the next invoke is not refused the way it is after a failed create.
  EXPECT_EQ(Instance()["requests"].size(), 1u);

  Unmark("backup.fail");
  RunResult again = Invoke("backup", {"--name", "a1", "--encryption-key", kKey, "--input-target", "/x"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(Runs("backup"), 2);
  EXPECT_TRUE(Logs().empty());
}

// A failed backup's step, with the data its program wrote, is backup's alone: a restore neither
// sees nor removes it, and the next backup resumes it. So is a step written before steps carried
// the operation's name, which belongs to the operation of the newest request for one.
TEST_F(PublishInvokeTest, EachOperationResumesOnlyItsOwnStep) {
  ASSERT_EQ(Create("a1").exit_code, 0);
  const std::vector<std::string> backup = {"--name", "a1", "--encryption-key", kKey, "--input-target", "/x"};
  const std::vector<std::string> restore = {"--name", "a1", "--encryption-key", kKey};
  // Both switches together give a step that failed yet holds data: the program prints its
  // transaction line and then exits with 2.
  Mark("backup.data");
  Mark("backup.fail");
  ASSERT_EQ(Invoke("backup", backup).exit_code, 1);
  ASSERT_EQ(Logs(), (std::vector<std::string>{"/invoke/operation/backup=error"}));
  // Kept as a template, because the record is gone once backup succeeds and the last part of the
  // test puts an altered copy back.
  const json failed_step = Of(kSagaType).at(0);
  EXPECT_EQ(failed_step["entity"]["data"]["by"], "backup");

  RunResult restored = Invoke("restore", restore);
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  EXPECT_EQ(json::parse(Scratch("restore.json"))["transaction"], json::object());
  EXPECT_EQ(Logs(), (std::vector<std::string>{"/invoke/operation/backup=error"}));

  Unmark("backup.fail");
  Unmark("backup.data");
  RunResult resumed = Invoke("backup", backup);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_EQ(json::parse(Scratch("backup.json"))["transaction"], (json{{"by", "backup"}}));
  EXPECT_TRUE(Logs().empty());

  // The unnamed step of an earlier tool, left by the backup just run (the newest operation request).
  json unnamed = failed_step;
  // Dropping "/backup" from the id makes the step unnamed; the error status comes along from the
  // copy. The changed data, "old backup", tells this step apart from the one resumed earlier.
  unnamed["entity"]["addonTransactionLogId"] = "/invoke/operation";
  unnamed["entity"]["data"] = {{"by", "old backup"}};
  Reseed(unnamed);
  restored = Invoke("restore", restore);
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  EXPECT_EQ(json::parse(Scratch("restore.json"))["transaction"], json::object());
  EXPECT_EQ(Logs(), (std::vector<std::string>{"/invoke/operation=error"}));
  // Backup still gets this step although a restore has run in between.
  resumed = Invoke("backup", backup);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_EQ(json::parse(Scratch("backup.json"))["transaction"], (json{{"by", "old backup"}}));
  EXPECT_TRUE(Logs().empty());
  // Three backups: the failed one, its resumption and the one that took the unnamed step. The two
  // restores ran beside them without touching either step.
  EXPECT_EQ(Runs("backup"), 3);
  EXPECT_EQ(Runs("restore"), 2);
}

TEST_F(PublishWithoutOperationsTest, InvokeIsAnUnknownCommand) {
  RunResult r = Run({"invoke", "backup", "instance"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Said(r.err, "unknown command \"invoke\" for \"plr-ext\"")) << r.err;
}

}  // namespace
}  // namespace yub::addon
