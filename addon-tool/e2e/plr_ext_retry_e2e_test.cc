// The real plr-ext's retry instance against the pellory-fake program: in a signed solution folder
// acme/db 1.0.0 with a secure input DbPassword, a deletion input Reason and add-on triggers
// PreCreate "pre", PostCreate "post" (fails while a scratch file exists) and PreDelete "predel",
// each saving its standard input and noting its runs in a scratch folder; and the retry of a
// failed upgrade or rollback with the upgrade fixture's two versions.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"
#include "addon-tool/e2e/upgrade_stand.h"
#include "testing/temp_dir.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

// Passed in clear on the command line, then searched for in the whole state of the fake. It has to
// be a text that nothing else there could contain by chance.
constexpr char kPassword[] = "pa55-w0rd-in-clear";

constexpr const char* kRetryManifest = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
inputs:
  - name: DbPassword
    secure: true
  - name: Reason
    delete: true
triggers:
  - event: PreCreate
    action: pre
  - event: PostCreate
    action: post
  - event: PreDelete
    action: predel
)";

// Now in UTC with nine fraction digits, plus that many milliseconds.
std::string Now(int milliseconds) {
  // The offset orders seeded records: one of order 2 starts about a millisecond after one of order
  // 1, even when both are made within the same millisecond.
  const auto now = std::chrono::system_clock::now() + std::chrono::milliseconds(milliseconds);
  // Rounded down, so that the remainder is from zero to just under one second and fits the nine
  // fraction digits.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char fraction[16];
  // The zero padding keeps the digits in their places: 5 ms is ".005000000", where an unpadded
  // 5000000 would read as half a second.
  std::snprintf(fraction, sizeof fraction, ".%09lld",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count()));
  return std::string(text) + fraction + "Z";
}

// A request record of a1 after every other one, seeded.
template <class Base>
class WithSeededRequests : public Base {
 protected:
  // Copies the first request record there is, so an instance must have been created before. Orders
  // must differ within a test: the order makes the requestId, by which the stored record is found
  // again.
  json SeedRequest(const std::string& operation, const std::string& status, json inputs, int order) {
    json rec = this->Of(kRequestType).at(0);
    // Without its id the copy is a record of its own and does not stand for the one it was copied
    // from.
    rec.erase("id");
    json& e = rec["entity"];
    e["operation"] = operation;
    e["status"] = status;
    e["inputs"] = std::move(inputs);
    e["requestId"] = "seeded-" + std::to_string(order);
    // Taken after the earlier runs ended, so the seeded record is newer than theirs; a higher
    // order is newer still.
    e["startedOn"] = Now(order);
    // No live run owns a seeded record: its watchdog stopped long ago.
    e["watchdogTimer"] = "2020-01-01T00:00:00Z";
    this->Reseed(rec);
    // Hands back the record as stored, with its id, so that a test can change it and reseed it or
    // recognise it later.
    for (const auto& r : this->Of(kRequestType)) {
      if (r["entity"]["requestId"] == e["requestId"]) return r;
    }
    // ASSERT and FAIL need a void function, so the failure is only noted here and the caller gets
    // a null value.
    ADD_FAILURE() << "seeded request not found";
    return json();
  }
};

