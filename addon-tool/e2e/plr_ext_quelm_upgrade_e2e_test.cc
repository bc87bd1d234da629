// The real plr-ext's upgrade, rollback and delete of an instance a1 whose add-on has the Quelm
// element vm in both versions, against the pellory-fake program with the landing zone: the
// replacing and the in-place strategies, their rollbacks after a failed PostUpgrade program, a
// Quelm deleted outside before an in-place upgrade (rolled back, then deleted), and a run killed
// in the new Quelm's readiness wait.
#include <csignal>

#include "addon-tool/e2e/upgrade_stand.h"
#include "testing/zip_files.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr char kOldQuelm[] = "acme.db-1.0.0-a1-vm";
constexpr char kNewQuelm[] = "acme.db-1.1.0-a1-vm";

// The element, the same in both versions but for the strategy (none: the line is left out).
std::string Element(const std::string& strategy) {
  std::string out = "elements:\n  - name: vm\n    type: quelm\n    spec:\n";
  if (!strategy.empty()) out += "      upgradeStrategy: " + strategy + "\n";
  return out +
         "      networks:\n        - assignment: auto\n"
         "      readyCondition:\n        guestinfo.ready: \"true\"\n"
         "      timeoutMinutes: 1\n";
}

// The template the fake makes of the OVA: one machine on one network.
json QuelmTemplate() {
  json vm = {{"id", "urn:nebrix:vm:6a7b8c9d-0000-4000-8000-000000000002"},
             {"name", "db-vm"},
             {"section",
              {{{"_type", "NetworkConnectionSectionType"},
                {"primaryNetworkConnectionIndex", 0},
                {"networkConnection", {{{"network", "VM Network"}, {"isConnected", true}}}}}}}};
  return {{"section", {{{"_type", "NetworkConfigSectionType"}, {"networkConfig", {{{"networkName", "VM Network"}}}}}}},
          {"children", {{"vm", {vm}}}}};
}

class QuelmUpgradeTest : public UpgradeTest {
 protected:
  QuelmUpgradeTest() {
    testsupport::TempDir tmp;
    testsupport::WriteTar(tmp / "db.ova", {{"db.ovf", R"(<Envelope><References/><VirtualSystem id="vm"/></Envelope>)"}});
    ova_ = testsupport::ReadFile(tmp / "db.ova");
    Write(folder_, {{"manifest.yaml", std::string(kSource) + Element("")}, {"vm/db.ova", ova_}});
    Strategy("Replace");
    fake_.Control("POST", "/_fake/config",
                  {{"solutionsOrganization", true}, {"quelmTemplate", QuelmTemplate()}});
    Machines(0);
  }

  // The target version's strategy.
  void Strategy(const std::string& strategy) {
    Write(next_, {{"manifest.yaml", std::string(kTarget) + Element(strategy)}, {"vm/db.ova", ova_}});
  }
  // Machines publish guestinfo.ready once their group was read that often while on; -1: never.
  void Machines(int ready_after_polls) {
    fake_.Control("POST", "/_fake/config",
                  {{"quelm", {{"readyAfterPolls", ready_after_polls}, {"extraConfig", {{"guestinfo.ready", "true"}}}}}});
  }
  RunResult Rollback() { return RunIn(next_, {"rollback", "instance"}, {"--name", "a1", "--encryption-key", kKey}); }

