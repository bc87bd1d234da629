// The rights-bundle kind against the fake: the bundle with its rights and implied rights, its
// record and property, publishing by the instance's scope, the refusal to adopt and the retry,
// an unknown right, upgrade and rollback from the step's log, and removal by record.
#include "addon-tool/elements/right/right.h"

#include <gtest/gtest.h>

#include <set>

#include "addon-tool/elements/element/context_stand.h"
#include "addon-tool/elements/element/kind.h"
#include "testing/pellory_rights.h"

namespace yub::addon::elements::right {
namespace {

using element::Context;
using nlohmann::json;
using testsupport::PelloryFake;
using testsupport::PelloryRights;
using Kind = PelloryRights::Kind;

constexpr char kSolutionsOrg[] = "urn:nebrix:org:5010";

// The fake with the rights Right A (implying Right A View) and Right B, the organizations
// tenant1 and tenant2, and the element rb of the definition below in the manifest.
struct BundleStand {
  // The context is made before the definition is set, and the journal is cleared last so that
  // requests sent during set-up do not count in a test's checks.
  BundleStand() {
    rights.AddRight({{"id", "ra"}, {"name", "Right A"}, {"impliedRights", {{{"id", "rav"}, {"name", "Right A View"}}}}});
    rights.AddRight({{"id", "rav"}, {"name", "Right A View"}});
    rights.AddRight({{"id", "rb"}, {"name", "Right B"}});
    st.s.entities.AddOrg("urn:nebrix:org:1", "tenant1");
    st.s.entities.AddOrg("urn:nebrix:org:2", "tenant2");
    ctx = st.Make("rb", {}, "/create/element/rb");
    // The instance is named prod, so this name renders to Bundle-prod, which the tests look for.
    Use({{"name", "Bundle-{{ instance `name` }}"},
         {"description", "d1"},
         {"rights", {"Right A", "Right B"}},
         {"publish", {{"tenants", true}}}});
    st.s.fake.https().ClearJournal();
  }
  // Replaces the whole element list. A later Do with an existing context picks up the new
  // definition, which lets a test change it between operations.
  void Use(const json& spec) { st.manifest->Elements = {{.Name = "rb", .Type = "rights-bundle", .Spec = spec}}; }
  // Changes the instance's scope in memory only. With all set, the tenant list can stay empty.
  void Scope(std::vector<std::string> tenants, bool all = false) {
    st.record->Object().Scope = instance::Scope{.TenantScoped = true, .Tenants = std::move(tenants), .AllTenants = all};
  }
  void LandingZone(Context& c) {
    st.AddLandingZone(c, {{"id", kSolutionsOrg}, {"name", "solutions-org"}, {"vdcs", json::array()}});
  }
  // Goes through the element kind by operation name instead of calling the spec's methods, so
  // reading the definition from the manifest and rendering its templates are tested too.
  errors::Status Do(Context& c, std::string_view op) { return kind.execute(c, op); }

  std::vector<json> Bundles() { return rights.Records(Kind::kBundle); }
  // A set, so the order in which rights were assigned does not matter to a comparison.
  std::set<std::string> RightNames(const std::string& id) {
    std::set<std::string> names;
    for (const auto& r : rights.RightsOf(Kind::kBundle, id)) names.insert(r.value("name", ""));
    return names;
  }
  // A vector, unlike the rights above, so the tests also pin the order of the published
  // organizations.
  std::vector<std::string> TenantNames(const std::string& id) {
    std::vector<std::string> names;
    for (const auto& t : rights.TenantsOf(Kind::kBundle, id)) names.push_back(t.value("name", ""));
    return names;
  }
  // Reads the instance as stored, not the object in memory; the two differ when saving the
  // instance fails.
  json Records() { return st.Stored()["resources"]; }

