// What a run that ends without an instance removes of the records of its instance's name.
#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/cmd/instance/context_test_peer.h"

#include <gtest/gtest.h>

#include "addon-tool/instance/request/request.h"
#include "addon-tool/instance/saga/saga.h"
#include "addon-tool/instance/task/task.h"
#include "addon-tool/plr/rde/rde_stand.h"

namespace yub::addon::cmd::instance {
namespace {

namespace inst = yub::addon::instance;

// A create that failed before it made its own request (another run's record of the name is
// there): a live run's records stay, a dead run's go.
TEST(PurgeInstanceLeftovers, ARunWithoutItsOwnRequestLeavesALiveRunsRecords) {
  for (const bool live : {true, false}) {
    plr::rde::RdeStand s;
    ASSERT_TRUE(inst::request::EntityTypeSpec().GetLocalType(s.client).Realize());
    ASSERT_TRUE(inst::task::EntityTypeSpec().GetLocalType(s.client).Realize());
    ASSERT_TRUE(inst::saga::EntityTypeSpec().GetLocalType(s.client).Realize());
    auto other = inst::request::NewRequest(s.client, {"acme", "db", "a1"}, "create", {}, "admin", 1, "");
    ASSERT_TRUE(other) << other.error().Plain();
    // A stamp that changes is a live run's; one long past, a run that is gone.
    if (live) {
      other->StartWatchdogTimer();
    } else {
      const std::string id = other->Entity()->Identifier();
      auto record = s.entities.Entity(id);
      ASSERT_TRUE(record);
      (*record)["entity"]["watchdogTimer"] = "2026-01-01T00:00:00Z";
      ASSERT_TRUE(s.entities.RemoveEntity(id));
      s.entities.AddEntity(*record);
    }

    Context ctx;
    ContextTestPeer::Inputs(ctx).Client = s.client;
    solution::Manifest manifest;
    manifest.Vendor = "acme";
    manifest.Name = "db";
    ContextTestPeer::Manifest(ctx) = std::make_shared<const solution::Manifest>(manifest);
    ContextTestPeer::InstanceName(ctx) = "a1";
    ASSERT_TRUE(ctx.PurgeInstanceLeftovers());

    auto left = inst::request::FindRequests(s.client, {"acme", "db", "a1"});
    ASSERT_TRUE(left) << left.error().Plain();
    EXPECT_EQ(left->size(), live ? 1u : 0u) << (live ? "live" : "dead");
    other->StopWatchdogTimer();
  }
}

}  // namespace
}  // namespace yub::addon::cmd::instance