  json Quelms() { return State()["quelms"]; }
  json Quelm(const std::string& name) {
    for (const auto& q : Quelms()) {
      if (q["name"] == name) return q;
    }
    return nullptr;
  }
  static std::vector<std::string> Actions(const json& quelm) {
    std::vector<std::string> out;
    for (const auto& a : quelm["actions"]) out.push_back(a["action"]);
    return out;
  }
  // The element's records as names.
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    const json instance = Instance();
    for (const auto& r : instance["resources"]) {
      if (r["owner"] == "vm") out.push_back(r["name"]);
    }
    return out;
  }
  // The positions in the journal, from `from` on, of the requests with that method whose path
  // ends so.
  std::vector<std::size_t> Sent(const std::string& method, const std::string& path_end, std::size_t from = 0) {
    std::vector<std::size_t> out;
    const auto journal = fake_.Journal();
    for (std::size_t i = from; i < journal.size(); ++i) {
      if (journal[i]["method"] == method && journal[i].value("path", "").ends_with(path_end)) out.push_back(i);
    }
    return out;
  }
  static std::string Uuid(const std::string& id) { return id.substr(id.size() - 36); }
  // A READY instance of 1.0.0 with the old Quelm, running, its one record.
  void ExpectBackOnTheSource() {
    json record = InstanceRecord();
    EXPECT_EQ(record["name"], "acme.db-1.0.0-a1");
    EXPECT_EQ(record["entity"]["status"], "READY");
    EXPECT_EQ(record["entity"]["addonInstanceSolutionVersion"], "1.0.0");
    ASSERT_EQ(Quelms().size(), 1u) << Quelms();
    EXPECT_EQ(Quelms()[0]["name"], kOldQuelm);
    EXPECT_EQ(Quelms()[0]["status"], 4);
    EXPECT_EQ(Records(), std::vector<std::string>{kOldQuelm});
    EXPECT_EQ(record["entity"]["properties"]["vm.quelm.name"], kOldQuelm);
  }

  std::string ova_;
};

TEST_F(QuelmUpgradeTest, ReplaceDeploysTheNewQuelmAndTheCleanUpRemovesTheOldOne) {
  ASSERT_EQ(Create().exit_code, 0);
  const std::string old_id = Quelm(kOldQuelm)["id"];
  RunResult r = Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectUpgraded();

  ASSERT_EQ(Quelms().size(), 1u) << Quelms();
  const json now = Quelms()[0];
  EXPECT_EQ(now["name"], kNewQuelm);
  EXPECT_EQ(now["status"], 4);
  // During the run: the old one powered off, the new one deployed and ready, then the old one
  // deleted.
  auto off = Sent("POST", "quelm-" + Uuid(old_id) + "/action/undeploy");
  auto made = Sent("POST", "/action/instantiateQuelmTemplate");
  auto on = Sent("POST", "quelm-" + Uuid(now["id"]) + "/action/deploy");
  auto gone = Sent("DELETE", "quelm-" + Uuid(old_id));
  ASSERT_EQ(off.size(), 1u);
  ASSERT_EQ(made.size(), 2u);
  ASSERT_EQ(on.size(), 1u);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_LT(off[0], made[1]);
  EXPECT_LT(made[1], on[0]);
  EXPECT_LT(on[0], gone[0]);
  const json properties = Instance()["properties"];
  EXPECT_EQ(properties["vm.quelm.name"], kNewQuelm);
  EXPECT_EQ(properties["vm.quelm.id"], now["id"]);
  EXPECT_TRUE(properties["vm.guestinfo.ready"].get<std::string>().starts_with("secure@"));
  EXPECT_EQ(Records(), std::vector<std::string>{kNewQuelm});
}

TEST_F(QuelmUpgradeTest, ReplaceWithTheOldQuelmAlreadyOffSendsNoPowerOff) {
  ASSERT_EQ(Create().exit_code, 0);
  const std::string old_id = Quelm(kOldQuelm)["id"];
  RunResult off = testsupport::RunProgram({testsupport::Bin("plr-ext-lab"), "quelm-power-off", old_id, "--host",
                                           "127.0.0.1", "--port", fake_.port(), "--user", "admin", "--password", "pw",
                                           "--ca-file", fake_.ca()});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  ASSERT_EQ(Quelm(kOldQuelm)["status"], 8);
  const std::size_t before = fake_.Journal().size();

  RunResult r = Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Sent("POST", "quelm-" + Uuid(old_id) + "/action/undeploy", before).empty());
  ASSERT_EQ(Quelms().size(), 1u);
  EXPECT_EQ(Quelms()[0]["name"], kNewQuelm);
}

class QuelmInPlaceTest : public QuelmUpgradeTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(QuelmInPlaceTest, TheSnapshotGoesAtTheCleanUpAndTheQuelmTakesTheNewName) {
  Strategy(GetParam());
  ASSERT_EQ(Create().exit_code, 0);
  const std::string id = Quelm(kOldQuelm)["id"];
  RunResult r = Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectUpgraded();

