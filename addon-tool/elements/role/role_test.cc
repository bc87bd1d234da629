// The role kind against the fake: global, tenant and provider roles with their tenant contexts,
// the bundle key and rights, publishing of a global role, the refusal to adopt and the retry,
// upgrade and rollback, and removal of roles gone or unreachable.
#include "addon-tool/elements/role/role.h"

#include <gtest/gtest.h>

#include <set>

#include "addon-tool/elements/element/context_stand.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/plr/role/role.h"
#include "testing/pellory_rights.h"

namespace yub::addon::elements::role {
namespace {

using element::Context;
using nlohmann::json;
using testsupport::PelloryFake;
using testsupport::PelloryRights;
using Kind = PelloryRights::Kind;

// The last segment of this URN is kTenantContext; the two have to change together, or the roles
// would be looked for in another organization than the one the landing zone names.
constexpr char kSolutionsOrg[] = "urn:nebrix:org:7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b7";
constexpr char kTenantContext[] = "7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b7";  // the header's value for the Solutions Organization
constexpr char kTenantHeader[] = "X-HALVEK-NEBRIX-TENANT-CONTEXT";

// Everything one case needs, as a plain struct, so that a test can build a fresh one inside a loop
// as well as inherit it through the fixture. The order of the members matters: rights is built
// from st.s.fake, so st has to be declared before it.
struct RoleStand {
  RoleStand() {
    // Right A implies Right A View, so a definition that names Right A and Right B is expected to
    // end with three rights, the set in kAllRights.
    rights.AddRight({{"id", "ra"}, {"name", "Right A"}, {"impliedRights", {{{"id", "rav"}, {"name", "Right A View"}}}}});
    rights.AddRight({{"id", "rav"}, {"name", "Right A View"}});
    rights.AddRight({{"id", "rb"}, {"name", "Right B"}});
    st.s.entities.AddOrg("urn:nebrix:org:1", "tenant1");
    st.s.entities.AddOrg("urn:nebrix:org:2", "tenant2");
    st.record->Object().Scope = instance::Scope{.TenantScoped = true, .Tenants = {"tenant1", "tenant2"}};
    ctx = st.Make("op", {}, "/create/element/op");
    // Drops the requests made while setting up, so that the tests that read the journal see what
    // the operations themselves sent.
    st.s.fake.https().ClearJournal();
  }
  // Sets the one element of the manifest, replacing the former one, so a later call in the same
  // test stands for a changed definition. Name and rights are filled in only when the key is
  // absent: an explicit empty rights array stays empty. The default name renders as Operator-prod.
  void Use(json spec) {
    if (!spec.contains("name")) spec["name"] = "Operator-{{ instance `name` }}";
    if (!spec.contains("rights")) spec["rights"] = {"Right A", "Right B"};
    st.manifest->Elements = {{.Name = "op", .Type = "role", .Spec = spec}};
  }
  // Gives the Solutions Organization to the context passed in. A context made later for the same
  // stand does not get it from here, which is why the upgrade tests copy the two organization
  // fields over.
  void LandingZone(Context& c) {
    st.AddLandingZone(c, {{"id", kSolutionsOrg}, {"name", "solutions-org"}, {"vdcs", json::array()}});
  }
  // Goes through the element kind and not through SpecRole directly, so the definition is read
  // from the manifest and its templates are rendered on the way.
  errors::Status Do(Context& c, std::string_view op) { return kind.execute(c, op); }
  // The collection and organization (tenant-context value) a role of the definition lives in.
  static std::pair<Kind, std::string> Where(const json& spec) {
    // Global is asked first, so a definition with both flags counts as a global role. An empty
    // organization stands for the provider's own context.
    if (spec.value("global", false)) return {Kind::kGlobalRole, ""};
    return {Kind::kRole, spec.value("systemScope", false) ? "" : kTenantContext};
  }
  // A set, so the comparison does not depend on the order in which the rights are listed.
  std::set<std::string> RightNames(Kind k, const std::string& id, const std::string& org) {
    std::set<std::string> names;
    for (const auto& r : rights.RightsOf(k, id, org)) names.insert(r.value("name", ""));
    return names;
  }
  json Records() { return st.Stored()["resources"]; }

