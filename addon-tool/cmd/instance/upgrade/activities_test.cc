// The upgrade's activity list and its steps, run through the engine against the fake's records
// with a stub element kind that notes every kind operation.
#include "addon-tool/cmd/instance/upgrade/activities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "addon-tool/cmd/instance/upgrade/rollback.h"
#include "addon-tool/cmd/instance/upgrade/upgrade_stand.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/elements/element/spec.h"

namespace yub::addon::cmd::instance::upgrade {
namespace {

namespace inst = yub::addon::instance;

// Globals, since the stub kind is created by the registry and the tests have no handle on it.
// Start clears both.
std::vector<std::string> trail;          // "<operation> <element>"
std::set<std::string> failing;           // "<operation> <element>" that fail

// Writes to the trail before it looks for a planned failure, so a failing operation is listed as
// well.
errors::Status Note(const char* operation, const elements::element::Context& ctx) {
  std::string what = std::string(operation) + " " + ctx.ElementName;
  trail.push_back(what);
  if (failing.contains(what)) return std::unexpected(errors::Newf("{} failed", what));
  return {};
}

// The kind "network-policy" with this record in place of its own.
struct StubSpec {
  errors::Status Create(elements::element::Context& c) { return Note("Create", c); }
  errors::Status Remove(elements::element::Context& c) { return Note("Remove", c); }
  errors::Status Clean(elements::element::Context& c) { return Note("Clean", c); }
  errors::Status Upgrade(elements::element::Context& c) { return Note("Upgrade", c); }
  errors::Status CommitUpgrade(elements::element::Context& c) { return Note("CommitUpgrade", c); }
  errors::Status RollbackUpgrade(elements::element::Context& c) { return Note("RollbackUpgrade", c); }
  static void Describe(utils::RecordBuilder<StubSpec>&) {}
};

// Elements keep the order of the names, which decides the order of the steps.
solution::Manifest WithElements(const std::string& version, std::vector<std::string> names) {
  solution::Manifest m = StandManifest(version);
  for (auto& n : names) m.Elements.push_back(solution::Element{.Name = n, .Type = "network-policy"});
  return m;
}

class UpgradeActivities : public ::testing::Test {
 protected:
  // The binding is global and made once for the suite. The kind keeps its friendly name, "Network
  // Policy", which the expected texts show.
  static void SetUpTestSuite() { elements::element::BindSpecType("network-policy", elements::element::NewSpecOf<StubSpec>); }

  void Start(solution::Manifest source, solution::Manifest target, std::vector<std::string> records) {
    trail.clear();
    failing.clear();
    // Copied before the parameter is moved into the stand; NewRun needs the target again for each
    // fresh context.
    target_ = target;
    // The contexts of an earlier start go before its stand: their request's watchdog reads from
    // the stand's fake until they end.
    up_.reset();
    ctx_.reset();
    stand_ = std::make_unique<UpgradeStand>(std::move(source), std::move(target));
    instance::Context& ctx = *stand_->ctx;
    // The records go into the stand's own context and are saved, because NewRun works on a fresh
    // context that sees only what is stored.
    for (const auto& r : records) ctx.Instance()->Elements.push_back({.Name = r, .Status = "READY"});
    ASSERT_TRUE(ctx.EntityInstance()->Update(*ctx.Instance()));
    NewRun();
  }
  // A new process: a fresh context over the stored records, the upgrade prepared as the
  // realization prepares it.
  void NewRun() {
    // The upgrade context refers to the operation context, so it has to go before that one is
    // replaced.
    up_.reset();
    ctx_ = stand_->NewBoundContext(target_);
    up_ = std::make_unique<Context>(*ctx_);
    ASSERT_TRUE(up_->AttachToInstance());
    ASSERT_TRUE(up_->LoadSourceSolution());
    ASSERT_TRUE(up_->SourceManifest);
    // Filled in only if attaching brought no values. On a resume past the commit the instance's
    // prototype is already the target's, and copying it again would lose the source.
    if (up_->SourcePrototype.empty()) {
      up_->SourcePrototype = ctx_->Instance()->Prototype;
      up_->TargetPrototype = stand_->target_id;
    }
    // Must come before a list is built, since the builders filter by the transaction's logs.
    ASSERT_TRUE(ctx_->LoadTransaction());
    ASSERT_TRUE(ctx_->CreateRequest("upgrade", 0));
  }
  std::vector<std::string> Ids(const ActivityList& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a->GetIdentifier());
    return out;
  }