  ASSERT_EQ(Quelms().size(), 1u) << Quelms();
  const json q = Quelms()[0];
  EXPECT_EQ(q["id"], id);
  EXPECT_EQ(q["name"], kNewQuelm);
  EXPECT_EQ(q["status"], 4);
  EXPECT_EQ(q["snapshots"], json::array());
  EXPECT_EQ(Actions(q), (std::vector<std::string>{"deploy", "createSnapshot", "removeAllSnapshots", "update"}));
  EXPECT_EQ(q["actions"][1]["body"], json::parse(R"({"memory": false, "quiesce": false})"));
  EXPECT_EQ(q["actions"][3]["body"], json({{"name", kNewQuelm}}));
  // The record and the property keep the name it was deployed with.
  EXPECT_EQ(Instance()["properties"]["vm.quelm.name"], kOldQuelm);
  EXPECT_EQ(Records(), std::vector<std::string>{kOldQuelm});
  EXPECT_EQ(Sent("POST", "/action/instantiateQuelmTemplate").size(), 1u);  // one Quelm throughout
}

INSTANTIATE_TEST_SUITE_P(Strategies, QuelmInPlaceTest, ::testing::Values("", "replace"),
                         [](const auto& info) { return info.param.empty() ? std::string("None") : info.param; });

TEST_F(QuelmUpgradeTest, RollbackOfAFailedReplaceRemovesTheNewQuelmAndBringsTheOldOneUp) {
  ASSERT_EQ(Create().exit_code, 0);
  Flag("fail");
  RunResult failed = Upgrade();
  ASSERT_EQ(failed.exit_code, 1) << failed.out;
  ASSERT_EQ(Quelms().size(), 2u) << Quelms();
  EXPECT_EQ(Quelm(kOldQuelm)["status"], 8);
  EXPECT_EQ(Quelm(kNewQuelm)["status"], 4);
  EXPECT_EQ(Records(), (std::vector<std::string>{kOldQuelm, kNewQuelm}));

  Unflag("fail");  // the rollback runs the programs once more
  RunResult r = Rollback();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectBackOnTheSource();
  EXPECT_EQ(Actions(Quelm(kOldQuelm)), (std::vector<std::string>{"deploy", "undeploy", "deploy"}));
}

TEST_F(QuelmUpgradeTest, RollbackOfAFailedInPlaceUpgradeRevertsToTheSnapshot) {
  Strategy("");
  ASSERT_EQ(Create().exit_code, 0);
  Flag("fail");
  ASSERT_EQ(Upgrade().exit_code, 1);
  ASSERT_EQ(Quelms().size(), 1u);
  EXPECT_EQ(Quelms()[0]["snapshots"].size(), 1u);

  Unflag("fail");
  RunResult r = Rollback();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectBackOnTheSource();
  const json q = Quelms()[0];
  EXPECT_EQ(Actions(q), (std::vector<std::string>{"deploy", "createSnapshot", "revertToCurrentSnapshot",
                                                  "removeAllSnapshots", "deploy"}));
  EXPECT_EQ(q["snapshots"], json::array());
}

// The first rollback reverts and drops the snapshot, then cannot power the Quelm on; the second
// one finds no snapshot on a Quelm that still has the old version's name: it only brings it up.
TEST_F(QuelmUpgradeTest, ARetriedInPlaceRollbackWithTheSnapshotGoneBringsTheQuelmUpAndEndsTheUpgrade) {
  Strategy("");
  ASSERT_EQ(Create().exit_code, 0);
  Flag("fail");
  ASSERT_EQ(Upgrade().exit_code, 1);
  Unflag("fail");
  fake_.Control("POST", "/_fake/fault",
                {{"method", "POST"}, {"path", "/api/Quelm/quelm-.*/action/deploy"}, {"status", 500}, {"times", 50}});
  RunResult failed = Rollback();
  ASSERT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  ASSERT_EQ(Quelms().size(), 1u);
  EXPECT_EQ(Quelms()[0]["snapshots"], json::array());
  EXPECT_EQ(Quelms()[0]["status"], 8);
  fake_.Control("DELETE", "/_fake/fault");

  const std::size_t before = fake_.Journal().size();
  RunResult r = Rollback();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Sent("POST", "/action/revertToCurrentSnapshot", before).empty());
  ExpectBackOnTheSource();
  EXPECT_FALSE(InstanceRecord()["entity"]["properties"].contains(kState));
  EXPECT_TRUE(Of(kSagaType).empty());
}