  element::ContextStand st;
  PelloryRights rights{st.s.fake};
  element::elemType kind{"role", "Role", false, false, false, true, element::NewSpecOf<SpecRole>};
  Context ctx;
};

// For tests that get by with one main stand; the table tests use TEST and build a stand for each
// case, so that no role or record carries over.
class RoleTest : public ::testing::Test, public RoleStand {};

const std::set<std::string> kAllRights = {"Right A", "Right A View", "Right B"};

TEST(RoleElement, EachKindOfRoleLivesInItsOwnContext) {
  struct Case {
    json spec;
    bool landing_zone;
    std::string error;
  };
  // The same empty definition appears with and without a landing zone: a tenant role needs the
  // Solutions Organization, while global and provider roles are made without it. The last case
  // sets both flags and expects a global role.
  const std::vector<Case> cases = {
      {{{"global", true}}, false, ""},
      {{{"systemScope", true}}, false, ""},
      {json::object(), true, ""},
      {json::object(), false, "solution landing zone is required"},
      {{{"global", true}, {"systemScope", true}}, false, ""},
  };
  for (const auto& c : cases) {
    RoleStand r;
    if (c.landing_zone) r.LandingZone(r.ctx);
    r.Use(c.spec);
    auto made = r.Do(r.ctx, "Create");
    // A refused create must leave no record behind, or a later removal would go after a role that
    // was never made.
    if (!c.error.empty()) {
      ASSERT_FALSE(made) << c.spec;
      EXPECT_EQ(made.error().Plain(), c.error);
      EXPECT_TRUE(r.Records().empty());
      continue;
    }
    ASSERT_TRUE(made) << c.spec << ": " << made.error().Plain();
    auto [kind, org] = RoleStand::Where(c.spec);
    auto roles = r.rights.Records(kind, org);
    ASSERT_EQ(roles.size(), 1u) << c.spec;
    const json& role = roles.back();
    EXPECT_EQ(role["name"], "Operator-prod");
    EXPECT_EQ(role["bundleKey"], kUndefinedBundleKey);
    EXPECT_FALSE(role.value("readOnly", false));
    EXPECT_EQ(r.RightNames(kind, role["id"], org), kAllRights) << c.spec;
    ASSERT_EQ(r.Records().size(), 1u);
    EXPECT_EQ(r.Records()[0]["ref"], role["id"]);
    EXPECT_EQ(r.ctx.Properties->Get("op.name"), json("Operator-prod"));
    // Checks the context of the reads as well as the writes: a lookup in the wrong organization
    // could miss an existing role even if the creation itself went to the right one. For global
    // and provider roles the header has to come out empty.
    for (const auto& q : r.st.s.fake.https().Journal()) {
      if (q.path.find("/roles") == std::string::npos && q.path.find("/rights") == std::string::npos) continue;
      EXPECT_EQ(q.Header(kTenantHeader), org) << c.spec << " " << q.method << " " << q.path;
    }
  }
}

TEST(RoleElement, OnlyAGlobalRoleIsPublished) {
  struct Case {
    json spec;
    std::vector<std::string> published;
  };
  const std::vector<Case> cases = {
      {{{"global", true}, {"publish", {{"tenants", true}}}}, {"tenant1", "tenant2"}},
      {{{"global", true}, {"publish", {{"tenants", true}, {"solutionLandingZone", true}}}},
       {"solutions-org", "tenant1", "tenant2"}},
      {{{"global", true}}, {}},
      {{{"systemScope", true}, {"publish", {{"tenants", true}}}}, {}},
  };
  // Publishing settings on a provider role are no error: both operations succeed and no tenant
  // request is sent.
  for (const auto& c : cases) {
    RoleStand r;
    r.LandingZone(r.ctx);
    r.Use(c.spec);
    ASSERT_TRUE(r.Do(r.ctx, "Create")) << c.spec;
    ASSERT_TRUE(r.Do(r.ctx, "PublishToTenants")) << c.spec;
    std::size_t tenant_writes = 0;
    for (const auto& q : r.st.s.fake.https().Journal()) tenant_writes += q.path.ends_with("/tenants");
    // Two writes, because Create already publishes the role and PublishToTenants does it once
    // more.
    EXPECT_EQ(tenant_writes, c.published.empty() ? 0u : 2u) << c.spec;
    if (c.published.empty()) continue;
    std::vector<std::string> names;
    const std::string id = r.Records()[0]["ref"];
    for (const auto& t : r.rights.TenantsOf(Kind::kGlobalRole, id)) names.push_back(t.value("name", ""));
    // Compared as a list, so a tenant published twice would fail the test too.
    EXPECT_EQ(names, c.published) << c.spec;
  }

  // With AllTenants set, the publication goes to all tenants at once and not to a list of names.
  // PublishToTenants is tried first, before the role exists, to show that it reports the missing
  // role instead of creating it.
  RoleStand r;
  r.st.record->Object().Scope->AllTenants = true;
  r.Use({{"global", true}, {"publish", {{"tenants", true}}}});
  auto missing = r.Do(r.ctx, "PublishToTenants");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Plain(), "global role 'Operator-prod' does not exist");
  ASSERT_TRUE(r.Do(r.ctx, "Create"));
  // PublishToTenants has only failed so far on this stand, so the publication seen here comes from
  // Create alone.
  EXPECT_TRUE(r.rights.PublishedToAll(Kind::kGlobalRole, r.Records()[0]["ref"]));
  // Asking for the Solutions Organization without one.
  RoleStand bare;
  bare.Use({{"global", true}, {"publish", {{"solutionLandingZone", true}}}});
  auto refused = bare.Do(bare.ctx, "Create");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "solutions landing zone is required");
}

