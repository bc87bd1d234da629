// The real plr-ext's rollback instance against the pellory-fake program: upgrades of a1 to the
// fixture's 1.1.0 that fail in their PostUpgrade program, then rolled back from a folder.
#include <algorithm>
#include <csignal>

#include "addon-tool/e2e/upgrade_stand.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

// Tests here start from one broken state: FailedUpgrade creates a1, lets the upgrade to 1.1.0 fail
// and then clears the cause. A rollback is run from a chosen folder, and ExpectRolledBack reads
// the stored instance back. Runs() gives the number of starts of an upgrade program, which tells a
// repeated step from a skipped one.
class RollbackTest : public UpgradeTest {
 protected:
  // a1 made from 1.0.0 and an upgrade to 1.1.0 that failed in PostUpgrade after PreUpgrade staged.
  void FailedUpgrade() {
    ASSERT_EQ(Create().exit_code, 0);
    // The flag is up only while the upgrade runs; left up, it would still be there when the
    // rollback calls the same programs.
    Flag("fail");
    ASSERT_EQ(Upgrade().exit_code, 1);
    Unflag("fail");
  }
  // The extra list replaces the default one whole, so a caller that changes the name has to repeat
  // the encryption key, and a list without the key runs the command without one.
  RunResult Rollback(const solution::fixture::SignedFolder& folder,
                     std::vector<std::string> extra = {"--name", "a1", "--encryption-key", kKey}) {
    return RunIn(folder, {"rollback", "instance"}, std::move(extra));
  }
  // a1 READY on 1.0.0 with its own properties, the upgrade's traces gone.
  void ExpectRolledBack() {
    // Kept in a local because instance and properties below are references into it.
    json record = InstanceRecord();
    const json& instance = record["entity"];
    EXPECT_EQ(record["name"], "acme.db-1.0.0-a1");
    EXPECT_EQ(instance["prototype"], AddonId("1.0.0"));
    EXPECT_EQ(instance["addonInstanceSolutionVersion"], "1.0.0");
    EXPECT_EQ(instance["status"], "READY");
    EXPECT_EQ(instance["requests"].back()["operation"], "ROLLBACK");
    EXPECT_EQ(instance["requests"].back()["status"], "READY");
    const json& properties = instance["properties"];
    EXPECT_FALSE(properties.contains("stage")) << properties;
    EXPECT_FALSE(properties.contains("NewSecret")) << properties;
    EXPECT_FALSE(properties.contains(kState)) << properties;
    EXPECT_EQ(properties["Mode"], "a");
    EXPECT_TRUE(Of(kSagaType).empty());
  }
};

