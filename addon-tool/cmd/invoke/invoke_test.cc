// The command of one custom operation, its one activity and the checks of both paths on the
// instance's summaries.
#include "addon-tool/cmd/invoke/invoke.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "addon-tool/cmd/factory_stand.h"
#include "addon-tool/cmd/instance/triggers.h"
#include "addon-tool/cmd/instance/context_test_peer.h"
#include "addon-tool/plr/rde/rde_stand.h"

namespace yub::addon::cmd::invoke {
namespace {

namespace inst = yub::addon::instance;

// The required input and the one marked Delete let the command test see that both kinds get a
// flag. Timeout 7 is there to be found again in the trigger that BuildActivities makes.
solution::Operation Backup() {
  solution::Operation op{.Name = "backup", .Description = "Back the data up", .Action = "backup", .Timeout = 7};
  op.Inputs.push_back(solution::Input{.Name = "Target", .Required = true});
  op.Inputs.push_back(solution::Input{.Name = "Old", .Delete = true});
  return op;
}

TEST(InvokeCommandTest, OneLeafPerOperationWithItsInputFlagsBeforeTheInstanceFlags) {
  FactoryStand stand;
  CommandPtr op = NewOperationInstance(stand.f, Backup());
  EXPECT_EQ(op->name, "backup");
  EXPECT_EQ(op->short_help, "Back the data up");
  ASSERT_EQ(op->children.size(), 1u);
  const Command& leaf = *op->children[0];
  EXPECT_EQ(leaf.name, "instance");
  EXPECT_EQ(leaf.short_help, "Back the data up");
  EXPECT_TRUE(leaf.run && leaf.pre_run);
  std::vector<std::string> names;
  // Options that have only a short name or none are left out, and one with several long names
  // counts under its first.
  for (const CLI::Option* o : leaf.flags->get_options()) {
    if (!o->get_lnames().empty()) names.push_back(o->get_lnames().front());
  }
  // An input marked for deletion has its flag too.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // An absent name gets the index names.size(), so this line proves the flag is there. The
  // comparisons after it form a chain that ends at "iso", the last index, so a missing flag
  // anywhere in the chain fails too.
  ASSERT_LT(at("input-target"), static_cast<long>(names.size()));
  EXPECT_LT(at("username"), at("input-target"));
  EXPECT_LT(at("input-target"), at("input-old"));
  EXPECT_LT(at("input-old"), at("name"));
  EXPECT_LT(at("name"), at("encryption-key"));
  EXPECT_LT(at("encryption-key"), at("iso"));
  EXPECT_EQ(at("iso"), static_cast<long>(names.size()) - 1);
}

// Fills a context by hand through ContextTestPeer, so that each check of RealizeContext runs
// without loading anything first. The context is given the address of record, so a test changes
// the summaries by editing record.Requests.
class InvokeChecksTest : public ::testing::Test {
 protected:
  InvokeChecksTest() {
    instance::ContextTestPeer::Inputs(ctx).Client = s.client;
    instance::ContextTestPeer::InstanceName(ctx) = "a1";
    auto manifest = std::make_shared<solution::Manifest>();
    manifest->Vendor = "acme";
    manifest->Name = "db";
    manifest->Version = "1.0.0";
    // The order matters: the agent check lists the names in its message as 'backup,restore'.
    manifest->Operations = {Backup(), solution::Operation{.Name = "restore", .Action = "restore"}};
    instance::ContextTestPeer::Manifest(ctx) = manifest;
    record.Name = "a1";
  }
  // Only the record's presence counts in these checks; its summaries are the test's.
  void Bind() {
    instance::ContextTestPeer::Instance(ctx) = &record;
    // A test calls this once per case, but the entity is made only the first time; later calls
    // just set the record again.
    if (ctx.EntityInstance()) return;
    auto own = inst::EntityTypeSpec().GetLocalType(s.client);
    ASSERT_TRUE(own.Realize());
    auto made = own.CreateEntity("acme.db-1.0.0-a1", inst::Instance{.Name = "a1"});
    ASSERT_TRUE(made) << made.error().Plain();
    instance::ContextTestPeer::EntityInstance(ctx) = std::move(*made);
  }
  // Success becomes the empty text, so a table can hold the expected outcome as a plain string.
  static std::string Outcome(const errors::Status& s) { return s ? "" : s.error().Plain(); }