TEST_F(RoleTest, ExistingRoleIsRefusedUnlessThisStepMadeIt) {
  LandingZone(ctx);
  Use(json::object());
  // Put straight into the fake, so the step's log knows nothing of it: the role counts as someone
  // else's and must be neither taken over nor recorded.
  rights.Add(Kind::kRole, {{"name", "Operator-prod"}, {"description", ""}}, kTenantContext);
  auto refused = Do(ctx, "Create");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "role Operator-prod already exist");
  EXPECT_TRUE(Records().empty());

  // A global role of the name does not stand in the way of the tenant role, nor the reverse.
  Use({{"global", true}});
  // The tenant role of the same name is still there. The global role is created all the same,
  // because the two live in different collections.
  ASSERT_TRUE(Do(ctx, "Create"));
  EXPECT_EQ(rights.Records(Kind::kGlobalRole).size(), 1u);

  // The try that made the role ends before it is recorded; the step again with its log.
  RoleStand r;
  r.Use({{"global", true}});
  // Fails the write of the instance entity, which comes after the role is created: Pellory then
  // holds a role that the instance has no record of.
  r.st.s.fake.InjectFault("PUT", "/cloudapi/1\\.0\\.0/entities/" + r.st.record->Identifier(), -1,
                          PelloryFake::ErrorFault(500));
  ASSERT_FALSE(r.Do(r.ctx, "Create"));
  r.st.s.fake.ClearFaults();
  r.st.record->Object().Resources.clear();  // the process ended: the instance as Pellory holds it
  // The copy carries the log of the first try, and that log is what lets the step recognise the
  // role as its own.
  Context retry = r.ctx;
  ASSERT_TRUE(r.Do(retry, "Create"));
  auto roles = r.rights.Records(Kind::kGlobalRole);
  // Still one role: the retry took over the one it found and did not make a second.
  ASSERT_EQ(roles.size(), 1u);
  ASSERT_EQ(r.Records().size(), 1u);
  EXPECT_EQ(r.Records()[0]["ref"], roles[0]["id"]);
  EXPECT_EQ(retry.Properties->Get("op.name"), json("Operator-prod"));
  EXPECT_EQ(r.RightNames(Kind::kGlobalRole, roles[0]["id"], ""), kAllRights);
}

