// The real plr-ext's upgrade instance against the pellory-fake program (the fixture's two
// versions of acme/db).
#include <csignal>

#include "addon-tool/e2e/upgrade_stand.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

// Three requests that must leave a1 at 1.0.0: an unknown name is reported but still ends with
// status 0, while an upgrade to the same version and one from an ineligible version end with
// status 1.
TEST_F(UpgradeTest, VersionChecksAndAnUnknownInstance) {
  ASSERT_EQ(Create().exit_code, 0);

  RunResult unknown = Upgrade({"--name", "zz", "--encryption-key", kKey});
  EXPECT_EQ(unknown.exit_code, 0) << unknown.err;
  EXPECT_NE((unknown.out + unknown.err).find("Instance 'zz' does not exist for solution acme.db-1.1.0"),
            std::string::npos)
      << unknown.out << unknown.err;

  // Run from folder_, so the version on offer is the 1.0.0 that a1 was created with.
  RunResult same = RunIn(folder_, {"upgrade", "instance"}, {"--name", "a1", "--encryption-key", kKey});
  EXPECT_EQ(same.exit_code, 1);
  EXPECT_TRUE(Said(same.err, "instance a1 cannot be upgrade to version 1.0.0 since its already at version 1.0.0"))
      << same.err;

  // Dropping the policies block removes upgradesFrom, so nothing in the new manifest admits 1.0.0
  // as a source.
  std::string unlisted = kTarget;
  unlisted.replace(unlisted.find("version: 1.1.0"), 14, "version: 1.2.0");
  unlisted.erase(unlisted.find("policies:"), std::string("policies:\n  upgradesFrom: 1.0.*\n").size());
  Write(next_, {{"manifest.yaml", unlisted}});
  RunResult refused = Upgrade();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(Said(refused.err, "add-on version 1.0.0 is not eligible for upgrade to 1.2.0")) << refused.err;
  // The refusal comes before any effect: no trigger ran, and the one entry in requests is the
  // create's.
  EXPECT_EQ(Runs("preup"), 0);
  EXPECT_EQ(Instance()["addonInstanceSolutionVersion"], "1.0.0");
  EXPECT_EQ(Instance()["requests"].size(), 1u);
}

TEST_F(UpgradeTest, EveryWriteIsStagedUntilTheCommit) {
  ASSERT_EQ(Create().exit_code, 0);
  RunResult r = Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Successfully upgraded instance"), std::string::npos) << r.out << r.err;
  ExpectUpgraded();
  const std::string secret = Instance()["properties"]["NewSecret"];
  ASSERT_TRUE(secret.starts_with("secure@")) << secret;
  // The first 7 characters are the "secure@" prefix. What they precede decrypts to JSON text,
  // which is why the expected value keeps its quotes.
  EXPECT_EQ(Decipher(kKey, secret.substr(7)), "\"s3cr3t\"");

  // The documents list the staged values over the instance's, never the state.
  json pre = json::parse(Scratch("preup.json"));
  json post = json::parse(Scratch("postup.json"));
  EXPECT_EQ(pre["event"], "PreUpgrade");
  EXPECT_EQ(pre["operation"], "UPGRADE");
  // preup set stage=1 earlier in this same upgrade, so postup's input must already show it.
  EXPECT_EQ(post["properties"]["stage"], 1) << post;
  EXPECT_EQ(post["properties"]["Mode"], "a") << post;
  // Searching the raw text for the prefix that kState begins with finds the state key at any depth
  // of the document.
  EXPECT_EQ(Scratch("preup.json").find("__plrext_"), std::string::npos);
  EXPECT_EQ(Scratch("postup.json").find("__plrext_"), std::string::npos);
}

