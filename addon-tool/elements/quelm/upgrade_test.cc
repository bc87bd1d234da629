// The quelm element's upgrade, commit and rollback in both strategies against the Pellory fake on
// virtual time: the instance prod of acme/db goes from 1.0.0 to 1.1.0; repeated steps after a
// failure, Quelms deleted outside and Quelms without a record of the element.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "addon-tool/elements/quelm/quelm.h"
#include "addon-tool/elements/quelm/quelm_stand.h"
#include "addon-tool/plr/quelm/quelm.h"

namespace yub::addon::elements::quelm {
namespace {

using namespace stand;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kOld = "acme.db-1.0.0-prod-vm";
constexpr const char* kNew = "acme.db-1.1.0-prod-vm";

std::string Uuid(const std::string& id) { return id.size() > 36 ? id.substr(id.size() - 36) : id; }

class QuelmUpgradeTest : public QuelmElementTest {
 protected:
  // The context of the upgrade: the target version's manifest.
  element::Context Target(const std::string& version = "1.1.0") {
    auto c = Ctx();
    auto m = std::make_shared<solution::Manifest>(*manifest_);
    m->Version = version;
    c.Manifest = m;
    return c;
  }

  static SpecQuelm Strategy(const std::string& strategy) {
    SpecQuelm s = Spec();
    s.UpgradeStrategy = strategy;
    return s;
  }

  // Deploys the 1.0.0 Quelm and gives its id.
  std::string Deployed() {
    auto c = Ctx();
    auto done = Spec().Create(c);
    EXPECT_TRUE(done) << done.error().Plain();
    auto records = c.GetResources();
    EXPECT_EQ(records.size(), 1u);
    stand_.s.fake.https().ClearJournal();
    return records.empty() ? "" : records[0]->Ref;
  }

