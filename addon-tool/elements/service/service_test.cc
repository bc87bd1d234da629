// The service kind: its entity content, and one round of create and remove against the fake
// (the rest it shares with network-policy).
#include "addon-tool/elements/service/service.h"

#include <gtest/gtest.h>

#include "addon-tool/elements/element/context_stand.h"
#include "addon-tool/elements/element/kind.h"

namespace yub::addon::elements::service {
namespace {

using nlohmann::json;

// Compares whole JSON values, so a key written needlessly fails the test just as a missing one
// does.
TEST(ServiceElement, ContentLeavesOutWhatIsNotSet) {
  struct Case {
    SpecService spec;
    json want;
  };
  SpecService full;
  full.PrivateIp = "10.0.0.1";
  full.FirewallStrategy = "open";
  // The first binding has both ports at zero: its port must still appear, its target port must
  // not. The second sets every field.
  full.Bindings = {{.Port = 0}, {.Port = 80, .TargetPort = 8080, .Protocol = "tcp", .Type = "lb"}};
  const std::vector<Case> cases = {
      {SpecService{}, {{"networkManagerId", "nm"}}},
      {full,
       {{"networkManagerId", "nm"},
        {"privateIp", "10.0.0.1"},
        {"firewallStrategy", "open"},
        {"bindings", {{{"port", 0}}, {{"port", 80}, {"targetPort", 8080}, {"protocol", "tcp"}, {"type", "lb"}}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceEntity(c.spec, "nm"), c.want);
}

TEST(ServiceElement, CreatesAndRemovesItsEntity) {
  element::ContextStand st;
  // The port is given as text on purpose; the entity checked below must hold the number 443.
  st.manifest->Elements.push_back({.Name = "svc", .Type = "service", .Spec = json{{"vdc", "vdc-1"}, {"bindings", {{{"port", "443"}}}}}});
  auto ctx = st.Make("svc", {}, "/create/element/svc");
  // The definition names just vdc-1. The network manager nm-1 has to be found through this list of
  // data centres, and the version given here returns at the end of the entity type.
  st.AddLandingZone(ctx, {{"id", "o"}, {"name", "s"}, {"vdcs", {{{"id", "vdc-1"}, {"networkManagerId", "nm-1"}}}}}, "2.0.0");
  element::elemType kind{"service", "Network Service", false, false, false, false, element::NewSpecOf<SpecService>};

  ASSERT_TRUE(kind.Create(ctx, st.manifest->Elements[0]));
  auto resources = st.Stored()["resources"];
  ASSERT_EQ(resources.size(), 1u);
  auto made = st.s.entities.Entity(resources[0]["ref"]);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["name"], "acme.db-1.0.0-prod-svc");
  EXPECT_EQ((*made)["entityType"], "urn:nebrix:type:halvek:service:2.0.0");
  EXPECT_EQ((*made)["entity"], json({{"networkManagerId", "nm-1"}, {"bindings", {{{"port", 443}}}}}));

  // Another step with the same element: the entity name comes out the same, but this step did not
  // make the entity, so it is refused instead of taken over.
  element::Context again = st.Make("svc", {}, "/create/element/other");
  again.Organization = ctx.Organization;
  again.OrganizationEntityInstance = ctx.OrganizationEntityInstance;
  auto refused = kind.Create(again, st.manifest->Elements[0]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "network manager service acme.db-1.0.0-prod-svc already exist");

  // The kind cannot be upgraded, yet rolling back an upgrade has to succeed.
  auto upgrade = kind.Upgrade(ctx, st.manifest->Elements[0]);
  ASSERT_FALSE(upgrade);
  EXPECT_EQ(upgrade.error().Plain(), "not implemented");
  EXPECT_TRUE(kind.RollbackUpgrade(ctx, st.manifest->Elements[0]));

  // The list in resources is a copy taken before the removal, so its ref can still be used to ask
  // for the deleted entity.
  ASSERT_TRUE(kind.Remove(ctx, st.manifest->Elements[0]));
  EXPECT_FALSE(st.s.entities.Entity(resources[0]["ref"]));
  EXPECT_TRUE(st.Stored()["resources"].empty());
}

}  // namespace
}  // namespace yub::addon::elements::service