  // The declaration order matters: destruction runs upwards, so the upgrade context goes first,
  // then the operation context, then the stand with its fake.
  solution::Manifest target_;
  std::unique_ptr<UpgradeStand> stand_;
  std::unique_ptr<instance::Context> ctx_;
  std::unique_ptr<Context> up_;
};

// x is in both versions, y only in the target and z only in the source, so one run covers an
// upgrade, a create and a removal.
TEST_F(UpgradeActivities, KeepAddDropThenResumeOnlyTheFailedCleanStep) {
  Start(WithElements("1.0.0", {"x", "z"}), WithElements("1.1.0", {"x", "y"}), {"x", "z"});
  ActivityList list = BuildUpgradeActivities(*up_);
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"/upgrade/element/x", "/upgrade/element/y", "/upgrade/commit",
                                                 "/upgrade/delete/element/z", "/upgrade/clean"}));
  std::vector<std::string> texts;
  for (const auto& a : list) texts.push_back(a->GetOperation());
  EXPECT_EQ(texts, (std::vector<std::string>{"Upgrading x (Network Policy)", "Realizing y (Network Policy)",
                                             "Updating instance metadata", "Deleting z (Network Policy)",
                                             "Performing post-upgrade cleanup"}));

  // Fails the very last step, so everything before it, the commit included, is logged as success.
  failing.insert("CommitUpgrade x");
  auto failed = list.Execute(*ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Plain(), "CommitUpgrade x failed");
  // The commit calls no kind and leaves no entry; it falls between "Create y" and "Remove z".
  EXPECT_EQ(trail, (std::vector<std::string>{"Upgrade x", "Create y", "Remove z", "CommitUpgrade x"}));
  // The commit ran: the record is the target's.
  nlohmann::json stored = *stand_->s.entities.Entity(stand_->instance_id);
  EXPECT_EQ(stored["name"], "acme.db-1.1.0-a1");
  EXPECT_EQ(stored["entity"]["prototype"], stand_->target_id);
  EXPECT_EQ(stored["entity"]["addonInstanceSolutionVersion"], "1.1.0");
  // Past its commit an upgrade is not rolled back.
  EXPECT_FALSE((RollbackContext{.Up = *up_}.CanRollBack()));

  failing.clear();
  trail.clear();
  // Hands the failure to the transaction before a new context loads it, as the end of a failed
  // command would.
  ASSERT_TRUE(ctx_->CommitTransaction(failed.error()));
  NewRun();
  ActivityList again = BuildUpgradeActivities(*up_);
  EXPECT_EQ(Ids(again), (std::vector<std::string>{"/upgrade/clean"}));
  ASSERT_TRUE(again.Execute(*ctx_));
  EXPECT_EQ(trail, (std::vector<std::string>{"CommitUpgrade x"}));
  std::vector<std::string> records;
  for (const auto& e : ctx_->Instance()->Elements) records.push_back(e.Name + "=" + e.Status);
  // The failed cleanup had left x in progress, and the repeat brings it back to ready. The record
  // of z went with its removal.
  EXPECT_EQ(records, (std::vector<std::string>{"x=READY", "y=READY"}));
}

