// The network-policy kind against the fake: the entity that names the data centre's network
// manager, its record, the refusals, the retry after a create that was not recorded, and removal.
#include "addon-tool/elements/networkpolicy/networkpolicy.h"

#include <gtest/gtest.h>

#include "addon-tool/elements/element/context_stand.h"
#include "addon-tool/elements/element/kind.h"

namespace yub::addon::elements::networkpolicy {
namespace {

using element::Context;
using nlohmann::json;
using testsupport::PelloryFake;

// Policies() counts entities of this type, so it must stay equal to the type that Create gives a
// policy entity.
const char kType[] = "urn:nebrix:type:halvek:network_policy:1.2.0";
// This has the form vendor.name-version-instance-element: here acme, db, 1.0.0, prod and fw. The
// log, the entity and the stored record are all checked under it.
const char kName[] = "acme.db-1.0.0-prod-fw";

class NetworkPolicyTest : public ::testing::Test {
 protected:
  NetworkPolicyTest() {
    // The template falls back to vdc-1 while the property fw.vdc is unset. Tests that leave it
    // alone therefore reach the network manager nm-1, and the refusal cases switch data centres by
    // setting the property.
    st.manifest->Elements.push_back(
        {.Name = "fw",
         .Type = "network-policy",
         .Spec = json{{"vdc", "{{ property `fw.vdc` | default `vdc-1` }}"},
                      {"type", "allow"},
                      {"sources", {"a"}},
                      {"services", {{{"protocol", "tcp"}}}}}});
    // The last argument names the step this context runs as. A retry counts as the same step only
    // under the same path, which the second half of the first test relies on.
    ctx = st.Make("fw", {}, "/create/element/fw");
    st.AddLandingZone(ctx, {{"id", "urn:nebrix:org:sol"},
                            {"name", "solutions"},
                            {"vdcs",
                             {{{"id", "vdc-1"}, {"name", "one"}, {"networkManagerId", "nm-1"}},
                              {{"id", "vdc-2"}, {"name", "two"}, {"networkManagerId", ""}}}}});
    // Requests made during setup must not show up in tests that expect no platform call.
    st.s.fake.https().ClearJournal();
  }
  // Takes a member pointer, so that each operation runs on the same context and the same element,
  // as repeated runs of one step would.
  errors::Status Run(errors::Status (element::elemType::*op)(Context&, const solution::Element&) const) {
    return (kind.*op)(ctx, st.manifest->Elements[0]);
  }
  std::vector<json> Policies() {
    std::vector<json> out;
    for (auto& e : st.s.entities.Entities()) {
      if (e["entityType"] == kType) out.push_back(e);
    }
    return out;
  }

  element::ContextStand st;
  Context ctx;
  element::elemType kind{"network-policy", "Network Policy", false, false, false, false, element::NewSpecOf<SpecNetworkPolicy>};
};

TEST_F(NetworkPolicyTest, CreateAsksTheNetworkManagerThroughAnEntityAndRecordsIt) {
  ASSERT_TRUE(Run(&element::elemType::Create));
  auto made = Policies();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["name"], kName);
  // The data centre's id is not part of the content: Create has replaced it with that centre's
  // networkManagerId, and passes the other settings on as defined.
  const json content = {{"networkManagerId", "nm-1"}, {"type", "allow"}, {"sources", {"a"}},
                        {"services", {{{"protocol", "tcp"}}}}};
  EXPECT_EQ(made[0]["entity"], content);
  json resources = st.Stored()["resources"];
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0]["ref"], made[0]["id"]);
  EXPECT_EQ(resources[0]["name"], kName);
  EXPECT_EQ(resources[0]["owner"], "fw");
  EXPECT_EQ(resources[0]["external"], false);
  // The logged content, kept under the policy's name, is what lets the second Create below
  // recognise the entity as its own.
  EXPECT_EQ(ctx.TransactionLog->GetValue(kName), content);

  // Found again by this step (a retry): recorded once, nothing more made.
  ASSERT_TRUE(Run(&element::elemType::Create));
  EXPECT_EQ(Policies().size(), 1u);
  EXPECT_EQ(st.Stored()["resources"].size(), 1u);

  // Another step, or one without a log, did not make it.
  for (bool with_log : {true, false}) {
    Context other = st.Make("fw", {}, with_log ? "/upgrade/element/fw" : "");
    // Make gives a context without the landing zone. Without these two lines the refusal would be
    // about the missing zone and not about the existing policy.
    other.Organization = ctx.Organization;
    other.OrganizationEntityInstance = ctx.OrganizationEntityInstance;
    auto refused = kind.Create(other, st.manifest->Elements[0]);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Plain(), std::string("network manager policy ") + kName + " already exist");
  }
}