  // The group of that name as the fake holds it; null when there is none.
  json Group(const std::string& name) {
    for (const auto& g : quelms_.Summary()) {
      if (g["name"] == name) return g;
    }
    return nullptr;
  }
  static std::vector<std::string> Actions(const json& group) {
    std::vector<std::string> out;
    for (const auto& a : group["actions"]) out.push_back(a["action"]);
    return out;
  }
  std::vector<std::string> RecordNames() {
    std::vector<std::string> out;
    for (const auto* r : Ctx().GetResources()) out.push_back(r->Name);
    return out;
  }
  std::string Property(const std::string& name) {
    auto v = Ctx().Properties->Get(name);
    return v && v->is_string() ? v->get<std::string>() : "";
  }
  std::size_t Actioned(const std::string& id, const std::string& action) {
    return Sent("POST", "/api/Quelm/quelm-" + Uuid(id) + "/action/" + action);
  }
};

TEST_F(QuelmUpgradeTest, ReplaceDeploysBesideTheOldQuelmAndTheCommitRemovesTheOldOne) {
  std::string old_id = Deployed();
  auto target = Target();
  auto upgraded = Strategy("Replace").Upgrade(target);
  ASSERT_TRUE(upgraded) << upgraded.error().Plain();
  EXPECT_EQ(Group(kOld)["status"], 8);
  EXPECT_THAT(Actions(Group(kOld)), ElementsAre("deploy", "undeploy"));
  EXPECT_EQ(Group(kNew)["status"], 4);
  EXPECT_THAT(RecordNames(), ElementsAre(kOld, kNew));
  EXPECT_EQ(Property("quelm.name"), kNew);
  EXPECT_EQ(Property("guestinfo.ready"), "true");
  EXPECT_EQ(catalogs_.Items(catalog_).size(), 2u);  // one template per version

  for (int run = 0; run < 2; ++run) {  // a repeated commit finds nothing left to do
    auto committed = Strategy("Replace").CommitUpgrade(Target());
    ASSERT_TRUE(committed) << committed.error().Plain();
    EXPECT_THAT(quelms_.GroupNames(), ElementsAre(kNew));
    EXPECT_THAT(RecordNames(), ElementsAre(kNew));
  }
  EXPECT_EQ(Property("quelm.name"), kNew);
  EXPECT_EQ(Sent("DELETE", "/api/Quelm/quelm-"), 1u);
  EXPECT_EQ(Sent("DELETE", "/api/Quelm/quelm-" + Uuid(old_id)), 1u);
}

TEST_F(QuelmUpgradeTest, ReplaceWithTheOldQuelmAlreadyOffSendsNoPowerOff) {
  std::string old_id = Deployed();
  auto ctx = Ctx();
  ASSERT_TRUE(Spec().powerOffQuelm(ctx, old_id));
  stand_.s.fake.https().ClearJournal();
  ASSERT_TRUE(Strategy("Replace").Upgrade(Target()));
  EXPECT_EQ(Actioned(old_id, "undeploy"), 0u);
  EXPECT_EQ(Group(kOld)["status"], 8);
  EXPECT_EQ(Group(kNew)["status"], 4);
}

TEST_F(QuelmUpgradeTest, ReplaceRollbackRemovesTheNewQuelmAndBringsTheOldOneUp) {
  std::string old_id = Deployed();
  ASSERT_TRUE(Strategy("Replace").Upgrade(Target()));
  auto new_id = Group(kNew)["id"].get<std::string>();
  // What the old machine publishes again once it is back.
  quelms_.SetMachine({.ready_after_polls = 0, .extra_config = {{"guestinfo.ready", "true"}}, .ip_address = "10.0.0.7"});
  stand_.s.fake.https().ClearJournal();

  auto rolled = Strategy("Replace").RollbackUpgrade(Target());
  ASSERT_TRUE(rolled) << rolled.error().Plain();
  EXPECT_THAT(quelms_.GroupNames(), ElementsAre(kOld));
  EXPECT_EQ(Group(kOld)["status"], 4);
  EXPECT_EQ(Actioned(old_id, "deploy"), 1u);
  EXPECT_EQ(Sent("DELETE", "/api/Quelm/quelm-" + Uuid(new_id)), 1u);
  EXPECT_THAT(RecordNames(), ElementsAre(kOld));
  EXPECT_EQ(Property("ip"), "10.0.0.7");  // the readiness wait stored the outputs again
}

TEST_F(QuelmUpgradeTest, ReplaceInterruptedInTheReadinessWaitRollsBackOrCompletesOnASecondRun) {
  for (bool roll_back : {true, false}) {
    SCOPED_TRACE(roll_back ? "rollback" : "second run");
    ASSERT_TRUE(Spec().Remove(Ctx()));
    std::string old_id = Deployed();
    // The new Quelm publishes nothing: what the old one published must not make it look ready.
    quelms_.SetMachine({.ready_after_polls = -1});
    auto failed = Strategy("Replace").Upgrade(Target());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Plain(), "timed out waiting for VM properties to become available");
    EXPECT_THAT(RecordNames(), ElementsAre(kOld, kNew));
    quelms_.SetMachine({.ready_after_polls = 0, .extra_config = {{"guestinfo.ready", "true"}}});

    if (roll_back) {
      ASSERT_TRUE(Strategy("Replace").RollbackUpgrade(Target()));
      EXPECT_THAT(quelms_.GroupNames(), ElementsAre(kOld));
      EXPECT_EQ(Group(kOld)["status"], 4);
      EXPECT_THAT(RecordNames(), ElementsAre(kOld));
      EXPECT_EQ(Property("guestinfo.ready"), "true");  // published again by the old Quelm
      continue;
    }
    // The second run recreates the half-ready Quelm; the commit drops its stale record with the
    // old Quelm.
    std::string half_ready = Group(kNew)["id"];
    stand_.s.fake.https().ClearJournal();
    auto again = Strategy("Replace").Upgrade(Target());
    ASSERT_TRUE(again) << again.error().Plain();
    EXPECT_EQ(Actioned(old_id, "undeploy"), 0u);
    EXPECT_EQ(Actioned(half_ready, "undeploy"), 1u);
    EXPECT_EQ(Sent("DELETE", "/api/Quelm/quelm-" + Uuid(half_ready)), 1u);
    EXPECT_THAT(RecordNames(), ElementsAre(kOld, kNew, kNew));
    ASSERT_TRUE(Strategy("Replace").CommitUpgrade(Target()));
    EXPECT_THAT(quelms_.GroupNames(), ElementsAre(kNew));
    EXPECT_THAT(RecordNames(), ElementsAre(kNew));
  }
}

TEST_F(QuelmUpgradeTest, ReplaceStepsTouchOnlyRecordedQuelmsAndDropRecordsOfGoneOnes) {
  // A Quelm of the add-on that no record of this element names, as another instance's.
  auto foreign = [&] {
    plr::quelm::InstantiateQuelmTemplateParams params{.Name = "acme.db-1.0.0-other-vm"};
    auto made = plr::quelm::InstantiateQuelmTemplate(*Ctx().Client, kVdc, params);
    EXPECT_TRUE(made);
    return made ? made->Ref.Id : "";
  };
  struct Case {
    const char* name;
    bool commit;
    const char* gone;  // deleted outside before the step
    const char* left;  // this element's Quelm afterwards
  };
  const Case cases[] = {{"commit, the old one gone", true, kOld, kNew},
                        {"commit, the new one gone", true, kNew, nullptr},
                        {"rollback, the new one gone", false, kNew, kOld},
                        {"rollback, the old one gone", false, kOld, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Spec().Remove(Ctx()));
    Deployed();
    ASSERT_TRUE(Strategy("Replace").Upgrade(Target()));
    std::string other = foreign();
    ASSERT_TRUE(quelms_.DropGroup(Group(c.gone)["id"]));
    auto done = c.commit ? Strategy("Replace").CommitUpgrade(Target()) : Strategy("Replace").RollbackUpgrade(Target());
    ASSERT_TRUE(done) << done.error().Plain();
    if (c.left) {
      EXPECT_THAT(RecordNames(), ElementsAre(c.left));
      EXPECT_EQ(Group(c.left)["status"], 4);
    } else {
      EXPECT_THAT(RecordNames(), IsEmpty());
    }
    ASSERT_FALSE(Group("acme.db-1.0.0-other-vm").is_null());
    EXPECT_THAT(Actions(Group("acme.db-1.0.0-other-vm")), IsEmpty());
    ASSERT_TRUE(quelms_.DropGroup(other));
  }
}

TEST_F(QuelmUpgradeTest, InPlaceKeepsTheQuelmUnderASnapshotAndTheCommitRenamesIt) {
  // Only the exact text "Replace" replaces.
  for (const char* strategy : {"", "replace", "Rolling"}) {
    SCOPED_TRACE(strategy);
    ASSERT_TRUE(Spec().Remove(Ctx()));
    std::string id = Deployed();
    auto upgraded = Strategy(strategy).Upgrade(Target());
    ASSERT_TRUE(upgraded) << upgraded.error().Plain();
    EXPECT_THAT(quelms_.GroupNames(), ElementsAre(kOld));
    json group = Group(kOld);
    EXPECT_EQ(group["snapshots"], json::parse(R"([{"memory": false, "quiesce": false}])"));
    EXPECT_THAT(Actions(group), ElementsAre("deploy", "createSnapshot"));
    EXPECT_EQ(Property("quelm.name"), kOld);

    auto committed = Strategy(strategy).CommitUpgrade(Target());
    ASSERT_TRUE(committed) << committed.error().Plain();
    EXPECT_THAT(quelms_.GroupNames(), ElementsAre(kNew));
    group = Group(kNew);
    EXPECT_EQ(group["id"], id);
    EXPECT_EQ(group["status"], 4);
    EXPECT_EQ(group["snapshots"], json::array());
    EXPECT_THAT(Actions(group), ElementsAre("deploy", "createSnapshot", "removeAllSnapshots", "update"));
    EXPECT_EQ(group["actions"][3]["body"], json::parse(R"({"name": "acme.db-1.1.0-prod-vm"})"));
    // The record and the property keep the name the Quelm was deployed with.
    EXPECT_THAT(RecordNames(), ElementsAre(kOld));
    EXPECT_EQ(Property("quelm.name"), kOld);
    auto found = plr::quelm::FindQuelmRefByName(*Ctx().Client, kNew, kOrg);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->Id, id);
  }
}

