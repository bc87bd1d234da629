// The add-on record: its declaration, its JSON form, and records that Pellory's schema check
// takes (the fake resolves against the declared schema).
#include "addon-tool/solution/addon.h"

#include <gtest/gtest.h>

#include <sstream>

#include "addon-tool/plr/rde/rde_stand.h"

namespace yub::addon::solution {
namespace {

using nlohmann::json;

Manifest Bare() {
  std::istringstream in(R"(name: db
vendor: acme
version: 1.2.0
friendlyName: Database
inputs:
  - name: size
    description: Disk size
)");
  auto m = LoadManifest(in);
  EXPECT_TRUE(m) << m.error().Plain();
  return *m;
}

TEST(SolutionRecord, Declaration) {
  const auto& spec = EntityTypeSpec();
  EXPECT_EQ(spec.GetName(), "Solution Add-On");
  EXPECT_EQ(spec.GetDescription(), "Solution Add-On configuration state.");
  ASSERT_TRUE(spec.GetLocalSchema());
  EXPECT_EQ((*spec.GetLocalSchema())["$ref"], "#/$defs/AddOn");
  plr::rde::RdeStand s;
  auto own = spec.GetLocalType(s.client);
  EXPECT_EQ(own.Identifier(), "urn:nebrix:type:halvek:solutions_add_on:1.0.0");
  EXPECT_EQ(own.BehaviorIdentifier("createInstance"),
            "urn:nebrix:behavior-interface:createInstance:halvek:solutions_add_on:1.0.0");
  ASSERT_EQ(spec.GetBehaviors().size(), 2u);
  EXPECT_EQ(spec.GetBehaviors()[0].Behavior, "realize");
  EXPECT_EQ(spec.GetBehaviors()[0].Timeout, 3600);
  EXPECT_EQ(spec.GetBehaviors()[1].Behavior, "createInstance");
  EXPECT_EQ(spec.GetBehaviors()[1].Timeout, 18000);
  EXPECT_EQ(spec.GetBehaviors()[1].AccessControl, "urn:nebrix:accessLevel:FullControl");

  struct Case {
    const char* status;
    bool running;
  } cases[] = {{kStatusPending, true}, {kStatusInProgress, true}, {kStatusReady, false}, {kStatusFailed, false}};
  for (const auto& c : cases) EXPECT_EQ(Solution{.Status = c.status}.IsRunning(), c.running) << c.status;
}

TEST(SolutionRecord, BareManifestWithoutOriginResolves) {
  plr::rde::RdeStand s;
  auto type = EntityTypeSpec().GetLocalType(s.client);
  ASSERT_TRUE(type.Realize());
  Solution payload{.Status = kStatusReady, .Manifest = Bare()};
  const std::string name = payload.Manifest.Identifier();
  EXPECT_EQ(name, "acme.db-1.2.0");
  auto made = type.CreateEntity(name, payload);
  ASSERT_TRUE(made) << made.error().Plain();
  auto resolved = made->Resolve();
  ASSERT_TRUE(resolved) << resolved.error().Plain();
  EXPECT_TRUE(made->Resolved());

  json stored = s.entities.Entity(made->Identifier())->at("entity");
  EXPECT_TRUE(stored["origin"].is_null());
  EXPECT_EQ(stored["icon"], "");
  EXPECT_EQ(stored["manifest"]["description"], "");
  EXPECT_EQ(stored["manifest"]["elements"], json::array());

  ASSERT_TRUE(made->Reload());
  EXPECT_FALSE(made->Object().Origin);

  // With an origin, written and read back; the older form without description does not resolve,
  // and an input stored without type reads as "String".
  made->Object().Origin = Origin{.CatalogItemId = "item-1"};
  ASSERT_TRUE(made->Update(made->Object()));
  stored = s.entities.Entity(made->Identifier())->at("entity");
  EXPECT_EQ(stored["origin"], json({{"catalogItemId", "item-1"}}));
  stored["manifest"].erase("description");
  stored["manifest"]["inputs"][0].erase("type");
  std::string old_id = s.entities.AddEntity({{"name", name},
                                              {"entityType", type.Identifier()},
                                              {"state", "PRE_CREATED"},
                                              {"entity", stored}});
  auto old = type.GetEntityById(old_id);
  ASSERT_TRUE(old);
  auto refused = old->Resolve();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "entity.manifest: required key \"description\" is missing");
  EXPECT_EQ(old->Object().Origin, (Origin{.CatalogItemId = "item-1"}));
  EXPECT_EQ(old->Object().Manifest.Inputs[0].Type, "String");
}

}  // namespace
}  // namespace yub::addon::solution