TEST_F(NetworkPolicyTest, ARetryRecordsWhatAnEarlierRunMadeButDidNotRecord) {
  // The logged content matches neither the definition nor the empty entity added next, so the test
  // also shows that recovery does not depend on equal content.
  ASSERT_TRUE(ctx.TransactionLog->SetData({{kName, json{{"type", "allow"}}}}));
  std::string id = st.s.entities.AddEntity({{"name", kName}, {"entityType", kType}, {"state", "RESOLVED"}, {"entity", json::object()}});
  ASSERT_TRUE(Run(&element::elemType::Create));
  ASSERT_EQ(st.Stored()["resources"].size(), 1u);
  EXPECT_EQ(st.Stored()["resources"][0]["ref"], id);
  EXPECT_EQ(Policies().size(), 1u);
}

TEST_F(NetworkPolicyTest, RefusalsComeBeforeAnyPlatformCall) {
  struct Case {
    std::string vdc;
    bool landing_zone;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"vdc-2", true, "VDC 'vdc-2' does not have a network manager"},
      {"vdc-9", true, "VDC 'vdc-9' does not exist"},
      {"vdc-1", false, "solutions landing zone is required"},
  };
  for (const auto& c : cases) {
    // A copy, so that taking the organization away in one case does not affect the others. The
    // property bag is held by pointer, so the value set below still reaches the copy.
    Context run = ctx;
    if (!c.landing_zone) run.Organization = nullptr;
    ctx.Properties->Set("fw.vdc", c.vdc);
    auto refused = kind.Create(run, st.manifest->Elements[0]);
    ASSERT_FALSE(refused) << c.vdc;
    EXPECT_EQ(refused.error().Plain(), c.want);
  }
  EXPECT_TRUE(st.s.Calls().empty());
  EXPECT_TRUE(st.Stored()["resources"].empty());

  // Not upgradable; committing and rolling back have nothing to do.
  auto upgrade = Run(&element::elemType::Upgrade);
  ASSERT_FALSE(upgrade);
  EXPECT_EQ(upgrade.error().Plain(), "not implemented");
  EXPECT_TRUE(Run(&element::elemType::CommitUpgrade));
  EXPECT_TRUE(Run(&element::elemType::RollbackUpgrade));
  EXPECT_TRUE(st.s.Calls().empty());
}

TEST_F(NetworkPolicyTest, RemovalDeletesWhatIsThereAndKeepsWhatCannotBeRead) {
  ASSERT_TRUE(Run(&element::elemType::Create));
  const std::string id = Policies()[0]["id"];
  // A record whose entity is already gone, recorded after it.
  ASSERT_TRUE(ctx.AddNewResource("urn:nebrix:entity:gone", "gone"));

  // The path is a pattern, hence the escaped dots. The fault stays until ClearFaults, so the
  // policy's entity remains unreadable for the whole Remove.
  st.s.fake.InjectFault("GET", "/cloudapi/1\\.0\\.0/entities/" + id, -1, PelloryFake::ErrorFault(500, "broken"));
  auto failed = Run(&element::elemType::Remove);
  st.s.fake.ClearFaults();
  ASSERT_FALSE(failed);
  // The gone one was forgotten first (newest first); the unreadable one stays, with its entity.
  ASSERT_EQ(st.Stored()["resources"].size(), 1u);
  EXPECT_EQ(st.Stored()["resources"][0]["ref"], id);
  EXPECT_EQ(Policies().size(), 1u);

  // A deletion with hooks that fails is tried once more without them.
  st.s.fake.InjectFault("DELETE", "/cloudapi/1\\.0\\.0/entities/.*", 1, PelloryFake::ErrorFault(400, "hook failed"));
  st.s.fake.https().ClearJournal();
  ASSERT_TRUE(Run(&element::elemType::Clean));
  auto deletes = st.s.Sent("DELETE", "/cloudapi/1.0.0/entities/" + id);
  // The fault applies once: the first DELETE, with hooks, gets the 400, and the second, with an
  // empty query, goes through.
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].raw_query, "invokeHooks=true");
  EXPECT_EQ(deletes[1].raw_query, "");
  EXPECT_TRUE(Policies().empty());
  EXPECT_TRUE(st.Stored()["resources"].empty());
}

}  // namespace
}  // namespace yub::addon::elements::networkpolicy
