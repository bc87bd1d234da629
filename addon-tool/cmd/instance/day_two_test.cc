// The shared steps of the day-two operations against the fake's transaction-log records.
#include "addon-tool/cmd/instance/day_two.h"
#include "addon-tool/cmd/instance/context_test_peer.h"

#include <gtest/gtest.h>

#include "addon-tool/crypto/cipher.h"
#include "addon-tool/plr/rde/rde_stand.h"

namespace yub::addon::cmd::instance {
namespace {

namespace inst = yub::addon::instance;
namespace saga = yub::addon::instance::saga;
using testsupport::PelloryFake;

// Feeds hand-made summary lists to the check; no server is involved.
TEST(RefuseFailedOperationTest, OnlyAFailedLifeCycleOperationAsTheNewestSummaryRefuses) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> summaries;  // operation, status; oldest first
    std::string refusal;                                          // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"CREATE", "FAILED"}}, "instance 'a1' has a failed operation 'CREATE'"},
      {{{"CREATE", "READY"}, {"DELETE", "FAILED"}}, "instance 'a1' has a failed operation 'DELETE'"},
      {{{"CREATE", "READY"}, {"UPGRADE", "FAILED"}}, "instance 'a1' has a failed operation 'UPGRADE'"},
      {{{"CREATE", "READY"}, {"ROLLBACK", "FAILED"}}, "instance 'a1' has a failed operation 'ROLLBACK'"},
      // A failed publication is resumed by the next one.
      {{{"CREATE", "READY"}, {"PUBLISH", "FAILED"}}, ""},
      // Only the newest counts.
      {{{"CREATE", "FAILED"}, {"CREATE", "READY"}}, ""},
      {{{"UPGRADE", "FAILED"}, {"PUBLISH", "READY"}}, ""},
      {{{"CREATE", "READY"}}, ""},
      {{{"CREATE", "IN_PROGRESS"}}, ""},
      {{}, ""},
  };
  // Each case gets a new record and context, so no summary carries over to the next.
  for (const auto& c : cases) {
    inst::Instance record;
    record.Name = "a1";
    for (const auto& [operation, status] : c.summaries)
      record.Requests.push_back(inst::Request{.Status = status, .Operation = operation});
    Context ctx;
    // The context keeps a pointer to the local record, which has to outlive the check.
    ContextTestPeer::Instance(ctx) = &record;
    auto s = RefuseFailedOperation(ctx);
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(s) << c.summaries.size() << " summaries: " << s.error().Plain();
    } else {
      ASSERT_FALSE(s) << c.refusal;
      EXPECT_EQ(s.error().Plain(), c.refusal);
    }
  }
  // A context with no instance bound is accepted as well.
  Context none;
  EXPECT_TRUE(RefuseFailedOperation(none));
}