class RetryInstanceTest : public WithSeededRequests<PlrExtFakeTest> {
 protected:
  RetryInstanceTest() {
    const std::string s = scratch_.path();
    folder_.Put("manifest.yaml", kRetryManifest);
    // The input file is overwritten and the runs file appended to: the first holds the last run's
    // input, the second one line per run.
    folder_.Put("pre/linux", "#!/bin/sh\ncat > " + s + "/pre.json\necho run >> " + s + "/pre.runs\n");
    // The input and the run are noted before the check for the fail file, so failed runs count
    // too. Without that file the test before && is false, and the closing exit 0 makes the program
    // succeed.
    folder_.Put("post/linux", "#!/bin/sh\ncat > " + s + "/post.json\necho run >> " + s + "/post.runs\n[ -e " + s +
                                  "/fail ] && { echo 'not yet' >&2; exit 1; }\nexit 0\n");
    folder_.Put("predel/linux", "#!/bin/sh\ncat > " + s + "/predel.json\necho run >> " + s + "/predel.runs\n");
    for (const char* program : {"pre/linux", "post/linux", "predel/linux"})
      ::chmod((folder_ / program).c_str(), 0755);
    // Comes after the manifest and all programs are in place, as the signature has to match the
    // folder's final content.
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}},
                   {"orgs", {{{"name", "tenant1"}}, {{"name", "tenant2"}}}}});
  }

  // The fail file lives only as long as this run, so a retry that follows finds PostCreate
  // succeeding. Removing it when it was not made does no harm.
  RunResult Create(bool fail) {
    if (fail) testsupport::WriteFile(scratch_ / "fail", "");
    RunResult r = RunConnected({"create", "instance"}, {"--name", "a1", "--encryption-key", kKey,
                                                        "--input-dbpassword", kPassword, "--scope", "tenant1"});
    std::remove((scratch_ / "fail").c_str());
    return r;
  }
  // The words go after "retry instance": {"upgrade"} runs "retry instance upgrade", an empty list
  // asks for the last failed operation whatever its kind.
  RunResult Retry(std::vector<std::string> words, std::vector<std::string> extra) {
    words.insert(words.begin(), {"retry", "instance"});
    return RunConnected(std::move(words), std::move(extra));
  }
  RunResult Retry(std::vector<std::string> words = {}) {
    return Retry(std::move(words), {"--name", "a1", "--encryption-key", kKey});
  }
  // A program that was not started has no runs file and counts as 0.
  int Runs(const std::string& program) {
    return static_cast<int>(Lines(testsupport::ReadFile(scratch_ / (program + ".runs"))).size());
  }
  // For tests with one instance; at(0) throws when there is none.
  json Instance() { return Of(kInstanceType).at(0)["entity"]; }
  testsupport::TempDir scratch_;
};

TEST_F(RetryInstanceTest, ResumesAFailedCreateWithItsRecordedInputs) {
  RunResult failed = Create(true);
  ASSERT_EQ(failed.exit_code, 1);
  ASSERT_EQ(Instance()["status"], "FAILED");

  RunResult r = Retry();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // PreCreate had succeeded in the failed run and is not repeated; PostCreate ran once failing and
  // once in the retry.
  EXPECT_EQ(Runs("pre"), 1);
  EXPECT_EQ(Runs("post"), 2);
  json instance = Instance();
  EXPECT_EQ(instance["status"], "READY");
  // The retry was given no scope or password: both come from what the failed create left.
  EXPECT_EQ(instance["scope"]["tenants"], json::array({"tenant1"}));
  EXPECT_EQ(instance["requests"].back()["operation"], "CREATE");
  EXPECT_EQ(instance["requests"].back()["status"], "READY");
  auto requests = Of(kRequestType);
  ASSERT_EQ(requests.size(), 2u);
  // The retry adds a request record and leaves the failed one as it was: two creates, one of them
  // still in error.
  int failed_ones = 0;
  for (const auto& rec : requests) {
    const json& e = rec["entity"];
    EXPECT_EQ(e["operation"], "create");
    failed_ones += e["status"] == "error";
    // The deciphered text is JSON, so it is compared with the password in quotes.
    EXPECT_EQ(Decipher(kKey, e["inputs"]["DbPassword"].get<std::string>()), json(kPassword).dump());
  }
  EXPECT_EQ(failed_ones, 1);
  EXPECT_TRUE(Of(kSagaType).empty());
  EXPECT_EQ(State().dump().find(kPassword), std::string::npos);

  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // The newest request is now a success, and no upgrade or rollback was ever tried, so there is
  // nothing to retry.
  const Case cases[] = {
      {{}, "cannot retry last failed operation"},
      {{"upgrade"}, "cannot retry operation 'upgrade'"},
      {{"rollback"}, "cannot retry operation 'rollback'"},
  };
  for (const Case& c : cases) {
    RunResult refused = Retry(c.words);
    EXPECT_EQ(refused.exit_code, 1) << c.message;
    EXPECT_TRUE(Said(refused.err, c.message)) << c.message << "\n" << refused.err;
  }
  // A failed publish is found as the newest failure but refused for its kind. The checks after it
  // show that no refusal ran a program or touched the status.
  SeedRequest("publish", "error", json::object(), 1);
  RunResult publish = Retry();
  EXPECT_EQ(publish.exit_code, 1);
  EXPECT_TRUE(Said(publish.err, "cannot retry operation 'publish'")) << publish.err;
  EXPECT_EQ(Runs("post"), 2);
  EXPECT_EQ(Instance()["status"], "READY");
}