TEST_F(QuelmUpgradeTest, InPlaceRollbackRevertsDropsTheSnapshotsAndBringsTheQuelmUp) {
  std::string id = Deployed();
  ASSERT_TRUE(Spec().Upgrade(Target()));
  stand_.s.fake.https().ClearJournal();
  auto rolled = Spec().RollbackUpgrade(Target());
  ASSERT_TRUE(rolled) << rolled.error().Plain();
  json group = Group(kOld);
  EXPECT_THAT(Actions(group),
              ElementsAre("deploy", "createSnapshot", "revertToCurrentSnapshot", "removeAllSnapshots", "deploy"));
  EXPECT_EQ(group["snapshots"], json::array());
  EXPECT_EQ(group["status"], 4);  // the revert left it off; it was powered on and waited for
  EXPECT_GT(Sent("GET", "/api/Quelm/quelm-" + Uuid(id)), 1u);
  EXPECT_THAT(RecordNames(), ElementsAre(kOld));

  // Run again after the revert (say the power-on failed): no snapshot is left, so nothing is
  // reverted (the platform would refuse) and the Quelm is only brought up.
  ASSERT_TRUE(plr::quelm::PowerOff(*Ctx().Client, id));
  stand_.s.fake.https().ClearJournal();
  auto again = Spec().RollbackUpgrade(Target());
  ASSERT_TRUE(again) << again.error().Plain();
  EXPECT_EQ(Sent("POST", "/api/Quelm/quelm-" + Uuid(id) + "/action/revertToCurrentSnapshot"), 0u);
  EXPECT_EQ(Group(kOld)["status"], 4);
}

