// Test stand for element operations: the Pellory fake with a logged-in client, the instance
// record "acme.db-1.0.0-prod" of the add-on acme/db 1.0.0 in it (its types declared), sibling
// instances, a transaction log, a solutions organization and an element context over all of it.
// Header only; tests include it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "addon-tool/elements/element/context.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/instance/resource_store.h"
#include "addon-tool/instance/saga/saga.h"
#include "addon-tool/plr/rde/rde_stand.h"
#include "addon-tool/solution/org/org.h"

namespace yub::addon::elements::element {

struct ContextStand {
  ContextStand() {
    EXPECT_TRUE(type.Realize());
    auto made = type.CreateEntity("acme.db-1.0.0-prod", NewInstance("prod"));
    EXPECT_TRUE(made) << made.error().Plain();
    if (made) {
      EXPECT_TRUE(made->Resolve());
      record = std::make_unique<instance::InstanceEntity>(std::move(*made));
    }
    auto logs = instance::saga::EntityTypeSpec().GetLocalType(s.client);
    EXPECT_TRUE(logs.Realize());
    s.fake.https().ClearJournal();
  }

  static instance::Instance NewInstance(const std::string& name) {
    instance::Instance i;
    i.Name = name;
    i.SolutionName = "db";
    i.SolutionVendor = "acme";
    i.SolutionVersion = "1.0.0";
    i.Status = "IN_PROGRESS";
    i.Runtime = instance::Runtime{.SdkVersion = "1.2.3", .GoVersion = "gcc 12", .PlrVersion = "10.6.1",
                                  .Environment = "test"};
    return i;
  }

  // The context of the element over the instance and the siblings given, with a running log of
  // that id when one is given.
  Context Make(const std::string& element, std::vector<instance::InstanceEntity> siblings = {},
               const std::string& log_id = "") {
    Context c;
    c.Client = s.client;
    c.ElementName = element;
    c.Instance = &record->Object();
    c.EntityInstance = record.get();
    c.Siblings = siblings;
    c.Properties = c.Instance->NewPropertyBag();
    c.Resources = instance::NewResourceStore(*c.Instance, std::move(siblings));
    c.Runtime = *c.Instance->Runtime;
    c.Manifest = manifest;
    if (!log_id.empty()) {
      auto chain = instance::saga::LoadTransaction(s.client, {"acme", "db", "prod"});
      EXPECT_TRUE(chain);
      if (chain) {
        auto log = chain->NewLog(log_id, {});
        EXPECT_TRUE(log) << log.error().Plain();
        if (log) c.TransactionLog = TransactionLog(*log);
      }
    }
    return c;
  }

  // The solutions organization record of that type version, in Pellory and in the context.
  void AddLandingZone(Context& c, const nlohmann::json& payload, const std::string& version = "1.2.0") {
    const std::string id = testsupport::AddSolutionsOrganization(s.types, s.entities, version, payload);
    auto types = solution::org::EntityTypeSpec().GetRemoteTypes(s.client);
    ASSERT_TRUE(types) << types.error().Plain();
    auto found = types->FindEntityById(id);
    ASSERT_TRUE(found && *found);
    org = std::make_unique<entity::Entity<solution::org::Organization>>(std::move(**found));
    c.Organization = &org->Object();
    c.OrganizationEntityInstance = org.get();
  }

  // The instance payload as Pellory holds it.
  nlohmann::json Stored() const { return s.entities.Entity(record->Identifier())->at("entity"); }
  std::size_t InstanceWrites() {
    return s.Sent("PUT", "/cloudapi/1.0.0/entities/" + record->Identifier()).size();
  }

  plr::rde::RdeStand s;
  entity::Type<instance::Instance> type = instance::EntityTypeSpec().GetLocalType(s.client);
  std::unique_ptr<instance::InstanceEntity> record;
  std::unique_ptr<entity::Entity<solution::org::Organization>> org;
  std::shared_ptr<solution::Manifest> manifest = [] {
    auto m = std::make_shared<solution::Manifest>();
    m->Vendor = "acme";
    m->Name = "db";
    m->Version = "1.0.0";
    return m;
  }();
};

}  // namespace yub::addon::elements::element
