// The upgrade context's hooks against the fake's instance record: staging before the commit, the
// state across runs, the hand-over at the commit and the removal of the state.
#include "addon-tool/cmd/instance/upgrade/context.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "addon-tool/cmd/instance/upgrade/state.h"
#include "addon-tool/cmd/instance/upgrade/upgrade_stand.h"

namespace yub::addon::cmd::instance::upgrade {
namespace {

using nlohmann::json;
namespace inst = yub::addon::instance;

errors::Status Save(instance::Context& ctx) { return ctx.EntityInstance()->Update(*ctx.Instance()); }

std::string Plain(const std::optional<json>& v) { return v && v->is_string() ? v->get<std::string>() : "<none>"; }

// The load steps hand on proofs that only they make.
static_assert(!std::is_default_constructible_v<SolutionLoaded>);
static_assert(!std::is_default_constructible_v<TypesRealized>);
static_assert(!std::is_default_constructible_v<InstanceLoaded>);

// The operation context owns the record it binds: what it handed out (the payload, the element
// contexts' view of it, the property bag) follows the record's saves and reloads, also a change
// that another writer made in between, and the instance key stays on the payload it writes.
TEST(OperationContext, WhatItHandsOutFollowsTheRecordItOwns) {
  UpgradeStand stand;
  instance::Context& ctx = *stand.ctx;
  ASSERT_NE(ctx.InstancePrototype(), nullptr);
  EXPECT_EQ(ctx.InstancePrototype()->Manifest.Version, "1.0.0");
  elements::element::Context element = ctx.BuildElementContext(inst::Element{.Name = "web"});
  ASSERT_EQ(element.Instance, ctx.Instance());

  auto types = inst::EntityTypeSpec().GetRemoteTypes(stand.s.client);
  ASSERT_TRUE(types);
  auto other = types->GetEntityById(stand.instance_id);
  ASSERT_TRUE(other);
  other->Object().Prototype = stand.target_id;
  other->Object().Status = "FAILED";
  ASSERT_TRUE(other->Update(other->Object()));

  ASSERT_TRUE(ctx.ReloadInstance());
  EXPECT_EQ(element.Instance, ctx.Instance());
  EXPECT_EQ(element.Instance->Status, "FAILED");
  EXPECT_EQ(ctx.Instance()->EncryptionKey, kStandKey);
  ASSERT_NE(ctx.InstancePrototype(), nullptr);
  EXPECT_EQ(ctx.InstancePrototype()->Manifest.Version, "1.1.0");
  EXPECT_EQ(Plain(ctx.Properties()->Get("DbPassword")), "pw-1");

  ctx.Properties()->Set("Mode", "c");
  ASSERT_TRUE(ctx.SaveInstance());
  EXPECT_EQ(stand.Stored()["encryptionKey"], kStandKey);
  EXPECT_EQ(stand.StoredProperties()["Mode"], "c");
  EXPECT_EQ(element.Instance, ctx.Instance());
}

TEST(UpgradeContext, StagesWritesUntilTheCommitAndDropsTheStateAfterwards) {
  UpgradeStand stand;
  instance::Context& ctx = *stand.ctx;
  {
    Context up(ctx);
    ASSERT_TRUE(up.AttachToInstance());
    EXPECT_TRUE(up.SourcePrototype.empty());
    EXPECT_NE(ctx.Properties(), up.InstanceProperties);  // the combined bag
    // No prototypes: a save writes no state.
    ASSERT_TRUE(Save(ctx));
    EXPECT_FALSE(stand.StoredProperties().contains(kStateProperty));

    up.SourcePrototype = stand.source_id;
    up.TargetPrototype = stand.target_id;
    ctx.Properties()->Set("stage", "1");
    ctx.Properties()->SetSecure("NewSecret", "s3");
    ctx.Properties()->Set("Mode", "b");  // staged over the instance's own value
    EXPECT_EQ(Plain(ctx.Properties()->Get("Mode")), "b");
    EXPECT_EQ(Plain(ctx.Properties()->Get("DbPassword")), "pw-1");
    EXPECT_FALSE(ctx.Instance()->Properties.contains("stage"));
    ASSERT_TRUE(Save(ctx));
    json stored = stand.StoredProperties();
    ASSERT_TRUE(stored.contains(kStateProperty)) << stored;
    const json& state = stored[kStateProperty];
    SCOPED_TRACE(state.dump());
    EXPECT_EQ(state["sourcePrototype"], stand.source_id);
    EXPECT_EQ(state["targetPrototype"], stand.target_id);
    EXPECT_EQ(state["properties"]["stage"], "1");
    EXPECT_TRUE(state["properties"]["NewSecret"].get<std::string>().starts_with("secure@"));
    EXPECT_TRUE(state["properties"].contains(inst::kEncryptionMarker));
    EXPECT_EQ(stored["Mode"], "a");
    EXPECT_FALSE(stored.contains("stage"));
    // Listings never show the state.
    EXPECT_FALSE(ctx.Properties()->GetAll().contains(kStateProperty));
    EXPECT_FALSE(up.InstanceProperties->GetAll().contains(kStateProperty));
    EXPECT_EQ(ctx.Properties()->GetAll().at("stage"), "1");
  }
  // The upgrade context is gone: the operation context keeps the instance's own bag.
  EXPECT_EQ(Plain(ctx.Properties()->Get("Mode")), "a");

  // A second run restores both prototypes and the staged values.
  auto again = stand.NewBoundContext(StandManifest("1.1.0"));
  Context up(*again);
  ASSERT_TRUE(up.AttachToInstance());
  EXPECT_EQ(up.SourcePrototype, stand.source_id);
  EXPECT_EQ(up.TargetPrototype, stand.target_id);
  EXPECT_EQ(Plain(again->Properties()->Get("NewSecret")), "s3");
  EXPECT_EQ(Plain(again->Properties()->Get("Mode")), "b");

  // The commit: the staged values move into the instance's own map, secure ones enciphered.
  again->Instance()->Prototype = stand.target_id;
  ASSERT_TRUE(Save(*again));
  EXPECT_EQ(again->Properties(), up.InstanceProperties);
  EXPECT_FALSE(up.UpgradeProperties);
  EXPECT_EQ(again->Instance()->Properties.at("stage"), "1");
  EXPECT_TRUE(again->Instance()->Properties.at("NewSecret").get<std::string>().starts_with("secure@"));
  EXPECT_EQ(Plain(again->Properties()->Get("NewSecret")), "s3");
  EXPECT_EQ(Plain(again->Properties()->Get("Mode")), "b");
  // The next save keeps the prototypes only, the one after clearing them nothing.
  ASSERT_TRUE(Save(*again));
  json committed = stand.StoredProperties();
  EXPECT_EQ(committed["stage"], "1");
  EXPECT_EQ(committed[kStateProperty]["targetPrototype"], stand.target_id);
  EXPECT_FALSE(committed[kStateProperty].contains("properties")) << committed;
  up.SourcePrototype.clear();
  up.TargetPrototype.clear();
  ASSERT_TRUE(Save(*again));
  EXPECT_FALSE(stand.StoredProperties().contains(kStateProperty));
  EXPECT_TRUE(again->Properties()->ValidateEncryption());
}

TEST(UpgradeContext, StateRoundTripAndRemoval) {
  inst::PropertyMap map;
  auto bag = inst::NewPropertyBag(map);
  auto none = GetUpgradeStateProperty(*bag);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  StateProperty state{.SourcePrototype = "s", .TargetPrototype = "t", .Properties = inst::PropertyMap{{"x", 1}}};
  ASSERT_TRUE(UpdateUpgradeStateProperty(*bag, state));
  auto read = GetUpgradeStateProperty(*bag);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->TargetPrototype, "t");
  EXPECT_EQ((*read)->Properties->at("x"), 1);
  for (const std::optional<StateProperty>& gone :
       {std::optional<StateProperty>(), std::optional<StateProperty>(StateProperty{.SourcePrototype = "s"})}) {
    ASSERT_TRUE(UpdateUpgradeStateProperty(*bag, state));
    ASSERT_TRUE(UpdateUpgradeStateProperty(*bag, gone));
    EXPECT_FALSE(map.contains(kStateProperty));
  }
  map[kStateProperty] = "not a state";
  EXPECT_FALSE(GetUpgradeStateProperty(*bag));
}

}  // namespace
}  // namespace yub::addon::cmd::instance::upgrade
