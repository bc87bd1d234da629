// The publication against the fake's records, with a kind of the test's own in place of the role
// kind: the activities it builds, the publication step, and the runs that resume or
// start over.
#include "addon-tool/cmd/instance/publish/publish.h"
#include "addon-tool/cmd/instance/context_test_peer.h"

#include <gtest/gtest.h>

#include "addon-tool/elements/element/kind.h"
#include "addon-tool/plr/rde/rde_stand.h"

namespace yub::addon::cmd::instance::publish {
namespace {

namespace inst = yub::addon::instance;
namespace request = yub::addon::instance::request;
namespace saga = yub::addon::instance::saga;
namespace task = yub::addon::instance::task;
namespace element = yub::addon::elements::element;
using nlohmann::json;

// What the stub kind's publications saw: "<element>:<tenants joined by +>", in order.
std::vector<std::string> published;
// The element whose publication fails, when set.
std::string failing;

// Takes the place of the role kind: a publication leaves its trace in the two globals above, while
// the other operations succeed without doing anything.
struct ScopedStub {
  std::vector<std::string> Scope;
  static void Describe(utils::RecordBuilder<ScopedStub>& r) { r.Field("Scope", &ScopedStub::Scope, R"(json:"scope")"); }
  errors::Status Create(element::Context&) { return {}; }
  errors::Status Remove(element::Context&) { return {}; }
  errors::Status Clean(element::Context&) { return {}; }
  errors::Status Upgrade(element::Context&) { return {}; }
  errors::Status CommitUpgrade(element::Context&) { return {}; }
  errors::Status RollbackUpgrade(element::Context&) { return {}; }
  // The call is recorded before the failure is checked, so a refused publication shows in
  // published too. On success the property is set before Update, which is how it gets into the
  // stored record the tests read.
  errors::Status PublishToTenants(element::Context& c) {
    std::string tenants;
    // Joins the names with a plus sign between them: tenant1 and tenant2 give "tenant1+tenant2",
    // and an empty list leaves nothing after the colon, as in "web:". Scope is dereferenced
    // unchecked, so the run must have set it on the instance by now.
    for (const auto& t : c.Instance->Scope->Tenants) tenants += (tenants.empty() ? "" : "+") + t;
    published.push_back(c.ElementName + ":" + tenants);
    if (c.ElementName == failing) return std::unexpected(errors::New("publication refused"));
    c.Properties->Set("published", true);
    return c.EntityInstance->Update(*c.Instance);
  }
};

solution::TriggerList Triggers(std::initializer_list<std::pair<const char*, const char*>> list) {
  solution::TriggerList out;
  for (const auto& [event, action] : list) out.push_back({event, action, 0});
  return out;
}

// Every test starts from the instance a1 of acme.db 1.0.0, READY after one CREATE, which the
// context owns. Three of the four manifest elements have a record in it. The tests drive
// PublishContext directly and then compare the fake's records with what the stub saw.
class PublishTest : public ::testing::Test {
 protected:
  PublishTest() {
    element::BindSpecType("role", element::NewSpecOf<ScopedStub>);
    // Both are globals that outlive a test, so what the last one left has to go.
    published.clear();
    failing.clear();
    // Runs create request, task and log records, so these types are realized before a test makes
    // the first one.
    for (auto realized : {request::EntityTypeSpec().GetLocalType(s.client).Realize(),
                          task::EntityTypeSpec().GetLocalType(s.client).Realize(),
                          saga::EntityTypeSpec().GetLocalType(s.client).Realize()}) {
      EXPECT_TRUE(realized);
    }
    // These two are the only tenants added to the fake; any other name, even one that differs by a
    // space, is not found.
    s.entities.AddOrg("urn:nebrix:org:11", "tenant1");
    s.entities.AddOrg("urn:nebrix:org:12", "tenant2");
    auto own = inst::EntityTypeSpec().GetLocalType(s.client);
    EXPECT_TRUE(own.Realize());
    inst::Instance record{.Name = "a1", .SolutionName = "db", .SolutionVendor = "acme", .SolutionVersion = "1.0.0"};
    record.Status = "READY";
    // With this one summary at index 0, the first publication's summary is the one at index 1.
    record.Requests.push_back({.Status = "READY", .Operation = "CREATE", .StartedBy = "admin"});
    for (const char* name : {"web", "svc", "panel"}) record.Elements.push_back({.Name = name, .Status = "READY"});
    auto made = own.CreateEntity("acme.db-1.0.0-a1", record);
    EXPECT_TRUE(made) << made.error().Plain();

    auto manifest = std::make_shared<solution::Manifest>();
    manifest->Vendor = "acme";
    manifest->Name = "db";
    manifest->Version = "1.0.0";
    manifest->Elements = {
        {.Name = "web", .Type = "role"},
        {.Name = "svc", .Type = "service"},
        {.Name = "panel", .Type = "role"},
        // Never realized: its step does nothing.
        {.Name = "later", .Type = "role"},
    };
    // The peer fills in by hand what a command would have loaded before it reaches the
    // publication.
    ContextTestPeer::Inputs(ctx).Client = s.client;
    ContextTestPeer::InstanceName(ctx) = "a1";
    ContextTestPeer::Manifest(ctx) = manifest;
    ContextTestPeer::EntityInstance(ctx) = std::move(*made);
    // Points into the entity the context holds, so it is taken after the move; a pointer taken
    // from made would refer to the object that was moved from.
    ContextTestPeer::Instance(ctx) = &ctx.EntityInstance()->Object();
    ContextTestPeer::Properties(ctx) = ctx.Instance()->NewPropertyBag();
    ContextTestPeer::HasInstanceOwnership(ctx) = true;
  }