// Pellory makes each write of the instance record in turn and its answer is lost: the repeated
// write meets the version its own first write made, which counts as done, and the upgrade
// completes.
TEST_F(UpgradeTest, ALostAnswerToAnyOfItsInstanceWritesIsTakenAsDone) {
  const std::string put = "/cloudapi/1\\.0\\.0/entities/urn:nebrix:entity:halvek:solutions_add_on_instance:.*";
  int round = 0;
  // Round n lets n matching writes through and loses the answer to the next, until a round finds
  // no write left to hit. With three writes, rounds 0, 1 and 2 hit, round 3 does not, and the loop
  // ends with round at 3. The limit of 40 keeps a fault that hits every time from looping forever.
  for (;; ++round) {
    ASSERT_LT(round, 40);
    ASSERT_EQ(Create().exit_code, 0) << round;
    const std::string name = "lost " + std::to_string(round);
    // Set after Create, so that the create's own writes of the record don't use up the count.
    Control("/_fake/fault", {{"method", "PUT"},
                             {"path", put},
                             {"serve", true},
                             {"dropConnection", true},
                             {"after", round},
                             {"times", 1},
                             {"name", name}});
    RunResult r = Upgrade();
    // The defaults turn a missing entry into zero hits, which is how the last round is recognised.
    // The name differs per round, so an earlier round's hit is not counted again.
    const bool hit = State()["faultCounts"].value(name, json::object()).value("hits", 0) == 1;
    // In the last round the fault is still waiting; left in place it could strike the delete
    // below.
    fake_.Control("DELETE", "/_fake/fault");
    ASSERT_EQ(r.exit_code, 0) << round << "\n" << r.out << r.err;
    ExpectUpgraded();
    // The next round's Create needs the name a1 free again.
    RunResult removed = RunIn(next_, {"delete", "instance"}, {"--name", "a1", "--encryption-key", kKey});
    ASSERT_EQ(removed.exit_code, 0) << round << "\n" << removed.out << removed.err;
    ASSERT_TRUE(Of(kInstanceType).empty()) << round;
    if (!hit) break;
  }
  // The upgrade writes the record several times; each one was met.
  EXPECT_GE(round, 3);
}

TEST_F(UpgradeTest, AFailedUpgradeKeepsTheInstanceAsItWasAndResumesAfterTheDoneSteps) {
  ASSERT_EQ(Create().exit_code, 0);
  const std::string source_id = AddonId("1.0.0");
  // With this file present postup writes to its standard error and still exits 0, so it is the
  // error output that fails the upgrade. By then preup is done.
  Flag("fail");
  RunResult failed = Upgrade();
  ASSERT_EQ(failed.exit_code, 1) << failed.out;
  json record = InstanceRecord();
  json instance = record["entity"];
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_EQ(instance["requests"].back()["operation"], "UPGRADE");
  EXPECT_EQ(instance["requests"].back()["status"], "FAILED");
  EXPECT_EQ(record["name"], "acme.db-1.0.0-a1");
  EXPECT_EQ(instance["prototype"], source_id);
  const json& properties = instance["properties"];
  // What the unfinished upgrade produced must be found only under kState, so the instance's own
  // properties still describe 1.0.0.
  EXPECT_FALSE(properties.contains("stage")) << properties;
  EXPECT_FALSE(properties.contains("NewSecret")) << properties;
  EXPECT_EQ(properties["Mode"], "a");
  ASSERT_TRUE(properties.contains(kState)) << properties;
  const json& state = properties[kState];
  EXPECT_EQ(state["sourcePrototype"], source_id);
  EXPECT_EQ(state["targetPrototype"], AddonId("1.1.0"));
  EXPECT_EQ(state["properties"]["stage"], 1) << state;
  // The staged secret is encrypted as well, not held in plain text until the commit.
  EXPECT_TRUE(state["properties"]["NewSecret"].get<std::string>().starts_with("secure@"));

  Unflag("fail");
  RunResult resumed = Upgrade();
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  // preup's single run is the failed attempt's, as its result was kept. postup ran once in each
  // attempt, which makes two.
  EXPECT_EQ(Runs("preup"), 1);
  EXPECT_EQ(Runs("postup"), 2);
  ExpectUpgraded();
}

TEST_F(UpgradeTest, AfterACrashAndACancelTheUpgradeResumes) {
  ASSERT_EQ(Create().exit_code, 0);
  // A sleep of 300 seconds outlasts the 60 second wait below, so the kill lands while postup is
  // still running.
  Flag("slow", "300");
  {
    testsupport::Background run(Argv({"upgrade", "instance"}, {"--name", "a1", "--encryption-key", kKey}),
                                {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = next_.path()});
    // postup writes its pid just before it sleeps, so a filled file means that preup has finished
    // and postup has begun.
    ASSERT_TRUE(testsupport::Eventually([&] { return !Scratch("postup.pid").empty(); }, std::chrono::seconds(60)))
        << run.Err();
    RunResult second = Upgrade({"--name", "a1", "--encryption-key", kKey});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_TRUE(Said(second.err, "instance has a running operation 'UPGRADE'")) << second.err;
    // SIGKILL leaves the program no chance to record a failure; the cancel below is what moves the
    // instance to FAILED.
    EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
  }
  // Must precede the resumed upgrade, whose postup would otherwise sleep for 300 seconds too.
  Unflag("slow");
  RunResult cancel = RunIn(next_, {"cancel", "instance"}, {"--name", "a1", "--encryption-key", kKey});
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  EXPECT_EQ(Instance()["status"], "FAILED");

  RunResult resumed = Upgrade({"--name", "a1", "--encryption-key", kKey});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_EQ(Runs("preup"), 1);
  EXPECT_EQ(Runs("postup"), 2);
  json instance = Instance();
  EXPECT_EQ(instance["status"], "READY");
  EXPECT_EQ(instance["properties"]["stage"], 1);
  EXPECT_FALSE(instance["properties"].contains(kState));
  EXPECT_TRUE(Of(kSagaType).empty());
}