  plr::rde::RdeStand s;
  instance::Context ctx;
  inst::Instance record;
  // Holds a reference to ctx, so it must be declared after it. Step stays empty, as no test here
  // runs PrepareStep.
  RealizeContext rc{.Ctx = ctx, .Operation = Backup()};
};

TEST_F(InvokeChecksTest, TheInstanceMustBeAtRestAndItsLastLifeCycleOperationNotFailed) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> summaries;
    std::string cli, remote;
  };
  // A failed PUBLISH after a READY CREATE is let through, while a failed UPGRADE in the same place
  // is refused: the kind of operation decides, not just the last status. A running PUBLISH still
  // blocks both paths.
  const std::vector<Case> cases = {
      {{{"CREATE", "READY"}}, "", ""},
      {{{"CREATE", "READY"}, {"PUBLISH", "FAILED"}}, "", ""},
      {{}, "instance 'a1' is in unexpected state", "instance 'a1' is in unexpected state"},
      {{{"CREATE", "READY"}, {"PUBLISH", "IN_PROGRESS"}}, "instance has a running operation 'PUBLISH'",
       "instance has a running operation 'PUBLISH'"},
      {{{"CREATE", "FAILED"}}, "instance 'a1' has a failed operation 'CREATE'",
       "instance 'a1' has a failed operation 'CREATE'"},
      {{{"CREATE", "READY"}, {"UPGRADE", "FAILED"}}, "instance 'a1' has a failed operation 'UPGRADE'",
       "instance 'a1' has a failed operation 'UPGRADE'"},
  };
  for (const auto& c : cases) {
    record.Requests.clear();
    for (const auto& [op, status] : c.summaries) record.Requests.push_back({.Status = status, .Operation = op});
    Bind();
    SCOPED_TRACE(c.summaries.size());
    EXPECT_EQ(Outcome(rc.ValidateInstanceFromCli()), c.cli);
    EXPECT_EQ(Outcome(rc.ValidateInstanceInvocation()), c.remote);
  }

  // The record still holds the last case, a failed UPGRADE, yet the message is about the key. So
  // the account check comes before the check of the summaries.
  instance::ContextTestPeer::Inputs(ctx).IsSolutionsServiceAccount = true;
  EXPECT_EQ(Outcome(rc.ValidateInstanceInvocation()),
            "operations executed by solutions service account must provide encryption key");
  instance::ContextTestPeer::Inputs(ctx).IsSolutionsServiceAccount = false;
  // Entity and record are both cleared to show an instance that isn't there. The two methods word
  // that differently: "not found" and "does not exist".
  instance::ContextTestPeer::EntityInstance(ctx).reset();
  instance::ContextTestPeer::Instance(ctx) = nullptr;
  EXPECT_EQ(Outcome(rc.ValidateInstanceInvocation()), "instance 'a1' not found");
  EXPECT_EQ(Outcome(rc.ValidateInstance()), "solution instance 'a1' does not exist");
}

TEST_F(InvokeChecksTest, TheAgentRunExpectsAPendingSummaryOfAnOperationOfTheManifest) {
  // rc runs "backup", yet a pending "restore" passes: the name is compared with the operations of
  // the manifest, not with rc.Operation. In the first case the READY CREATE before it does no
  // harm.
  const std::vector<std::pair<std::vector<std::pair<const char*, const char*>>, std::string>> cases = {
      {{{"CREATE", "READY"}, {"restore", "PENDING"}}, ""},
      {{}, "instance 'a1' is in unexpected state"},
      {{{"backup", "IN_PROGRESS"}}, "expected instance 'a1' request status to be PENDING but was IN_PROGRESS"},
      {{{"purge", "PENDING"}}, "expected an instance 'a1' operation to be one of 'backup,restore' but was 'purge'"},
  };
  for (const auto& [summaries, want] : cases) {
    record.Requests.clear();
    for (const auto& [op, status] : summaries) record.Requests.push_back({.Status = status, .Operation = op});
    // Only the record is set, not the entity that Bind makes; the agent check gets by without it.
    instance::ContextTestPeer::Instance(ctx) = &record;
    EXPECT_EQ(Outcome(rc.ValidateInstanceFromAgent()), want);
  }
}

TEST_F(InvokeChecksTest, TheOperationIsOneOnOperationStepOfItsProgram) {
  // The identifier carries the operation's name although Step is still empty, so the list can be
  // built before a step is chosen.
  instance::ActivityList list = rc.BuildActivities();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->GetIdentifier(), "/invoke/operation/backup");
  EXPECT_EQ(list[0]->GetOperation(), "Executing 'on-operation' action");
  // The trigger's fields are on the derived type only, so the cast must succeed before they can be
  // read.
  auto* step = dynamic_cast<instance::TriggersActivity*>(list[0].get());
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->Event, "OnOperation");
  EXPECT_FALSE(step->Element);
  EXPECT_FALSE(step->Error);
  ASSERT_EQ(step->Triggers.size(), 1u);
  EXPECT_EQ(step->Triggers[0].Action, "backup");
  EXPECT_EQ(step->Triggers[0].Timeout, 7);
}

}  // namespace
}  // namespace yub::addon::cmd::invoke