// The run inside the agent machine finds the instance as the agent run left it.
TEST(ValidateInstanceFromAgentTest, TheInstanceMustBePendingForTheOperation) {
  struct Case {
    std::string operation;  // empty: a custom one
    std::string status;     // the instance's
    std::vector<std::pair<std::string, std::string>> summaries;
    std::string refusal;
  };
  // Rows that break two rules also fix the order of the checks. CREATE with everything READY is
  // refused for its request status, because a create does not look at the instance's own status.
  // DELETE on a READY instance is refused for the instance, before its PENDING summary is
  // considered.
  const std::vector<Case> cases = {
      {"CREATE", "PENDING", {{"CREATE", "PENDING"}}, ""},
      {"CREATE", "PENDING", {}, "instance 'a1' is in unexpected state"},
      {"CREATE", "READY", {{"CREATE", "READY"}}, "expected instance 'a1' request status to be PENDING but was READY"},
      {"DELETE", "READY", {{"DELETE", "PENDING"}}, "expected instance 'a1' status to be PENDING but was READY"},
      {"DELETE", "PENDING", {}, "instance a1 is in unexpected state"},
      {"DELETE", "PENDING", {{"CREATE", "READY"}, {"DELETE", "PENDING"}}, ""},
      {"DELETE", "PENDING", {{"CREATE", "PENDING"}}, "expected instance 'a1' operation to be DELETE but was CREATE"},
      {"UPGRADE", "PENDING", {{"CREATE", "READY"}, {"UPGRADE", "PENDING"}}, ""},
      {"UPGRADE", "PENDING", {{"DELETE", "FAILED"}, {"UPGRADE", "PENDING"}}, "cannot upgrade partially deleted instance"},
      {"ROLLBACK", "PENDING", {{"DELETE", "FAILED"}, {"ROLLBACK", "PENDING"}}, "cannot rollback partially deleted instance"},
      {"ROLLBACK", "PENDING", {{"UPGRADE", "PENDING"}}, "expected instance 'a1' operation to be ROLLBACK but was UPGRADE"},
      {"", "READY", {{"CREATE", "READY"}, {"backup", "PENDING"}}, ""},
      {"", "READY", {{"CREATE", "READY"}, {"frob", "PENDING"}},
       "expected an instance 'a1' operation to be one of 'backup,restore' but was 'frob'"},
  };
  // Two operations are declared so that the refusal of "frob" shows the joined list
  // 'backup,restore'.
  auto manifest = std::make_shared<solution::Manifest>();
  manifest->Operations = {{.Name = "backup"}, {.Name = "restore"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.refusal);
    inst::Instance record;
    record.Name = "a1";
    record.Status = c.status;
    // The same key goes into the record and into the cipher below, so the upgrade and rollback
    // rows get past the encryption check and reach the rule they are about.
    record.EncryptionKey = "K";
    for (const auto& [operation, status] : c.summaries)
      record.Requests.push_back(inst::Request{.Status = status, .Operation = operation});
    inst::PropertyMap map;
    Context ctx;
    ContextTestPeer::Instance(ctx) = &record;
    ContextTestPeer::Manifest(ctx) = manifest;
    ContextTestPeer::Properties(ctx) = inst::NewPropertyBag(map)->WithNewEncryption(crypto::NewCipher("K"));
    auto s = ValidateInstanceFromAgent(ctx, c.operation);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s) << s.error().Plain();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Plain(), c.refusal);
    }
  }
  // An upgrade wants the instance's key.
  inst::Instance record;
  // EncryptionKey stays empty while status and summary are those of an acceptable upgrade, so the
  // key alone can cause the refusal.
  record.Name = "a1";
  record.Status = "PENDING";
  record.Requests.push_back(inst::Request{.Status = "PENDING", .Operation = "UPGRADE"});
  Context ctx;
  ContextTestPeer::Instance(ctx) = &record;
  ContextTestPeer::Manifest(ctx) = manifest;
  // No property bag is set either, which shows that the missing key is reported before the
  // properties are examined.
  auto keyless = ValidateInstanceFromAgent(ctx, "UPGRADE");
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().Plain(), "encryption key is required when executed by solutions service account");
  Context none;
  // A create may find no instance yet, so nothing is checked.
  EXPECT_TRUE(ValidateInstanceFromAgent(none, "CREATE"));
}

// Gives each test a stand with an empty chain for instance "a1" and a context that has not loaded
// it. Leave and Chain load transactions of their own, so what they do is not seen through the
// context's copy.
class LeftoverLogsTest : public ::testing::Test {
 protected:
  LeftoverLogsTest() {
    // The local type of the log records is realized before any test creates one.
    EXPECT_TRUE(saga::EntityTypeSpec().GetLocalType(s.client).Realize());
    ContextTestPeer::Inputs(ctx).Client = s.client;
    auto manifest = std::make_shared<solution::Manifest>();
    // Vendor, name and instance name have to match the key {"acme", "db", "a1"} used by Leave and
    // Chain, or the context would address another chain.
    manifest->Vendor = "acme";
    manifest->Name = "db";
    manifest->Version = "1.0.0";
    ContextTestPeer::Manifest(ctx) = manifest;
    ContextTestPeer::InstanceName(ctx) = "a1";
  }

  // Logs made in this order by an earlier run, each left with the given outcome.
  void Leave(const std::vector<std::pair<std::string, std::string>>& logs) {
    // Loaded apart from ctx, so the function under test must read the chain from the server
    // itself.
    auto t = saga::LoadTransaction(s.client, {"acme", "db", "a1"});
    ASSERT_TRUE(t);
    for (const auto& [id, outcome] : logs) {
      auto log = t->NewLog(id, {});
      // A fatal assertion leaves only this helper, not the test that called it.
      ASSERT_TRUE(log) << log.error().Plain();
      // Any other outcome, such as "running", leaves the log as NewLog made it.
      if (outcome == "success") {
        ASSERT_TRUE((*log)->Complete());
      } else if (outcome == "error") {
        ASSERT_TRUE((*log)->Fail(errors::New("broke")));
      }
      // Each new log becomes the head, so the last id is the head's and ids[0] the root's.
      ids.push_back((*log)->Entity()->Identifier());
    }
    // Forgets the requests sent while setting up, so that Deleted sees just those of the code
    // under test.
    s.fake.https().ClearJournal();
  }
  // "<log id>=<status>" from root to head, as stored.
  std::vector<std::string> Chain() {
    auto t = saga::LoadTransaction(s.client, {"acme", "db", "a1"});
    EXPECT_TRUE(t);
    std::vector<std::string> out;
    for (const auto& l : t->Logs()) out.push_back(l->Identifier() + "=" + l->Status());
    return out;
  }
  // The record ids of the deletes sent, in order.
  std::vector<std::string> Deleted() {
    std::vector<std::string> out;
    // The record id is what follows the last slash of the path.
    for (const auto& r : s.SentMatching("DELETE", "/cloudapi/1\\.0\\.0/entities/.*"))
      out.push_back(r.path.substr(r.path.rfind('/') + 1));
    return out;
  }