  // Must stay declared before rights, whose initializer uses the fake inside it.
  element::ContextStand st;
  PelloryRights rights{st.s.fake};
  element::elemType kind{"rights-bundle", "Rights Bundle", false, false, true, true,
                         element::NewSpecOf<SpecRightsBundle>};
  Context ctx;
};

// Gives each TEST_F a fresh stand. The table tests use plain TEST and build a BundleStand for each
// case instead, so no bundle carries over between cases.
class BundleTest : public ::testing::Test, public BundleStand {};

TEST(BundleElement, CreatesTheBundleWithImpliedRightsPublishedByScope) {
  struct Case {
    std::vector<std::string> tenants;
    bool all;
    std::vector<std::string> published;
  };
  // Scope tenants, the all flag, and the tenants expected in the published list. Publishing to all
  // leaves that list empty and is checked through PublishedToAll; the last case shows that the
  // scope's order is kept.
  const std::vector<Case> cases = {
      {{}, true, {}}, {{"tenant1"}, false, {"tenant1"}}, {{"tenant2", "tenant1"}, false, {"tenant2", "tenant1"}}};
  for (const auto& c : cases) {
    BundleStand b;
    b.Scope(c.tenants, c.all);
    ASSERT_TRUE(b.Do(b.ctx, "Create")) << c.tenants.size();

    auto bundles = b.Bundles();
    ASSERT_EQ(bundles.size(), 1u);
    const std::string id = bundles[0]["id"];
    EXPECT_EQ(bundles[0]["name"], "Bundle-prod");
    EXPECT_EQ(bundles[0]["description"], "d1");
    EXPECT_FALSE(bundles[0].value("readOnly", false));
    // Two rights are named in the definition but three are assigned, because Right A brings in
    // Right A View.
    EXPECT_EQ(b.RightNames(id), (std::set<std::string>{"Right A", "Right A View", "Right B"}));
    EXPECT_EQ(b.rights.PublishedToAll(Kind::kBundle, id), c.all);
    EXPECT_EQ(b.TenantNames(id), c.published);
    EXPECT_EQ(b.ctx.Properties->Get("rb.name"), json("Bundle-prod"));
    auto records = b.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["ref"], id);
    EXPECT_EQ(records[0]["name"], "Bundle-prod");
    EXPECT_FALSE(records[0].value("external", false));
    // The journal was cleared at the end of set-up, so these are the requests of Create alone.
    for (const auto& r : b.st.s.fake.https().Journal()) {
      if (r.path.find("rightsBundles") != std::string::npos) {
        EXPECT_EQ(r.Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "") << r.path;
      }
    }
  }
}

TEST(BundleElement, PublishingFollowsTheSettingsAndTheScope) {
  struct Case {
    json publish;
    std::vector<std::string> tenants;
    bool all, landing_zone;
    std::string error;
    std::vector<std::string> published;
    bool published_all;
  };
  // In turn: all tenants takes the place of any list, even with the landing zone on; the Solutions
  // Organization comes before the scope's tenants; with tenants off, the scope's all flag has no
  // effect; an empty publish object still counts as settings and gives an empty list; one unknown
  // tenant fails the operation.
  const std::vector<Case> cases = {
      {{{"tenants", true}, {"solutionLandingZone", true}}, {}, true, true, "", {}, true},
      {{{"tenants", true}, {"solutionLandingZone", true}}, {"tenant2"}, false, true, "", {"solutions-org", "tenant2"}, false},
      {{{"solutionLandingZone", true}}, {"tenant2"}, true, true, "", {"solutions-org"}, false},
      {json::object(), {"tenant1"}, false, false, "", {}, false},
      {{{"tenants", true}}, {"tenant1", "nowhere"}, false, false, "Organization 'nowhere' not found", {}, false},
  };
  for (const auto& c : cases) {
    BundleStand b;
    if (c.landing_zone) b.LandingZone(b.ctx);
    b.Scope(c.tenants, c.all);
    b.Use({{"name", "B"}, {"publish", c.publish}});
    // Put straight into the fake, so publishing is tested without a Create before it and must find
    // the bundle by name.
    const std::string id = b.rights.Add(Kind::kBundle, {{"name", "B"}, {"description", ""}});
    auto published = b.Do(b.ctx, "PublishToTenants");
    if (!c.error.empty()) {
      ASSERT_FALSE(published) << c.publish;
      EXPECT_EQ(published.error().Plain(), c.error);
      continue;
    }
    ASSERT_TRUE(published) << c.publish << ": " << published.error().Plain();
    EXPECT_EQ(b.TenantNames(id), c.published) << c.publish;
    EXPECT_EQ(b.rights.PublishedToAll(Kind::kBundle, id), c.published_all) << c.publish;
    // Both settings off still withdraws the bundle: an empty list is sent.
    EXPECT_EQ(b.st.s.Sent("PUT", "/cloudapi/1.0.0/rightsBundles/" + id + "/tenants").size(), c.published_all ? 0u : 1u);
  }

  BundleStand b;
  // These settings do not ask for the landing zone, so the operation gets as far as the lookup and
  // reports the missing bundle.
  b.Use({{"name", "Missing"}, {"publish", {{"tenants", true}}}});
  auto missing = b.Do(b.ctx, "PublishToTenants");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Plain(), "Right bundle 'Missing' not found!");
  b.Use({{"name", "Missing"}, {"publish", {{"solutionLandingZone", true}}}});
  // Now the landing zone is asked for but absent. All three operations must stop at that check:
  // PublishToTenants no longer says that the bundle is missing, and Create and Upgrade leave none
  // behind.
  for (const char* op : {"Create", "PublishToTenants", "Upgrade"}) {
    auto refused = b.Do(b.ctx, op);
    ASSERT_FALSE(refused) << op;
    EXPECT_EQ(refused.error().Plain(), "solutions landing zone is required") << op;
  }
  EXPECT_TRUE(b.Bundles().empty());
  b.Use({{"name", "Missing"}});
  EXPECT_TRUE(b.Do(b.ctx, "PublishToTenants"));  // nothing to publish
}