TEST_F(RoleTest, RollbackRestoresTheRightsAlsoWhenNameAndDescriptionStayed) {
  // The first definition changes the rights alone, so a rollback that compared just name and
  // description would see nothing to do. The second changes all three and leaves the role without
  // rights.
  for (const json& upgraded : {json{{"rights", {"Right A"}}},
                               json{{"name", "Operator-2"}, {"description", "d2"}, {"rights", json::array()}}}) {
    RoleStand r;
    r.LandingZone(r.ctx);
    r.Use({{"description", "d1"}});
    ASSERT_TRUE(r.Do(r.ctx, "Create"));
    const std::string id = r.Records()[0]["ref"];

    // A context of its own for the upgrade, with the landing zone copied in, as the tenant role is
    // reached through the Solutions Organization.
    Context up = r.st.Make("op", {}, "/upgrade/element/op");
    up.Organization = r.ctx.Organization;
    up.OrganizationEntityInstance = r.ctx.OrganizationEntityInstance;
    json spec = upgraded;
    // Keeps the description at d1 where the case does not set one; otherwise the first case would
    // no longer be a change of rights alone.
    if (!spec.contains("description")) spec["description"] = "d1";
    r.Use(spec);
    ASSERT_TRUE(r.Do(up, "Upgrade")) << upgraded;
    ASSERT_TRUE(r.Do(up, "Upgrade")) << upgraded;  // the step again keeps the first saved state
    auto changed = r.rights.Record(Kind::kRole, id, kTenantContext);
    EXPECT_EQ((*changed)["name"], upgraded.value("name", "Operator-prod"));
    EXPECT_NE(r.RightNames(Kind::kRole, id, kTenantContext), kAllRights);
    // The record has to follow a renamed role, here and again after the rollback.
    EXPECT_EQ(r.Records()[0]["name"], upgraded.value("name", "Operator-prod"));

    // Had the second upgrade saved the state anew, this would put back the upgraded role:
    // Operator-2 with d2 in the second case, instead of Operator-prod with d1.
    ASSERT_TRUE(r.Do(up, "RollbackUpgrade")) << upgraded;
    auto restored = r.rights.Record(Kind::kRole, id, kTenantContext);
    EXPECT_EQ((*restored)["name"], "Operator-prod");
    EXPECT_EQ((*restored)["description"], "d1");
    EXPECT_EQ(r.RightNames(Kind::kRole, id, kTenantContext), kAllRights);
    EXPECT_EQ(r.Records()[0]["name"], "Operator-prod");
    EXPECT_EQ(up.Properties->Get("op.name"), json("Operator-prod"));
  }

  // An upgrade that created the role: its rollback deletes it.
  Use({{"global", true}});
  Context up = st.Make("op", {}, "/upgrade/element/op");
  // Nothing is recorded on this stand yet, so Upgrade creates the role, and there is no earlier
  // state to go back to.
  ASSERT_TRUE(Do(up, "Upgrade"));
  ASSERT_EQ(rights.Records(Kind::kGlobalRole).size(), 1u);
  ASSERT_TRUE(Do(up, "RollbackUpgrade"));
  EXPECT_TRUE(rights.Records(Kind::kGlobalRole).empty());
  EXPECT_TRUE(Records().empty());
}