  // Reads the fake's record and not the context's copy, so the checks see what was really saved.
  json Stored() { return s.entities.Entity(ctx.EntityInstance()->Identifier())->at("entity"); }
  // The transaction log as it is stored now, one "<identifier>=<status>" for each step logged, in
  // order. An empty result means that no step is left to resume.
  std::vector<std::string> Chain() {
    auto t = saga::LoadTransaction(s.client, {"acme", "db", "a1"});
    EXPECT_TRUE(t);
    std::vector<std::string> out;
    for (const auto& l : t->Logs()) out.push_back(l->Identifier() + "=" + l->Status());
    return out;
  }
  // A new run over the stored records, as the command starts one.
  errors::Status Publish(const std::string& scope, bool all = false) {
    // Drops the transaction and the request of the former run, so that the new one has to go by
    // the stored records. Without this a second call in the same test would not show what a
    // resumed run does.
    ctx.ForgetTransaction();
    ContextTestPeer::Request(ctx) = nullptr;
    ContextTestPeer::HasRequestOwnership(ctx) = false;
    Reload();
    PublishContext pc{.Ctx = ctx, .Scope = scope, .ScopeAll = all};
    // Goes straight to the publication: neither Realize nor ValidateInstance runs here, so their
    // checks need a test that calls them.
    return pc.PublishInstance(ContextTestPeer::Loaded());
  }
  // The object pointer and the property bag both come from the record, so they are taken again
  // whenever it is reloaded.
  void Reload() {
    auto reloaded = ctx.EntityInstance()->Reload();
    EXPECT_TRUE(reloaded);
    ContextTestPeer::Instance(ctx) = &ctx.EntityInstance()->Object();
    ContextTestPeer::Properties(ctx) = ctx.Instance()->NewPropertyBag();
  }