TEST_F(BundleTest, ExistingBundleIsRefusedUnlessThisStepMadeIt) {
  Scope({"tenant1"});
  rights.Add(Kind::kBundle, {{"name", "Bundle-prod"}, {"description", "manual"}});
  auto refused = Do(ctx, "Create");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "right bundle Bundle-prod already exist");
  EXPECT_TRUE(Records().empty());
  ASSERT_EQ(Bundles().size(), 1u);
  // The manual bundle must come through untouched: a refusal after the rights were assigned would
  // show here.
  EXPECT_TRUE(rights.RightsOf(Kind::kBundle, Bundles()[0]["id"]).empty());

}

TEST_F(BundleTest, RetryOfTheStepRecordsTheBundleItMadeOnce) {
  Scope({"tenant1"});
  // The try that made the bundle ends before it is recorded.
  st.s.fake.InjectFault("PUT", "/cloudapi/1\\.0\\.0/entities/" + st.record->Identifier(), -1,
                        PelloryFake::ErrorFault(500));
  // Creating the bundle succeeds and saving the instance fails, which leaves a bundle that no
  // stored record names.
  ASSERT_FALSE(Do(ctx, "Create"));
  st.s.fake.ClearFaults();
  ASSERT_EQ(Bundles().size(), 1u);
  EXPECT_TRUE(Records().empty());
  st.record->Object().Resources.clear();  // the process ended: the instance as Pellory holds it

  // A copy of the first context continues the same step, so the bundle of that name is taken as
  // the step's own and not refused as in the test above.
  Context retry = ctx;
  // The first run has to record the bundle left behind; the second finds it recorded already and
  // must add neither a bundle nor a record.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(Do(retry, "Create")) << run;
    auto bundles = Bundles();
    ASSERT_EQ(bundles.size(), 1u);
    auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["ref"], bundles[0]["id"]);
    // The default is true, so a record stored without the field would fail here as well.
    EXPECT_FALSE(records[0].value("external", true));
    EXPECT_EQ(retry.Properties->Get("rb.name"), json("Bundle-prod"));
    EXPECT_EQ(RightNames(bundles[0]["id"]).size(), 3u);
    EXPECT_EQ(TenantNames(bundles[0]["id"]), std::vector<std::string>{"tenant1"});
  }
}