TEST_F(RetryInstanceTest, FindsTheNewestFailurePastRunningRecordsButNotPastASuccess) {
  ASSERT_EQ(Create(false).exit_code, 0);
  json deletion = SeedRequest("delete", "error", {{"Gone", 1}}, 1);
  json later = SeedRequest("publish", "success", json::object(), 2);
  const json before = State()["entities"];

  // The publish that succeeded is newer than the failed delete and hides it.
  RunResult hidden = Retry();
  EXPECT_EQ(hidden.exit_code, 1);
  EXPECT_TRUE(Said(hidden.err, "cannot retry last failed operation")) << hidden.err;

  // Running records are passed over; the delete's recorded input is not declared any more.
  later["entity"]["status"] = "running";
  // The record still carries its id, so this changes the stored one and adds no other.
  Reseed(later);
  RunResult undeclared = Retry();
  EXPECT_EQ(undeclared.exit_code, 1);
  EXPECT_TRUE(Said(undeclared.err, "input Gone does not exist")) << undeclared.err;
  json after = State()["entities"];
  // The refusal comes before the retry leaves a request record of its own or starts PreDelete.
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(Instance()["status"], "READY");
  EXPECT_EQ(Runs("predel"), 0);

  // Reason is declared as a deletion input, so the same failed delete can now be retried, and its
  // recorded value reaches PreDelete.
  deletion["entity"]["inputs"] = {{"Reason", "r"}};
  Reseed(deletion);
  RunResult r = Retry();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Successfully deleted instance"), std::string::npos);
  EXPECT_EQ(json::parse(testsupport::ReadFile(scratch_ / "predel.json"))["properties"]["Reason"], "r");
  EXPECT_TRUE(Of(kInstanceType).empty());
  // The request records, seeded ones included, go with the instance.
  EXPECT_TRUE(Of(kRequestType).empty());
}