// Killed after its request was made but before the instance was saved: nothing refuses the next
// upgrade, which must not carry on under the dead run's request.
TEST_F(UpgradeTest, AnUpgradeKilledBeforeItsFirstSaveIsTimedOutAndTheNextRunHasItsOwnRequest) {
  ASSERT_EQ(Create().exit_code, 0);
  KilledAtItsFirstSave({"upgrade", "instance"});
  // The running request is the killed upgrade's and the successful one the create's.
  EXPECT_EQ(RequestStatuses(), (std::map<std::string, int>{{"running", 1}, {"success", 1}}));

  RunResult r = Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectUpgraded();
  std::vector<std::string> errors;
  // The dead request ends as an error and the new upgrade adds its own success to the create's.
  // Had the run adopted the old request, there would be two successes and no error.
  EXPECT_EQ(RequestStatuses(&errors), (std::map<std::string, int>{{"error", 1}, {"success", 2}}));
  EXPECT_EQ(errors, std::vector<std::string>{"operation timed out"});
}

TEST_F(UpgradeTest, CreateUpgradesAnOlderInstanceOnlyWhenAsked) {
  ASSERT_EQ(Create().exit_code, 0);
  std::vector<std::string> flags = {"--name", "a1", "--encryption-key", kKey};
  RunResult exists = RunIn(next_, {"create", "instance"}, flags);
  EXPECT_EQ(exists.exit_code, 0) << exists.err;
  EXPECT_NE((exists.out + exists.err).find("Solution instance already exist"), std::string::npos)
      << exists.out << exists.err;
  EXPECT_EQ(Instance()["addonInstanceSolutionVersion"], "1.0.0");
  EXPECT_EQ(Runs("preup"), 0);

  // The same flags are used again, so this one alone makes the difference between leaving a1 as it
  // is and upgrading it.
  flags.push_back("--or-upgrade");
  RunResult upgraded = RunIn(next_, {"create", "instance"}, flags);
  ASSERT_EQ(upgraded.exit_code, 0) << upgraded.out << upgraded.err;
  EXPECT_NE((upgraded.out + upgraded.err).find("Successfully upgraded instance"), std::string::npos)
      << upgraded.out << upgraded.err;
  EXPECT_EQ(Runs("preup"), 1);
  ExpectUpgraded();
}

TEST_F(UpgradeTest, WithoutAKeyPelloryIsAskedToRunTheUpgrade) {
  ASSERT_EQ(Create().exit_code, 0);
  // Mode is b here while a1 was created with a, so the value checked below can only come from
  // these flags.
  std::vector<std::string> flags = {"--name", "a1", "--input-newsecret", "s3cr3t", "--input-mode", "b"};
  SetVersion("10.4.0.0");
  RunResult old = Upgrade(flags);
  EXPECT_EQ(old.exit_code, 1);
  EXPECT_TRUE(Said(old.err, "encryption key is required to create solution instance on Pellory 10.4.0.0")) << old.err;
  EXPECT_TRUE(State()["invocations"].empty());

  SetVersion("10.6.0.0");
  const json args = Invocation({"upgrade", "instance"}, flags)["arguments"];
  EXPECT_EQ(args["operation"], "upgrade instance");
  EXPECT_EQ(args["upgrade-to-version"], "1.1.0");
  EXPECT_EQ(args["name"], "a1");
  // The flag is typed in lower case, but the argument carries the input's name as the manifest
  // spells it.
  EXPECT_EQ(args["input-NewSecret"], "s3cr3t");
  EXPECT_EQ(args["input-Mode"], "b");
  EXPECT_EQ(Instance()["addonInstanceSolutionVersion"], "1.0.0");
  EXPECT_TRUE(Of(kRequestType).size() == 1u);  // the create's: nothing ran here
}

}  // namespace
}  // namespace yub::addon