// The rollback runs with the newer definition: one that no longer makes the role global still
// puts back the global role the step changed, through the global role's calls.
TEST_F(RoleTest, RollbackUndoesTheRoleAsTheKindItsRecordNames) {
  LandingZone(ctx);
  Use({{"global", true}, {"description", "d1"}});
  ASSERT_TRUE(Do(ctx, "Create"));
  const std::string id = Records()[0]["ref"];
  Context up = st.Make("op", {}, "/upgrade/element/op");
  up.Organization = ctx.Organization;
  up.OrganizationEntityInstance = ctx.OrganizationEntityInstance;
  Use({{"global", true}, {"description", "d2"}, {"rights", {"Right B"}}});
  ASSERT_TRUE(Do(up, "Upgrade"));
  ASSERT_EQ((*rights.Record(Kind::kGlobalRole, id, ""))["description"], "d2");

  // Swapped between upgrade and rollback on purpose: going by the current definition, the rollback
  // would look for the id among the tenant roles.
  Use({{"description", "d2"}, {"rights", {"Right B"}}});  // a tenant role now
  auto rolled = Do(up, "RollbackUpgrade");
  ASSERT_TRUE(rolled) << rolled.error().Plain();
  auto restored = rights.Record(Kind::kGlobalRole, id, "");
  ASSERT_TRUE(restored);
  EXPECT_EQ((*restored)["description"], "d1");
  EXPECT_EQ(RightNames(Kind::kGlobalRole, id, ""), kAllRights);
  // The rollback must not leave a tenant role behind as a side effect of the changed definition.
  EXPECT_TRUE(rights.Records(Kind::kRole, kTenantContext).empty());
  EXPECT_EQ(Records()[0]["ref"], id);
}

TEST_F(RoleTest, RemovalForgetsRolesThatAreGoneOrOutOfReach) {
  Use({{"global", true}});
  ASSERT_TRUE(Do(ctx, "Create"));
  const std::string id = Records()[0]["ref"];
  // A read that fails ends the step with the record kept.
  st.s.fake.InjectFault("GET", "/cloudapi/1\\.0\\.0/globalRoles", -1, PelloryFake::ErrorFault(500));
  // A failed read does not prove that the role is gone. Dropping the record here would leave the
  // role in Pellory with nothing pointing to it.
  ASSERT_FALSE(Do(ctx, "Remove"));
  st.s.fake.ClearFaults();
  EXPECT_EQ(Records().size(), 1u);
  ASSERT_TRUE(Do(ctx, "Remove"));
  EXPECT_TRUE(rights.Records(Kind::kGlobalRole).empty());
  EXPECT_TRUE(Records().empty());

  // Deleted outside the tool: only the record goes.
  ASSERT_TRUE(Do(ctx, "Create"));
  // Deletes through the client and not through the element, so the record stays and points to a
  // role that no longer exists.
  ASSERT_TRUE(plr::role::DeleteGlobal(*ctx.Client, Records()[0]["ref"].get<std::string>()));
  ASSERT_TRUE(Do(ctx, "Remove"));
  EXPECT_TRUE(Records().empty());

  // A tenant role without the Solutions Organization cannot be reached: only the record goes.
  Use(json::object());
  // Role and record are put in by hand, because Create refuses a tenant role while the context has
  // no Solutions Organization.
  const std::string tenant_role = rights.Add(Kind::kRole, {{"name", "Operator-prod"}}, kTenantContext);
  ASSERT_TRUE(ctx.AddResource(tenant_role, "Operator-prod", false));
  ASSERT_TRUE(Do(ctx, "Remove"));
  EXPECT_TRUE(Records().empty());
  // The role itself is untouched; forgetting the record is all that this removal did.
  EXPECT_TRUE(rights.Record(Kind::kRole, tenant_role, kTenantContext));
  // The same role and record again, now with the organization in the context: this time the role
  // is deleted as well.
  LandingZone(ctx);
  ASSERT_TRUE(ctx.AddResource(tenant_role, "Operator-prod", false));
  ASSERT_TRUE(Do(ctx, "Remove"));
  EXPECT_FALSE(rights.Record(Kind::kRole, tenant_role, kTenantContext));
}

}  // namespace
}  // namespace yub::addon::elements::role