TEST_F(RetryInstanceTest, WithoutAKeyPelloryIsAskedToRunTheRetry) {
  ASSERT_EQ(Create(true).exit_code, 1);
  SetVersion("10.4.0.0");
  RunResult old = Retry({}, {"--name", "a1"});
  EXPECT_EQ(old.exit_code, 1);
  // The message names the operation being retried, create, and not the retry.
  EXPECT_TRUE(Said(old.err, "encryption key is required to create solution instance on Pellory 10.4.0.0")) << old.err;

  SetVersion("10.6.0.0");
  RunResult none = Retry({"rollback"}, {"--name", "a1"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(Said(none.err, "cannot retry operation 'rollback'")) << none.err;
  // What can be retried is checked before the handover: a refused retry sends no invocation.
  EXPECT_TRUE(State()["invocations"].empty());

  RunResult r = Retry({}, {"--name", "a1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json invocations = State()["invocations"];
  ASSERT_EQ(invocations.size(), 1u) << invocations;
  EXPECT_NE(invocations[0]["behavior"].get<std::string>().find("invoke"), std::string::npos);
  EXPECT_EQ(invocations[0]["entityId"], Of(kInstanceType).at(0)["id"]);
  const json& args = invocations[0]["arguments"];
  EXPECT_EQ(args["operation"], "retry instance");
  EXPECT_EQ(args["name"], "a1");
  EXPECT_EQ(args["upgrade-to-version"], "1.0.0");
  EXPECT_EQ(args["scope"], "tenant1");
  EXPECT_EQ(args["scope-all"], false);
  // Neither inputs nor key are passed on.
  EXPECT_EQ(args.dump().find("input-"), std::string::npos);
  EXPECT_EQ(args.dump().find(kKey), std::string::npos);
  // The one run is that of the failed create: after the handover the tool runs no trigger itself.
  EXPECT_EQ(Runs("post"), 1);
}

class RetryUpgradeTest : public WithSeededRequests<UpgradeTest> {
 protected:
  // Runs in the newer version's folder, whose definition both the upgrade and its rollback need.
  RunResult Retry(std::vector<std::string> words, std::vector<std::string> extra = {"--name", "a1", "--encryption-key",
                                                                                   kKey}) {
    words.insert(words.begin(), {"retry", "instance"});
    return RunIn(next_, std::move(words), std::move(extra));
  }
  void FailedUpgrade() {
    ASSERT_EQ(Create().exit_code, 0);
    Flag("fail");
    ASSERT_EQ(Upgrade().exit_code, 1);
    // Cleared so that the retry can succeed; a test that wants a failing rollback sets it again.
    Unflag("fail");
  }
};

TEST_F(RetryUpgradeTest, AFailedUpgradeIsRetriedPastANewerFailedDeleteAndARunningRecord) {
  FailedUpgrade();
  // Both seeded records are newer than the failed upgrade. Naming the operation makes the retry
  // look past the failed delete, which a plain retry would have taken.
  SeedRequest("delete", "error", json::object(), 1);
  json running = SeedRequest("publish", "running", json::object(), 2);

  RunResult r = Retry({"upgrade"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Runs("preup"), 1);
  EXPECT_EQ(Runs("postup"), 2);
  ExpectUpgraded();
  int upgrades = 0;
  for (const auto& rec : Of(kRequestType)) {
    const json& e = rec["entity"];
    if (rec["id"] == running["id"]) {
      // Its watchdog time is long past, so the run closes the abandoned record as timed out.
      EXPECT_EQ(e["status"], "error");
      EXPECT_EQ(e["error"], "operation timed out");
    }
    if (e["operation"] != "upgrade") continue;
    ++upgrades;
    EXPECT_EQ(Decipher(kKey, e["inputs"]["NewSecret"].get<std::string>()), "\"s3cr3t\"");
  }
  // The failed upgrade and its retry, each with the secret input enciphered under the same key.
  EXPECT_EQ(upgrades, 2);

  RunResult again = Retry({});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(Said(again.err, "cannot retry last failed operation")) << again.err;
}

TEST_F(RetryUpgradeTest, AFailedRollbackIsRetriedAndContinues) {
  FailedUpgrade();
  Flag("fail");
  RunResult rollback = RunIn(next_, {"rollback", "instance"}, {"--name", "a1", "--encryption-key", kKey});
  ASSERT_EQ(rollback.exit_code, 1) << rollback.out;
  Unflag("fail");
  EXPECT_EQ(Instance()["requests"].back()["operation"], "ROLLBACK");
  EXPECT_EQ(Instance()["requests"].back()["status"], "FAILED");

  RunResult r = Retry({"rollback"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json record = InstanceRecord();
  // The record's name contains the version, so the rollback has to rename it back from 1.1.0.
  EXPECT_EQ(record["name"], "acme.db-1.0.0-a1");
  EXPECT_EQ(record["entity"]["status"], "READY");
  EXPECT_EQ(record["entity"]["requests"].back()["operation"], "ROLLBACK");
  EXPECT_EQ(record["entity"]["requests"].back()["status"], "READY");
  EXPECT_FALSE(record["entity"]["properties"].contains("stage"));
  EXPECT_FALSE(record["entity"]["properties"].contains(kState));
  EXPECT_EQ(Runs("preup"), 2);  // once upgrading, once undoing
  EXPECT_TRUE(Of(kSagaType).empty());
}

TEST_F(RetryUpgradeTest, WithoutAKeyTheRetryOfAnUpgradeIsHandedToPellory) {
  FailedUpgrade();
  json invocation = Invocation({"retry", "instance", "upgrade"}, {"--name", "a1"});
  const json& args = invocation["arguments"];
  EXPECT_EQ(args["operation"], "retry instance upgrade");
  EXPECT_EQ(args["name"], "a1");
  // The target is the version of the folder the command runs in, not the instance's first one.
  EXPECT_EQ(args["upgrade-to-version"], "1.1.0");
  EXPECT_EQ(args.dump().find(kKey), std::string::npos);
  EXPECT_EQ(Runs("postup"), 1);
}

}  // namespace
}  // namespace yub::addon