TEST_F(QuelmUpgradeTest, InPlaceUpgradeWaitsForRunningTasksAndBringsAStoppedQuelmUpFirst) {
  std::string id = Deployed();
  quelms_.SetTaskRunningReads(3);
  ASSERT_TRUE(plr::quelm::PowerOff(*Ctx().Client, id));  // its task still runs
  ASSERT_FALSE(plr::quelm::Get(*Ctx().Client, id)->Tasks.Task.empty());
  auto upgraded = Spec().Upgrade(Target());
  ASSERT_TRUE(upgraded) << upgraded.error().Plain();
  json group = Group(kOld);
  EXPECT_THAT(Actions(group), ElementsAre("deploy", "undeploy", "deploy", "createSnapshot"));
  EXPECT_EQ(group["status"], 4);
}

TEST_F(QuelmUpgradeTest, InPlaceWithoutARecordDeploysAndItsStepsThenProceed) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    ASSERT_TRUE(Spec().Remove(Ctx()));
    auto upgraded = Spec().Upgrade(Target());
    ASSERT_TRUE(upgraded) << upgraded.error().Plain();
    EXPECT_THAT(quelms_.GroupNames(), ElementsAre(kNew));
    EXPECT_THAT(RecordNames(), ElementsAre(kNew));
    auto done = commit ? Spec().CommitUpgrade(Target()) : Spec().RollbackUpgrade(Target());
    ASSERT_TRUE(done) << done.error().Plain();
    // The Quelm the upgrade deployed has no snapshot: the rollback has nothing to revert.
    std::vector<std::string> tail =
        commit ? std::vector<std::string>{"removeAllSnapshots"} : std::vector<std::string>{};
    auto actions = Actions(Group(kNew));
    tail.insert(tail.begin(), "deploy");
    EXPECT_EQ(actions, tail);
    EXPECT_EQ(Group(kNew)["status"], 4);
  }
  // Nothing recorded: the commit and the rollback have nothing to do.
  ASSERT_TRUE(Spec().Remove(Ctx()));
  stand_.s.fake.https().ClearJournal();
  EXPECT_TRUE(Spec().CommitUpgrade(Target()));
  EXPECT_TRUE(Spec().RollbackUpgrade(Target()));
  EXPECT_TRUE(stand_.s.fake.https().Journal().empty());
}