// The added element sits between the two kept ones, so the trail shows both that it is passed over
// and that the rest are committed backwards.
TEST_F(UpgradeActivities, CleanCommitsKeptElementsInReverseOrder) {
  Start(WithElements("1.0.0", {"a", "b", "old"}), WithElements("1.1.0", {"a", "new", "b"}), {"a", "b", "old"});
  ASSERT_TRUE(BuildUpgradeActivities(*up_).Execute(*ctx_));
  EXPECT_EQ(trail, (std::vector<std::string>{"Upgrade a", "Create new", "Upgrade b", "Remove old", "CommitUpgrade b",
                                             "CommitUpgrade a"}));
}

// The first part has no records at all: x, which is kept, fails on the first step, so the create
// of y is never reached.
TEST_F(UpgradeActivities, MissingRecordsFailKeptElementsOnlyAndANewRecordIsNotAddedTwice) {
  Start(WithElements("1.0.0", {"x", "z"}), WithElements("1.1.0", {"x", "y"}), {});
  auto missing = BuildUpgradeActivities(*up_).Execute(*ctx_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Plain(), "element x does not exist");

  // Here y already has a record before its create runs, as after an interrupted attempt, and the
  // create fails once more before it succeeds.
  Start(WithElements("1.0.0", {"x"}), WithElements("1.1.0", {"x", "y"}), {"x", "y"});
  failing.insert("Create y");
  ASSERT_FALSE(BuildUpgradeActivities(*up_).Execute(*ctx_));
  failing.clear();
  ASSERT_TRUE(ctx_->CommitTransaction(errors::New("stop")));
  NewRun();
  ASSERT_TRUE(BuildUpgradeActivities(*up_).Execute(*ctx_));
  int ys = 0;
  for (const auto& e : ctx_->Instance()->Elements) ys += e.Name == "y";
  EXPECT_EQ(ys, 1);
  // The dropped element without a record: nothing to remove.
  EXPECT_EQ(std::count(trail.begin(), trail.end(), "Remove z"), 0);
}

// The create of w fails after x and y have gone through, so the walk has to cover two finished
// steps and a failed one.
TEST_F(UpgradeActivities, RollbackWalkUndoesTheExecutedStepsNewestFirst) {
  Start(WithElements("1.0.0", {"x"}), WithElements("1.1.0", {"x", "y", "w"}), {"x"});
  failing.insert("Create w");
  ASSERT_FALSE(BuildUpgradeActivities(*up_).Execute(*ctx_));
  ASSERT_TRUE(ctx_->CommitTransaction(errors::New("stop")));
  failing.clear();
  trail.clear();
  NewRun();
  // The commit has not run, in contrast to the first test, where the same question is answered
  // with no.
  EXPECT_TRUE((RollbackContext{.Up = *up_}.CanRollBack()));
  ActivityList walk = BuildRollbackActivities(*up_);
  // w is included although its create failed, because the attempt was logged. The identifiers are
  // those of the upgrade, while the operations are the opposite ones.
  EXPECT_EQ(Ids(walk), (std::vector<std::string>{"/upgrade/element/w", "/upgrade/element/y", "/upgrade/element/x"}));
  EXPECT_EQ(walk[0]->GetOperation(), "Deleting element w (Network Policy)");
  EXPECT_EQ(walk[2]->GetOperation(), "Rolling back element x (Network Policy)");
  ASSERT_TRUE(walk.ExecuteRollback(*ctx_));
  EXPECT_EQ(trail, (std::vector<std::string>{"Remove w", "Remove y", "RollbackUpgrade x"}));
  std::vector<std::string> records;
  for (const auto& e : ctx_->Instance()->Elements) records.push_back(e.Name + "=" + e.Status);
  // Removing w and y also takes their records away, and x ends as ready.
  EXPECT_EQ(records, (std::vector<std::string>{"x=READY"}));
  // Undone steps leave no log behind, so a later upgrade starts with its full list.
  EXPECT_TRUE(ctx_->Transaction()->Logs().empty());
}

}  // namespace
}  // namespace yub::addon::cmd::instance::upgrade
