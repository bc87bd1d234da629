// Test stand of the upgrade package: the Pellory fake with the record types of the tool, two add-on
// records acme.db 1.0.0 (source) and 1.1.0 (target) with the manifests the test gives, an
// instance a1 of the source made with the instance key, and an operation context bound to it as
// an upgrade run from the target's folder binds it. Header only; tests include it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/cmd/instance/context_test_peer.h"
#include "addon-tool/crypto/cipher.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/instance/property_bag.h"
#include "addon-tool/instance/request/request.h"
#include "addon-tool/instance/saga/saga.h"
#include "addon-tool/instance/task/task.h"
#include "addon-tool/plr/rde/rde_stand.h"
#include "addon-tool/solution/addon.h"

namespace yub::addon::cmd::instance::upgrade {

// Used both to encrypt the instance's properties and as the key of each bound context; the two
// must stay equal for a context to read the secure values.
inline constexpr char kStandKey[] = "K-instance-key";

// Sets only the identity of the add-on. A test that needs inputs or an upgrade path fills those in
// and passes its own manifest to UpgradeStand.
inline solution::Manifest StandManifest(const std::string& version) {
  solution::Manifest m;
  m.Vendor = "acme";
  m.Name = "db";
  m.Version = version;
  return m;
}

// Builds its records in dependency order: the local types, the two add-on records, the instance
// that points at the source record, and last the context, which looks up the target by its
// identifier.
struct UpgradeStand {
  explicit UpgradeStand(solution::Manifest source = StandManifest("1.0.0"),
                        solution::Manifest target = StandManifest("1.1.0")) {
    namespace inst = yub::addon::instance;
    for (auto realized : {inst::request::EntityTypeSpec().GetLocalType(s.client).Realize(),
                          inst::task::EntityTypeSpec().GetLocalType(s.client).Realize(),
                          inst::saga::EntityTypeSpec().GetLocalType(s.client).Realize(),
                          inst::EntityTypeSpec().GetLocalType(s.client).Realize()}) {
      // Fatal gtest assertions cannot be used in a constructor, so a failure is recorded with
      // EXPECT and construction goes on.
      EXPECT_TRUE(realized);
    }
    auto addons = solution::EntityTypeSpec().GetLocalType(s.client);
    EXPECT_TRUE(addons.Realize());
    auto made_source = addons.CreateEntity("acme.db-" + source.Version,
                                           solution::Solution{.Status = "READY", .Manifest = source});
    auto made_target = addons.CreateEntity("acme.db-" + target.Version,
                                           solution::Solution{.Status = "READY", .Manifest = target});
    EXPECT_TRUE(made_source) << made_source.error().Plain();
    EXPECT_TRUE(made_target) << made_target.error().Plain();
    source_id = made_source->Identifier();
    target_id = made_target->Identifier();

    // The solution fields are filled, so UpgradeInstance does not take its branch that copies them
    // from the source manifest. A test of that branch has to clear SolutionName.
    inst::Instance payload{.Name = "a1", .SolutionName = "db", .SolutionVendor = "acme",
                           .SolutionVersion = source.Version, .Status = "READY", .Prototype = source_id,
                           .EncryptionKey = kStandKey};
    // The bag must be filled before payload is moved into CreateEntity below. It holds one plain
    // and one secure property, so tests can tell the two kinds apart in the stored record.
    auto bag = inst::NewPropertyBag(payload.Properties)->WithNewEncryption(crypto::NewCipher(kStandKey));
    bag->Set("Mode", "a");
    bag->SetSecure("DbPassword", "pw-1");
    // A completed request gives the instance a last request that is neither pending nor in
    // progress.
    payload.Requests.push_back(inst::Request{.Status = "READY", .Operation = "CREATE", .StartedBy = "admin"});
    auto instances = inst::EntityTypeSpec().GetLocalType(s.client);
    EXPECT_TRUE(instances.Realize());
    // With the default source the record is named acme.db-1.0.0-a1.
    auto made = instances.CreateEntity("acme.db-" + source.Version + "-a1", std::move(payload));
    EXPECT_TRUE(made) << made.error().Plain();
    instance_id = made->Identifier();

    // The target manifest can be moved only here, because the target record above was made from a
    // copy of it.
    ctx = NewBoundContext(std::move(target));
  }

  // An operation context of a new run from the target's folder, the instance loaded.
  std::unique_ptr<instance::Context> NewBoundContext(solution::Manifest target) {
    namespace inst = yub::addon::instance;
    // The fields are set directly through the test peer, without going through command flags.
    // LoadInstance comes last, once the client, name, key and types are in place.
    auto out = std::make_unique<instance::Context>();
    ContextTestPeer::Inputs(*out).Client = s.client;
    ContextTestPeer::InstanceName(*out) = "a1";
    ContextTestPeer::EncryptionKey(*out) = kStandKey;
    // The context's manifest is the argument, while its solution comes from the stored target
    // record. A test can therefore pass a manifest that differs from the record.
    ContextTestPeer::Manifest(*out) = std::make_shared<const solution::Manifest>(std::move(target));
    auto instance_types = inst::EntityTypeSpec().GetRemoteTypes(s.client);
    auto addon_types = solution::EntityTypeSpec().GetRemoteTypes(s.client);
    EXPECT_TRUE(instance_types && addon_types);
    ContextTestPeer::EntityTypes(*out) = std::move(*instance_types);
    ContextTestPeer::SolutionEntityTypes(*out) = std::move(*addon_types);
    auto found = out->SolutionEntityTypes().FindEntityById(target_id);
    EXPECT_TRUE(found && *found);
    // The entity is moved out of found, so the next line reads the solution through the context.
    ContextTestPeer::SolutionEntityInstance(*out).emplace(std::move(**found));
    ContextTestPeer::Solution(*out) = out->SolutionEntityInstance()->Object();
    auto loaded = out->LoadInstance(ContextTestPeer::Types());
    EXPECT_TRUE(loaded) << loaded.error().Plain();
    return out;
  }

  // The instance record's payload as stored.
  nlohmann::json Stored() { return s.entities.Entity(instance_id)->at("entity"); }
  // Gives an empty object when the record has no properties, so a test can look up keys without
  // checking for that first.
  nlohmann::json StoredProperties() { return Stored().value("properties", nlohmann::json::object()); }

  // Declared before ctx, so the context, which is set up with this stand's client, is destroyed
  // first.
  plr::rde::RdeStand s;
  std::string source_id, target_id, instance_id;
  std::unique_ptr<instance::Context> ctx;
};

}  // namespace yub::addon::cmd::instance::upgrade
