// The agent run's pieces that need no platform: the argument document, the resource store and
// the checks of each operation entry.
#include "addon-tool/cmd/instance/agent/agent.h"

#include <gtest/gtest.h>

#include "addon-tool/cmd/instance/context_test_peer.h"
#include "addon-tool/crypto/openssl_util.h"

namespace yub::addon::cmd::instance::agent {
namespace {

namespace inst = yub::addon::instance;
using json = nlohmann::json;

// The arguments input carries its JSON document as base64 text, so the tests encode each document
// here, apart from the one that must fail at decoding.
std::string B64(const std::string& s) { return crypto::Base64Encode(crypto::AsBytes(s)); }

// One context and one RealizeContext serve every Load in a test, so a second Load shows what the
// first left behind. ctx must stay declared before rc, which binds a reference to it.
class ArgumentsTest : public ::testing::Test {
 protected:
  errors::Status Load(const std::string& arguments) {
    // A new Agent for each call means that only ctx and the other fields of rc carry over between
    // documents.
    rc.Agent = std::make_unique<Agent>();
    // This name is the target add-on's; the name key inside the document is the instance's.
    rc.Agent->Inputs = {{"name", "db"}, {"vendor", "acme"}, {"version", "1.0.0"}, {"arguments", arguments}};
    return rc.LoadInstanceArguments();
  }
  Context ctx;
  RealizeContext rc{.Ctx = ctx, .Scope = "from-flag", .ScopeAll = false};
};

TEST_F(ArgumentsTest, TheDocumentFeedsTheRunAndOnlyItsOwnKeysCount) {
  // Stale inputs and a stale owner are planted first, so the checks below show replacement and not
  // just the filling of empty fields.
  ContextTestPeer::InputValues(ctx) = {{"name", "db"}};
  ContextTestPeer::Execution(ctx) = ExecutionContext{.Owner = "old"};
  // Keys starting with input- lose that prefix and keep their JSON type: input-Count with 3
  // becomes Count with the number 3. The last three keys have no such prefix and must not turn up
  // among the inputs.
  const json doc = {{"name", "a1"},
                    {"scope", "t1,t2"},
                    {"scope-all", true},
                    {"operation", "delete instance"},
                    {"encryption-key", "K"},
                    {"context", {{"owner", "o"}, {"invocationId", "i"}, {"taskId", "t"}}},
                    {"input-Reason", "r"},
                    {"input-Count", 3},
                    {"upgrade-to-version", "9.9.9"},
                    {"debug", true},
                    {"trace", true}};
  auto s = Load(B64(doc.dump()));
  ASSERT_TRUE(s) << s.error().Plain();
  ASSERT_TRUE(rc.SolutionIdentifier);
  // Built from the agent's own inputs, vendor acme, name db and version 1.0.0, while a1 from the
  // document becomes the instance name.
  EXPECT_EQ(rc.SolutionIdentifier->String(), "acme.db-1.0.0");
  EXPECT_EQ(ctx.InstanceName(), "a1");
  EXPECT_EQ(rc.Scope, "t1,t2");
  EXPECT_TRUE(rc.ScopeAll);
  EXPECT_EQ(rc.Operation, "delete instance");
  EXPECT_EQ(ctx.EncryptionKey(), "K");
  ASSERT_TRUE(ctx.Execution());
  EXPECT_EQ(ctx.Execution()->Owner, "o");
  EXPECT_EQ(ctx.Execution()->InvocationId, "i");
  EXPECT_EQ(ctx.Execution()->TaskId, "t");
  // The agent's own inputs are replaced by the target operation's.
  EXPECT_EQ(ctx.Inputs(), json({{"Reason", "r"}, {"Count", 3}}));

  // Keys left out keep nothing of an earlier document but the flags' scope.
  ASSERT_TRUE(Load(B64(R"({"operation": "cancel instance"})")));
  // With no input- keys the result is an empty object, neither null nor the earlier Reason and
  // Count.
  EXPECT_EQ(ctx.Inputs(), json::object());
  EXPECT_EQ(ctx.Execution()->Owner, "");
  // Flag and document share the one Scope field, so the value from the first Load has already
  // taken the place of from-flag and stays when the key is absent.
  EXPECT_EQ(rc.Scope, "t1,t2");
}

TEST_F(ArgumentsTest, ADocumentThatCannotBeReadFailsTheRun) {
  // The cases fail at successive stages: decoding, parsing, a top level that is not an object,
  // then single keys of the wrong type. Values are not coerced, so "yes" is no boolean and 7 is no
  // name.
  for (const std::string& arguments :
       {std::string("%%% not base64"), B64("not json"), B64("[1, 2]"), B64(R"({"scope-all": "yes"})"),
        B64(R"({"name": 7})"), B64(R"({"context": "me"})"), B64(R"({"operation": ["delete instance"]})")}) {
    SCOPED_TRACE(arguments);
    EXPECT_FALSE(Load(arguments));
  }
  // A type error has to name the offending key, so that the caller can find it in the document.
  auto typed = Load(B64(R"({"scope-all": "yes"})"));
  ASSERT_FALSE(typed);
  EXPECT_NE(typed.error().Plain().find("scope-all"), std::string::npos) << typed.error().Plain();
}

TEST(AgentResourceStoreTest, RecordsAreKeptInMemoryByOwner) {
  Agent agent;
  // The store works over agent.State, so the State must outlive it.
  auto kept = yub::addon::instance::NewResourceStore(agent.State, {});
  auto& store = *kept;
  store.Add("q1", "quelm", "appliance", "svc", false);
  store.Add("t1", "template", "appliance", "svc", true);
  // A repeated ref is neither refused nor merged: appliance now owns three records, two of them
  // q1.
  store.Add("q1", "quelm again", "appliance", "svc", false);
  store.Add("x", "other", "other", "svc", false);
  ASSERT_NE(store.Find("q1"), nullptr);
  // Among duplicates Find returns the oldest.
  EXPECT_EQ(store.Find("q1")->Name, "quelm");
  EXPECT_FALSE(store.Find("q1")->CreatedOn.empty());
  EXPECT_EQ(store.Find("none"), nullptr);
  EXPECT_EQ(store.FindByElement("appliance").size(), 3u);
  // The store's own q1 does not count as a sibling's.
  EXPECT_EQ(store.FindInSiblings("q1"), nullptr);
  // The last of that owner and ref goes.
  EXPECT_TRUE(store.RemoveByElement("appliance", "q1"));
  // The older record surviving shows that removal took the newer duplicate.
  EXPECT_EQ(store.Find("q1")->Name, "quelm");
  // Owner and ref must both match; other owns only x.
  EXPECT_FALSE(store.RemoveByElement("other", "q1"));
  // Three records less the one removed above leaves q1 and t1.
  EXPECT_EQ(store.RemoveAllByElement("appliance"), 2);
  ASSERT_EQ(store.GetAll().size(), 1u);
  EXPECT_EQ(store.GetAll()[0].Ref, "x");

  // Elements go the other way round from resource records: the first match is removed, leaving b
  // and then the second appliance.
  agent.State.Elements = {{.Name = "appliance"}, {.Name = "b"}, {.Name = "appliance"}};
  EXPECT_TRUE(agent.State.RemoveElement("appliance"));
  EXPECT_EQ(agent.State.Elements.size(), 2u);
  EXPECT_EQ(agent.State.Elements[0].Name, "b");
  EXPECT_FALSE(agent.State.RemoveElement("none"));
}

// The checks of each entry against the target's summaries.
TEST(EntryChecksTest, EachEntryRefusesWhatItCannotWorkOn) {
  using Summaries = std::vector<std::pair<std::string, std::string>>;  // operation, status; oldest first
  using Check = errors::Status (RealizeContext::*)() const;
  struct Case {
    const char* entry;
    Check check;
    // When false, the context gets no instance record.
    bool exists;
    Summaries summaries;
    std::string refusal;  // empty: accepted
  };
  const Check del = &RealizeContext::validateDeleteInstance, pub = &RealizeContext::validatePublishInstance,
              inv = &RealizeContext::validateInvokeInstance, create = &RealizeContext::validateCreateInstance,
              up = &RealizeContext::validateUpgradeInstance, back = &RealizeContext::validateRollbackInstance,
              retry = &RealizeContext::validateRetryInstance;
  // The order of summaries decides several rows. A failed CREATE followed by a READY one counts as
  // created, so create refuses; a lone failed CREATE may be run again. A failed PUBLISH after a
  // failed UPGRADE still allows rollback, but a READY PUBLISH there does not. Publish accepts its
  // own earlier failure, though not a failed CREATE.
  const std::vector<Case> cases = {
      {"delete", del, false, {}, "instance 'a1' does not exist for solution acme.db-1.0.0"},
      {"delete", del, true, {}, "instance 'a1' is in unexpected state"},
      {"delete", del, true, {{"CREATE", "READY"}, {"PUBLISH", "PENDING"}}, "instance has a running operation 'PUBLISH'"},
      {"delete", del, true, {{"CREATE", "FAILED"}}, ""},
      {"retry", retry, true, {{"CREATE", "READY"}, {"DELETE", "FAILED"}}, ""},
      {"publish", pub, true, {{"CREATE", "FAILED"}}, "instance 'a1' has a failed operation 'CREATE'"},
      {"publish", pub, true, {{"CREATE", "READY"}, {"PUBLISH", "FAILED"}}, ""},
      {"invoke", inv, true, {{"CREATE", "READY"}, {"UPGRADE", "FAILED"}}, "instance 'a1' has a failed operation 'UPGRADE'"},
      {"invoke", inv, true, {{"CREATE", "READY"}}, ""},
      {"create", create, false, {}, ""},
      {"create", create, true, {{"CREATE", "FAILED"}}, ""},
      {"create", create, true, {{"CREATE", "FAILED"}, {"CREATE", "READY"}, {"DELETE", "FAILED"}},
       "instance 'a1' already exist"},
      {"create", create, true, {{"CREATE", "IN_PROGRESS"}}, "instance has a running operation 'CREATE'"},
      // Without the target's add-on record the upgrade refuses first.
      {"upgrade", up, true, {{"CREATE", "READY"}}, "solution acme.db-1.0.0 does not exist"},
      {"rollback", back, true, {{"CREATE", "FAILED"}, {"UPGRADE", "FAILED"}}, "cannot rollback partially created instance"},
      {"rollback", back, true, {{"CREATE", "READY"}, {"UPGRADE", "FAILED"}, {"PUBLISH", "FAILED"}}, ""},
      {"rollback", back, true, {{"CREATE", "READY"}, {"UPGRADE", "FAILED"}, {"PUBLISH", "READY"}},
       "instance 'a1' must be in failed state to rollback"},
      {"rollback", back, true, {{"CREATE", "READY"}}, "instance 'a1' must be in failed state to rollback"},
      {"rollback", back, true, {{"CREATE", "READY"}, {"DELETE", "FAILED"}}, "cannot rollback partially deleted instance"},
  };
  // No SolutionIdentifier is set in this test, so acme.db-1.0.0 in the refusals comes from this
  // manifest.
  auto manifest = std::make_shared<solution::Manifest>();
  manifest->Vendor = "acme";
  manifest->Name = "db";
  manifest->Version = "1.0.0";
  for (const auto& c : cases) {
    // Several rows share an entry name, so the summary count and the refusal help tell them apart
    // in a failure.
    SCOPED_TRACE(std::string(c.entry) + " " + std::to_string(c.summaries.size()) + " " + c.refusal);
    // Declared before ctx, which keeps a plain pointer to it, so the record is destroyed last.
    inst::Instance record;
    record.Name = "a1";
    for (const auto& [operation, status] : c.summaries)
      record.Requests.push_back(inst::Request{.Status = status, .Operation = operation});
    Context ctx;
    ContextTestPeer::InstanceName(ctx) = "a1";
    ContextTestPeer::Manifest(ctx) = manifest;
    if (c.exists) ContextTestPeer::Instance(ctx) = &record;
    RealizeContext rc{.Ctx = ctx};
    errors::Status s = (rc.*c.check)();
    if (c.refusal.empty()) {
      EXPECT_TRUE(s) << s.error().Plain();
    } else {
      // Stops the whole test if a row is wrongly accepted, since there would be no error to read
      // on the next line.
      ASSERT_FALSE(s);
      // The whole text is compared, so rewording a refusal in a check means changing its row too.
      EXPECT_EQ(s.error().Plain(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace yub::addon::cmd::instance::agent