TEST_F(QuelmUpgradeTest, InPlaceStepsOnAQuelmDeletedOutside) {
  std::string id = Deployed();
  ASSERT_TRUE(quelms_.DropGroup(id));
  auto expected = plr::quelm::Get(*Ctx().Client, id);
  ASSERT_FALSE(expected);
  // The upgrade and the commit fail with the read's error and keep the record.
  using Step = errors::Status (SpecQuelm::*)(const element::Context&) const;
  for (Step step : {&SpecQuelm::Upgrade, &SpecQuelm::CommitUpgrade}) {
    auto done = (Spec().*step)(Target());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Plain(), expected.error().Plain());
    EXPECT_THAT(RecordNames(), ElementsAre(kOld));
  }
  EXPECT_THAT(quelms_.GroupNames(), IsEmpty());  // nothing was deployed in its place

  // A read that fails otherwise does not tell that the Quelm is gone: the rollback fails.
  const std::string group_path = "/api/Quelm/quelm-" + Uuid(id);
  stand_.s.fake.InjectFault("GET", group_path, -1, testsupport::PelloryFake::ErrorFault(500, "read broken"));
  auto broken = Spec().RollbackUpgrade(Target());
  stand_.s.fake.ClearFaults();
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Plain(), ::testing::HasSubstr("read broken"));

  // Answered "not found", the rollback has nothing to revert: one read, no other request, and the
  // record stays for Remove to drop.
  stand_.s.fake.https().ClearJournal();
  auto rolled = Spec().RollbackUpgrade(Target());
  ASSERT_TRUE(rolled) << rolled.error().Plain();
  ASSERT_EQ(stand_.s.fake.https().Journal().size(), 1u);
  EXPECT_EQ(Sent("GET", group_path), 1u);
  EXPECT_THAT(RecordNames(), ElementsAre(kOld));
  EXPECT_THAT(log_->All(), ::testing::HasSubstr("Quelm not found: nothing to revert"));
  ASSERT_TRUE(Spec().Remove(Ctx()));
  EXPECT_THAT(RecordNames(), IsEmpty());
}

TEST_F(QuelmUpgradeTest, StepsNeedTheLandingZone) {
  Deployed();
  using Step = errors::Status (SpecQuelm::*)(const element::Context&) const;
  for (Step step : {&SpecQuelm::Upgrade, &SpecQuelm::CommitUpgrade, &SpecQuelm::RollbackUpgrade}) {
    for (const char* strategy : {"Replace", ""}) {
      auto ctx = Target();
      ctx.Organization = nullptr;
      auto done = (Strategy(strategy).*step)(ctx);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().Plain(), "solutions landing zone is required");
    }
  }
  EXPECT_TRUE(stand_.s.fake.https().Journal().empty());
  EXPECT_THAT(RecordNames(), ElementsAre(kOld));
}

TEST_F(QuelmUpgradeTest, AgentAddOnReplaceRemovesTheOldQuelmOfTheSameNameFirst) {
  // The agent add-on under the solutions service account names its Quelm alike in every
  // version, so the new one replaces the old one at once and a rollback has nothing to restore.
  stand_.s.fake.AddUser("service-account-solutions-system-user@system", "pw");
  auto agent = Ctx().Client->WithCredentials("service-account-solutions-system-user", "pw", "system");
  ASSERT_TRUE(agent) << agent.error().Plain();
  auto as_agent = [&](const std::string& version) {
    auto c = Target(version);
    auto m = std::make_shared<solution::Manifest>(*c.Manifest);
    m->Vendor = "halvek";
    m->Name = "solutions-agent";
    c.Manifest = m;
    c.Client = *agent;
    return c;
  };
  SpecQuelm spec = Strategy("Replace");
  spec.Name = "agent";
  ASSERT_TRUE(spec.Create(as_agent("1.0.0")));
  std::string old_id = Group("agent")["id"];
  ASSERT_TRUE(spec.Upgrade(as_agent("1.1.0")));
  EXPECT_THAT(quelms_.GroupNames(), ElementsAre("agent"));
  EXPECT_NE(Group("agent")["id"], old_id);
  ASSERT_TRUE(spec.CommitUpgrade(as_agent("1.1.0")));
  EXPECT_THAT(quelms_.GroupNames(), ElementsAre("agent"));
  EXPECT_THAT(RecordNames(), ElementsAre("agent"));
}

}  // namespace
}  // namespace yub::addon::elements::quelm