  // Declared before ctx, hence built first and destroyed last: the stand outlives the context that
  // uses its client.
  plr::rde::RdeStand s;
  Context ctx;
  std::vector<std::string> ids;  // of the logs left, root first
};

TEST_F(LeftoverLogsTest, EveryLogIsRemovedHeadFirstWhateverItsStatus) {
  // One log of each status, since the removal must not depend on it.
  Leave({{"/create/prelude", "success"}, {"/invoke/operation", "error"}, {"/publish/prelude", "running"}});
  auto removed = RemoveLeftoverLogs(ctx);
  ASSERT_TRUE(removed) << removed.error().Plain();
  // Three logs are deleted in the order ids[2], ids[1], ids[0], from the head down to the root.
  EXPECT_EQ(Deleted(), (std::vector<std::string>{ids[2], ids[1], ids[0]}));
  EXPECT_TRUE(Chain().empty());
  // The context keeps the chain after the purge, now with a count of 0.
  ASSERT_TRUE(ctx.Transaction());
  EXPECT_EQ(ctx.Transaction()->Count(), 0u);

  // Nothing left: nothing is sent but the read of the chain.
  s.fake.https().ClearJournal();
  // Without this the second call would use the emptied chain in memory and not show what is
  // stored.
  ctx.ForgetTransaction();
  EXPECT_TRUE(RemoveLeftoverLogs(ctx));
  EXPECT_TRUE(Deleted().empty());
}

TEST_F(LeftoverLogsTest, AFailedRemovalStopsAndIsReturned) {
  Leave({{"/create/prelude", "success"}, {"/create/element/db", "success"}, {"/create/prologue", "success"}});
  // The fault matches the middle record only, so the delete of the head gets through and the one
  // after it fails.
  s.fake.InjectFault("DELETE", "/cloudapi/1\\.0\\.0/entities/" + ids[1], -1, PelloryFake::ErrorFault(400, "refused"));
  auto removed = RemoveLeftoverLogs(ctx);
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().Plain().find("refused"), std::string::npos) << removed.error().Plain();
  s.fake.ClearFaults();
  // The head went first; the root was never tried.
  EXPECT_EQ(Chain(), (std::vector<std::string>{"/create/prelude=success", "/create/element/db=success"}));
}

TEST_F(LeftoverLogsTest, ARunningHeadFailsWithTimedOutAndOthersStayAsTheyAre) {
  // The root has ended and only the head is running, as when a run was cut off in its last step.
  Leave({{"/publish/prelude", "success"}, {"/publish/prologue", "running"}});
  ASSERT_TRUE(FailRunningHead(ctx));
  EXPECT_EQ(Chain(), (std::vector<std::string>{"/publish/prelude=success", "/publish/prologue=error"}));
  auto t = saga::LoadTransaction(s.client, {"acme", "db", "a1"});
  ASSERT_TRUE(t);
  // Only the beginning is compared, so the stored text may go on after it.
  EXPECT_TRUE(t->Head()->Entity()->Object().Error.starts_with("timed out")) << t->Head()->Entity()->Object().Error;

  // A head that is not running is left alone; so is an empty chain.
  s.fake.https().ClearJournal();
  // The context still holds the chain whose head has just been failed, so this call finds nothing
  // running and sends no update.
  ASSERT_TRUE(FailRunningHead(ctx));
  EXPECT_TRUE(s.SentMatching("PUT", ".*").empty());
  ASSERT_TRUE(RemoveLeftoverLogs(ctx));
  // Makes the last call load the chain again, now empty and therefore without a head.
  ctx.ForgetTransaction();
  EXPECT_TRUE(FailRunningHead(ctx));
}

}  // namespace
}  // namespace yub::addon::cmd::instance