TEST_F(RollbackTest, UndoesTheFailedUpgradeNewestStepFirst) {
  FailedUpgrade();
  RunResult r = Rollback(next_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Successfully rolled back instance"), std::string::npos) << r.out << r.err;
  ExpectRolledBack();
  // One start in the failed upgrade plus one in the rollback gives 2, here and for PostUpgrade.
  EXPECT_EQ(Runs("preup"), 2);
  EXPECT_EQ(Runs("postup"), 2);
  EXPECT_EQ(json::parse(Scratch("preup.json"))["operation"], "ROLLBACK");
  EXPECT_EQ(json::parse(Scratch("postup.json"))["operation"], "ROLLBACK");
}

TEST_F(RollbackTest, RefusalsAndWarnings) {
  FailedUpgrade();
  // An unknown name is a warning, not an error: the exit code stays 0.
  RunResult unknown = Rollback(next_, {"--name", "zz", "--encryption-key", kKey});
  EXPECT_EQ(unknown.exit_code, 0) << unknown.err;
  EXPECT_NE((unknown.out + unknown.err).find("Instance 'zz' does not exist for solution acme.db-1.1.0"),
            std::string::npos)
      << unknown.out << unknown.err;

  // Not the version the upgrade was heading for.
  RunResult other = Rollback(folder_);
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_NE((other.out + other.err).find("Instance 'a1' cannot be rolled back"), std::string::npos)
      << other.out << other.err;
  EXPECT_EQ(Instance()["status"], "FAILED");
  // Still the single start from the failed upgrade, so the refused rollback did not get as far as
  // PreUpgrade.
  EXPECT_EQ(Runs("preup"), 1);

  // Completed, the upgrade has nothing left to undo.
  ASSERT_EQ(Upgrade().exit_code, 0);
  RunResult ready = Rollback(next_);
  EXPECT_EQ(ready.exit_code, 1);
  EXPECT_TRUE(Said(ready.err, "instance 'a1' must be in failed state to rollback")) << ready.err;
  EXPECT_EQ(Instance()["addonInstanceSolutionVersion"], "1.1.0");
}

TEST_F(RollbackTest, AfterACrashAndACancelTheRollbackContinues) {
  FailedUpgrade();
  Flag("slow", "300");
  {
    testsupport::Background run(Argv({"rollback", "instance"}, {"--name", "a1", "--encryption-key", kKey}),
                                {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = next_.path()});
    // The failed upgrade accounts for the first PostUpgrade start, so a count of 2 means the
    // rollback has reached its own and is killed in the middle of it.
    ASSERT_TRUE(testsupport::Eventually([&] { return Runs("postup") == 2; }, std::chrono::seconds(60))) << run.Err();
    // A killed process is reported the way a shell does it: 128 + 9 = 137.
    EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
  }
  Unflag("slow");
  RunResult cancel = RunIn(next_, {"cancel", "instance"}, {"--name", "a1", "--encryption-key", kKey});
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;

  RunResult r = Rollback(next_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Three starts: the failed upgrade, the killed rollback and the continued one. The step that was
  // cut short is run again.
  EXPECT_EQ(Runs("postup"), 3);
  EXPECT_EQ(Runs("preup"), 2);  // once upgrading, once undoing
  ExpectRolledBack();
}

TEST_F(RollbackTest, ARollbackKilledBeforeItsFirstSaveIsTimedOutAndTheNextRunHasItsOwnRequest) {
  FailedUpgrade();
  KilledAtItsFirstSave({"rollback", "instance"});
  // The killed run leaves its request behind as running; the next rollback has to settle it.
  EXPECT_EQ(RequestStatuses()["running"], 1);

  RunResult r = Rollback(next_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectRolledBack();
  std::vector<std::string> errors;
  std::map<std::string, int> statuses = RequestStatuses(&errors);
  EXPECT_EQ(statuses["running"], 0);
  EXPECT_EQ(statuses["success"], 2);  // the create and this rollback
  ASSERT_EQ(errors.size(), 2u);       // the failed upgrade and the dead rollback
  // The failed upgrade has an error of its own, so exactly one of the two entries is the timeout.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "operation timed out"), 1) << errors[0];
}

TEST_F(RollbackTest, WithoutAKeyPelloryIsAskedToRunTheRollback) {
  FailedUpgrade();
  SetVersion("10.4.0.0");
  RunResult old = Rollback(next_, {"--name", "a1"});
  EXPECT_EQ(old.exit_code, 1);
  EXPECT_TRUE(Said(old.err, "encryption key is required to create solution instance on Pellory 10.4.0.0")) << old.err;
  EXPECT_TRUE(State()["invocations"].empty());

  SetVersion("10.6.0.0");
  const json args = Invocation({"rollback", "instance"}, {"--name", "a1"})["arguments"];
  EXPECT_EQ(args["operation"], "rollback instance upgrade");
  EXPECT_EQ(args["upgrade-to-version"], "1.1.0");
  EXPECT_EQ(args["name"], "a1");
  for (const auto& [key, value] : args.items()) EXPECT_FALSE(key.starts_with("input-")) << key;
  // The run without a key hands the work over and does not itself change the instance.
  EXPECT_EQ(Instance()["status"], "FAILED");
}

}  // namespace
}  // namespace yub::addon