  // Declared before the context, so it is built first and destroyed last; the context holds its
  // client.
  plr::rde::RdeStand s;
  Context ctx;
};

// Builds the list without running it, so order and wording can be compared in full. An element
// without triggers adds its publication step only, and "later" is listed although it has no
// record.
TEST_F(PublishTest, OnlyScopedElementsWithTheirTriggersBetweenTheAddOnsOwn) {
  // The context hands the manifest out as const, but the fixture made the object non-const, so
  // writing through the cast is allowed.
  auto manifest = std::const_pointer_cast<solution::Manifest>(ctx.Manifest());
  // PreCreate belongs to another operation and must not show up in the list.
  manifest->Triggers = Triggers({{"PreScope", "pre"}, {"PostScope", "post"}, {"PreCreate", "other"}});
  manifest->Elements[0].Triggers = Triggers({{"PreScope", "wpre"}, {"PostScope", "wpost"}});
  // No scope: not even its triggers take part.
  manifest->Elements[1].Triggers = Triggers({{"PreScope", "spre"}});
  PublishContext pc{.Ctx = ctx};
  auto list = pc.BuildActivities();
  ASSERT_TRUE(list) << list.error().Plain();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& a : *list) got.emplace_back(a->GetIdentifier(), a->GetOperation());
  // The steps of an element stay together: web's post-scoping actions run right after its own
  // publication, before panel's turn, and only the add-on's own triggers enclose the whole list.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/publish/prelude", "Executing global 'pre-scoping' action"},
      {"/publish/prelude/element/web", "Executing pre-scoping actions for web (Role)"},
      {"/publish/element/web", "Publishing web (Role)"},
      {"/publish/prologue/element/web", "Executing post-scoping actions for web (Role)"},
      {"/publish/element/panel", "Publishing panel (Role)"},
      {"/publish/element/later", "Publishing later (Role)"},
      {"/publish/prologue", "Executing global 'post-scoping' action"},
  };
  EXPECT_EQ(got, want);
}

TEST_F(PublishTest, TheNewScopeIsSavedAndEveryRealizedScopedElementPublishedWithIt) {
  // Empty entries are skipped: the doubled and the trailing comma still give just tenant1 and
  // tenant2.
  auto done = Publish("tenant1,,tenant2,");
  ASSERT_TRUE(done) << done.error().Plain();
  EXPECT_EQ(published, (std::vector<std::string>{"web:tenant1+tenant2", "panel:tenant1+tenant2"}));
  json stored = Stored();
  EXPECT_EQ(stored["scope"], (json{{"providerScoped", true}, {"tenantScoped", true},
                                    {"tenants", {"tenant1", "tenant2"}}, {"allTenants", false}}));
  EXPECT_EQ(stored["status"], "READY");
  ASSERT_EQ(stored["requests"].size(), 2u);
  EXPECT_EQ(stored["requests"][1]["operation"], "PUBLISH");
  EXPECT_EQ(stored["requests"][1]["status"], "READY");
  // The kind wrote under its element's name; its record's status is left as it was.
  EXPECT_EQ(stored["properties"]["web.published"], true);
  EXPECT_EQ(stored["elements"][0]["status"], "READY");
  // A run that succeeds removes its log, so the next one starts with the first step.
  EXPECT_TRUE(Chain().empty());
  ASSERT_NE(ctx.Request(), nullptr);
  EXPECT_EQ(ctx.Request()->Operation(), "publish");
  EXPECT_TRUE(ctx.Request()->HasSucceeded());
  // Steps for web, panel and later: svc has no scope and no triggers are set here. The step for
  // later counts although it publishes nothing.
  EXPECT_EQ(ctx.Request()->TotalSteps(), 3);

  // Neither list nor flag: provider only.
  published.clear();
  // The former list is replaced, not added to: the stored scope has no tenants member left, and
  // the stub sees an empty list.
  ASSERT_TRUE(Publish(""));
  EXPECT_EQ(Stored()["scope"], (json{{"providerScoped", true}, {"tenantScoped", false}, {"allTenants", false}}));
  EXPECT_EQ(published, (std::vector<std::string>{"web:", "panel:"}));
}