TEST_F(BundleTest, UnknownRightFailsBeforeAnyRightIsAssignedAndRemovalDeletesTheBundle) {
  // Right B still exists in the fake but is filtered out of the listing, as if this Pellory did
  // not offer it.
  rights.SetRightsView([](std::vector<json> listed) {
    std::erase_if(listed, [](const json& r) { return r.value("name", "") == "Right B"; });
    return listed;
  });
  auto failed = Do(ctx, "Create");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Plain(), "one or more rights cannot be found in this version of Pellory: Right B");
  // The bundle is created and recorded before its rights are looked up, so the failure leaves both
  // in place.
  ASSERT_EQ(Bundles().size(), 1u);
  const std::string id = Bundles()[0]["id"];
  EXPECT_TRUE(rights.RightsOf(Kind::kBundle, id).empty());
  // No assignment is sent, not even for Right A, which could be found: the rights are assigned
  // together or not at all.
  EXPECT_TRUE(st.s.Sent("PUT", "/cloudapi/1.0.0/rightsBundles/" + id + "/rights").empty());
  EXPECT_EQ(Records().size(), 1u);

  // Removal needs only the record, so a half-made bundle can be taken away although its right is
  // still hidden.
  ASSERT_TRUE(Do(ctx, "Remove"));
  EXPECT_TRUE(Bundles().empty());
  EXPECT_TRUE(Records().empty());
}

TEST_F(BundleTest, UpgradeKeepsTheFirstStateAndRollbackPutsItBack) {
  Scope({"tenant1"});
  ASSERT_TRUE(Do(ctx, "Create"));
  const std::string id = Bundles()[0]["id"];

  // A step path of its own gives the upgrade a separate transaction log from the one Create wrote
  // to.
  Context up = st.Make("rb", {}, "/upgrade/element/rb");
  Use({{"name", "Bundle-{{ instance `name` }}-2"}, {"description", "d2"}, {"rights", {"Right A"}},
       {"publish", {{"tenants", true}}}});
  // The scope changes along with the definition, which shows that Upgrade publishes again: tenant2
  // replaces tenant1.
  Scope({"tenant2"});
  ASSERT_TRUE(Do(up, "Upgrade"));
  // The step again, after its changes: the saved state stays the first one.
  ASSERT_TRUE(Do(up, "Upgrade"));
  auto changed = rights.Record(Kind::kBundle, id);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["name"], "Bundle-prod-2");
  EXPECT_EQ((*changed)["description"], "d2");
  EXPECT_EQ(RightNames(id), (std::set<std::string>{"Right A", "Right A View"}));
  EXPECT_EQ(TenantNames(id), std::vector<std::string>{"tenant2"});
  EXPECT_EQ(Records()[0]["name"], "Bundle-prod-2");
  EXPECT_EQ(up.Properties->Get("rb.name"), json("Bundle-prod-2"));
  // Still d1 after two runs. Had the second run saved the state again, it would hold d2 and the
  // rollback would restore the upgraded bundle.
  EXPECT_EQ(up.TransactionLog->GetValue("rightBundle")->at("description"), "d1");

  ASSERT_TRUE(Do(up, "RollbackUpgrade"));
  auto restored = rights.Record(Kind::kBundle, id);
  EXPECT_EQ((*restored)["name"], "Bundle-prod");
  EXPECT_EQ((*restored)["description"], "d1");
  EXPECT_EQ(RightNames(id), (std::set<std::string>{"Right A", "Right A View", "Right B"}));
  EXPECT_EQ(TenantNames(id), std::vector<std::string>{"tenant2"});  // the publication stays
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0]["name"], "Bundle-prod");
  EXPECT_EQ(up.Properties->Get("rb.name"), json("Bundle-prod"));

  // A step that saved nothing, and a saved bundle that is gone: nothing to do.
  Context fresh = st.Make("rb", {}, "/upgrade/element/none");
  // This step's log holds no saved state, so the rollback succeeds without touching the bundle.
  ASSERT_TRUE(Do(fresh, "RollbackUpgrade"));
  (void)plr::right::DeleteBundle(*ctx.Client, id);
  // Here the log does hold a saved state but its bundle is gone; the rollback must succeed and not
  // make it anew.
  ASSERT_TRUE(Do(up, "RollbackUpgrade"));
  EXPECT_TRUE(Bundles().empty());
}