TEST_F(QuelmUpgradeTest, AQuelmDeletedOutsideFailsTheInPlaceUpgradeAndTheRollbackLetsTheDeleteDropTheRecord) {
  Strategy("");
  ASSERT_EQ(Create().exit_code, 0);
  const std::string id = Quelm(kOldQuelm)["id"];
  fake_.Control("POST", "/_fake/remove", {{"quelms", {id}}});
  const std::string read_error = "Quelm " + Uuid(id) + " does not exist";
  RunResult failed = Upgrade();
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE((failed.out + failed.err).find(read_error), std::string::npos) << failed.out << failed.err;
  EXPECT_EQ(Records(), std::vector<std::string>{kOldQuelm});
  EXPECT_TRUE(Quelms().empty());  // nothing deployed in its place

  // The upgrade is pending, so the delete refuses before it changes anything.
  auto Delete = [&] { return RunIn(folder_, {"delete", "instance"}, {"--name", "a1", "--encryption-key", kKey}); };
  RunResult refused = Delete();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(Said(refused.err, "instance 'a1' has a pending upgrade operation")) << refused.err;
  EXPECT_EQ(Records(), std::vector<std::string>{kOldQuelm});

  // The gone Quelm has nothing to revert: the rollback ends the upgrade and keeps the record.
  const std::size_t before = fake_.Journal().size();
  RunResult rolled = Rollback();
  ASSERT_EQ(rolled.exit_code, 0) << rolled.out << rolled.err;
  EXPECT_TRUE(Sent("POST", "/action/revertToCurrentSnapshot", before).empty());
  json record = InstanceRecord();
  EXPECT_EQ(record["name"], "acme.db-1.0.0-a1");
  EXPECT_EQ(record["entity"]["status"], "READY");
  EXPECT_EQ(record["entity"]["addonInstanceSolutionVersion"], "1.0.0");
  EXPECT_FALSE(record["entity"]["properties"].contains(kState));
  EXPECT_EQ(Records(), std::vector<std::string>{kOldQuelm});

  RunResult deleted = Delete();
  ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  for (const char* type : {kInstanceType, kRequestType, kTaskType, kSagaType}) EXPECT_TRUE(Of(type).empty()) << type;
  EXPECT_TRUE(Quelms().empty());
}

TEST_F(QuelmUpgradeTest, AReplaceKilledInTheReadinessWaitIsRolledBackAndThenUpgradedAgain) {
  ASSERT_EQ(Create().exit_code, 0);
  Machines(-1);  // the new Quelm never gets ready; the old one published already
  {
    testsupport::Background run(
        Argv({"upgrade", "instance"}, {"--name", "a1", "--encryption-key", kKey, "--input-newsecret", "s3cr3t"}),
        {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = next_.path()});
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          json q = Quelm(kNewQuelm);
          return !q.is_null() && q["status"] == 4;
        },
        std::chrono::seconds(60)))
        << run.Err();
    EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
  }
  ASSERT_EQ(Quelms().size(), 2u) << Quelms();
  RunResult cancel = RunIn(next_, {"cancel", "instance"}, {"--name", "a1", "--encryption-key", kKey});
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;

  Machines(0);
  RunResult rolled = Rollback();
  ASSERT_EQ(rolled.exit_code, 0) << rolled.out << rolled.err;
  ExpectBackOnTheSource();

  RunResult again = Upgrade();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  ExpectUpgraded();
  ASSERT_EQ(Quelms().size(), 1u) << Quelms();
  EXPECT_EQ(Quelms()[0]["name"], kNewQuelm);
  EXPECT_EQ(Records(), std::vector<std::string>{kNewQuelm});
}

}  // namespace
}  // namespace yub::addon