TEST_F(PublishTest, AnUnknownTenantEndsTheRunBeforeAnyStepAndKeepsTheScope) {
  ASSERT_TRUE(Publish("tenant1"));
  published.clear();
  // Entries are not trimmed, so the space after the comma becomes part of the name looked up. This
  // run fails although tenant2 itself exists.
  auto failed = Publish("tenant1, tenant2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Plain(), "Organization ' tenant2' not found");
  EXPECT_TRUE(published.empty());
  json stored = Stored();
  EXPECT_EQ(stored["scope"]["tenants"], json({"tenant1"}));
  // The instance had not been started: it stays as it was.
  EXPECT_EQ(stored["status"], "READY");
  // The CREATE and the first PUBLISH. The failed run got as far as its request record, which is
  // marked failed below, but added no summary to the instance.
  EXPECT_EQ(stored["requests"].size(), 2u);
  EXPECT_TRUE(ctx.Request()->HasFailed());
}

TEST_F(PublishTest, AFailedPublicationIsResumedAtTheFailedStepAndOtherLeftoversAreRemoved) {
  // The second publication fails, so there is one finished step before it to skip and one
  // unfinished step after it.
  failing = "panel";
  auto failed = Publish("tenant2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Plain(), "publication refused");
  EXPECT_EQ(Stored()["status"], "FAILED");
  EXPECT_EQ(Stored()["requests"][1]["status"], "FAILED");
  // The run stopped at panel, so the step for later was never logged.
  EXPECT_EQ(Chain(), (std::vector<std::string>{"/publish/element/web=success", "/publish/element/panel=error"}));

  // A failed publication is resumed: the step that succeeded is skipped.
  failing.clear();
  published.clear();
  auto resumed = Publish("tenant2");
  ASSERT_TRUE(resumed) << resumed.error().Plain();
  // Only panel is published again, because web's step is logged as a success.
  EXPECT_EQ(published, (std::vector<std::string>{"panel:tenant2"}));
  EXPECT_EQ(Stored()["status"], "READY");
  EXPECT_TRUE(Chain().empty());

  // Logs another run left (a clean-up that failed): removed first, so nothing is skipped.
  auto t = saga::LoadTransaction(s.client, {"acme", "db", "a1"});
  ASSERT_TRUE(t);
  // Leaves a success log for web while the last publication of the instance has succeeded. If it
  // were taken for a run to resume, web would be skipped as above.
  auto left = t->NewLog("/publish/element/web", {});
  ASSERT_TRUE(left && (*left)->Complete());
  published.clear();
  ASSERT_TRUE(Publish("tenant2"));
  EXPECT_EQ(published, (std::vector<std::string>{"web:tenant2", "panel:tenant2"}));
  EXPECT_TRUE(Chain().empty());
}

TEST_F(PublishTest, AFailedLifeCycleOperationIsRefusedAndItsLogsKept) {
  // Edits a copy of the stored record and puts it back, then reloads, since the context would
  // otherwise still hold the READY one.
  json stored = *s.entities.Entity(ctx.EntityInstance()->Identifier());
  stored["entity"]["status"] = "FAILED";
  stored["entity"]["requests"][0]["status"] = "FAILED";
  s.entities.AddEntity(stored);
  auto t = saga::LoadTransaction(s.client, {"acme", "db", "a1"});
  ASSERT_TRUE(t);
  auto left = t->NewLog("/create/element/web", {});
  ASSERT_TRUE(left && (*left)->Fail(errors::New("broke")));
  Reload();
  PublishContext pc{.Ctx = ctx};
  // The refusal has to come from validation, before a run could remove the other operation's log
  // as a leftover. The create needs that log to resume at its failed step.
  auto refused = pc.ValidateInstance();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "instance 'a1' has a failed operation 'CREATE'");
  EXPECT_EQ(Chain(), (std::vector<std::string>{"/create/element/web=error"}));

  // Without summaries the instance is in no state to publish.
  stored["entity"]["requests"] = json::array();
  s.entities.AddEntity(stored);
  Reload();
  // The same PublishContext serves again: it refers to the context and so sees the reloaded
  // record.
  auto odd = pc.ValidateInstance();
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Plain(), "instance 'a1' is in unexpected state");
}

}  // namespace
}  // namespace yub::addon::cmd::instance::publish