TEST_F(BundleTest, UpgradeWithoutRecordCreatesAndItsRollbackDeletesWhatItMade) {
  Context up = st.Make("rb", {}, "/upgrade/element/rb");
  ASSERT_TRUE(Do(up, "Upgrade"));
  ASSERT_EQ(Bundles().size(), 1u);
  ASSERT_EQ(Records().size(), 1u);
  // A log entry without an id marks that there was no bundle before the upgrade, so undoing means
  // deleting, not restoring.
  EXPECT_FALSE(up.TransactionLog->GetValue("rightBundle")->contains("id"));
  // Added after the upgrade to prove that the rollback deletes just the bundle its own step made.
  rights.Add(Kind::kBundle, {{"name", "Unrelated"}});

  ASSERT_TRUE(Do(up, "RollbackUpgrade"));
  ASSERT_EQ(Bundles().size(), 1u);
  EXPECT_EQ(Bundles()[0]["name"], "Unrelated");
  EXPECT_TRUE(Records().empty());
  ASSERT_TRUE(Do(up, "RollbackUpgrade"));  // again: nothing left to undo
}

TEST_F(BundleTest, RemovalDeletesByRecordAndOnlyWhatThisInstanceMade) {
  // Only this first bundle may be deleted. The others are each protected by one thing: the
  // external flag, a sibling's record, or having no record here, even though the last bears the
  // definition's name.
  const std::string own = rights.Add(Kind::kBundle, {{"name", "Bundle-prod-old"}});
  const std::string external = rights.Add(Kind::kBundle, {{"name", "Kept"}});
  const std::string shared = rights.Add(Kind::kBundle, {{"name", "Shared"}});
  const std::string same_name = rights.Add(Kind::kBundle, {{"name", "Bundle-prod"}});  // not recorded
  ASSERT_TRUE(ctx.AddResource(own, "Bundle-prod-old", false));
  ASSERT_TRUE(ctx.AddResource(external, "Kept", true));
  ASSERT_TRUE(ctx.AddResource(shared, "Shared", false));
  // Names a bundle that does not exist: removal must forget the record without an error.
  ASSERT_TRUE(ctx.AddResource("urn:nebrix:rightsBundle:gone", "Gone", false));
  instance::Instance sibling = element::ContextStand::NewInstance("other");
  // The sibling's record carries the same ref, which is what makes the bundle count as shared.
  sibling.Resources.push_back({.Name = "Shared", .Ref = shared, .Owner = "rb"});
  auto sibling_record = st.type.CreateEntity("acme.db-1.0.0-other", sibling);
  ASSERT_TRUE(sibling_record);
  // The sibling is passed to this context; without it the shared bundle would look like this
  // instance's alone and be deleted.
  Context removal = st.Make("rb", {*sibling_record}, "/delete/element/rb");

  auto removed = Do(removal, "Remove");
  ASSERT_TRUE(removed) << removed.error().Plain();
  std::set<std::string> left;
  for (const auto& b : Bundles()) left.insert(b["id"]);
  EXPECT_EQ(left, (std::set<std::string>{external, shared, same_name}));
  // Every record goes, including those whose bundle was kept.
  EXPECT_TRUE(Records().empty());

  // A record kept when a read fails.
  ASSERT_TRUE(ctx.AddResource(same_name, "Bundle-prod", false));
  // The lookup before the deletion fails, so removal stops with both the bundle and its record in
  // place and can be run again.
  st.s.fake.InjectFault("GET", "/cloudapi/1\\.0\\.0/rightsBundles", -1, PelloryFake::ErrorFault(500));
  ASSERT_FALSE(Do(ctx, "Remove"));
  st.s.fake.ClearFaults();
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_EQ(Bundles().size(), 3u);
}

}  // namespace
}  // namespace yub::addon::elements::right
