// The real plr-ext's create instance of an add-on with rights-bundle and role elements, against
// the pellory-fake program: the bundle and roles made with the definition's rights and the rights
// they imply, published as the instance's scope says, one record each, refused when one of the
// name was there before, and a create killed after the bundle's creation resumed without a
// second bundle; publish instance moving the bundle to a new scope; the rollback of a failed
// upgrade putting descriptions and rights back.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/upgrade_stand.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr const char* kBundleManifest = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
elements:
  - name: rb
    type: rights-bundle
    spec:
      name: 'Bundle-{{ instance `name` }}'
      description: d1
      rights: [Right A, Right B]
      publish:
        tenants: true
)";

constexpr const char* kMissingRightManifest = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
elements:
  - name: rb
    type: rights-bundle
    spec:
      name: 'Bundle-{{ instance `name` }}'
      rights: [Right A, Right C]
)";

constexpr const char* kRolesManifest = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
elements:
  - name: op
    type: role
    spec:
      name: 'Operator-{{ instance `name` }}'
      global: true
      rights: [Right A]
      publish:
        tenants: true
  - name: tr
    type: role
    spec:
      name: 'TRole-{{ instance `name` }}'
      rights: [Right B]
)";

// The names of a list of texts, sorted.
std::vector<std::string> Sorted(const json& names) {
  std::vector<std::string> out = names.get<std::vector<std::string>>();
  std::sort(out.begin(), out.end());
  return out;
}

// The fake's tenants and rights: "Right A" implies "Right A View".
json Seed(const std::string& ca) {
  return {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", ca}}}},
          {"orgs", {{{"name", "tenant1"}}, {{"name", "tenant2"}}}},
          {"rights",
           {{{"name", "Right A View"}},
            {{"name", "Right A"}, {"impliedRights", {"Right A View"}}},
            {{"name", "Right B"}},
            {{"name", "Right C"}}}}};
}

// The records of the fake's family whose name is the name.
std::vector<json> NamedIn(const json& state, const std::string& family, const std::string& name) {
  std::vector<json> out;
  for (const auto& r : state[family]) {
    if (r.value("name", "") == name) out.push_back(r);
  }
  return out;
}

class RightsElementsTest : public PlrExtFakeTest {
 protected:
  RightsElementsTest() {
    UseManifest(kBundleManifest);
    Control("/_fake/seed", Seed(pki_.ca.pem));
  }
  void LandingZone() { Control("/_fake/config", {{"solutionsOrganization", true}}); }
  std::vector<std::string> CreateArgs(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--name", name, "--encryption-key", kKey};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  RunResult Create(const std::string& name, std::vector<std::string> extra = {}) {
    return RunConnected({"create", "instance"}, CreateArgs(name, std::move(extra)));
  }
  RunResult Delete(const std::string& name) {
    return RunConnected({"delete", "instance"}, {"--name", name, "--encryption-key", kKey});
  }
  RunResult Cancel(const std::string& name) {
    return RunConnected({"cancel", "instance"}, {"--name", name, "--encryption-key", kKey});
  }
  // The records of the family whose name is the name.
  std::vector<json> Named(const std::string& family, const std::string& name) {
    return NamedIn(State(), family, name);
  }

  // A create of a1 with the scope flags: the bundle with its rights and their implied one,
  // published where expected, its name a property, one record of it.
  void ExpectBundleCreated(std::vector<std::string> scope, const json& published_to) {
    LandingZone();
    RunResult r = Create("a1", std::move(scope));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto bundles = Named("rightsBundles", "Bundle-a1");
    ASSERT_EQ(bundles.size(), 1u) << State()["rightsBundles"];
    EXPECT_EQ(bundles[0].value("readOnly", false), false);
    EXPECT_EQ(bundles[0]["description"], "d1");
    EXPECT_EQ(Sorted(bundles[0]["rights"]), (std::vector<std::string>{"Right A", "Right A View", "Right B"}));
    EXPECT_EQ(bundles[0]["publishedTo"], published_to);
    EXPECT_EQ(FirstInstance()["properties"]["rb.name"], "Bundle-a1");
    auto records = ResourcesOf("rb");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["ref"], bundles[0]["id"]);
    EXPECT_EQ(records[0]["external"], false);
  }
};

TEST_F(RightsElementsTest, ABundleOfAllTenantsIsPublishedToAll) {
  ExpectBundleCreated({"--scope-all"}, json::array({"*"}));
}

// Publish instance moves the bundle to the new scope's tenants, its rights and record unchanged.
TEST_F(RightsElementsTest, ABundleOfTheScopeIsPublishedToItsTenantsAndRepublishedToANewScope) {
  ExpectBundleCreated({"--scope", "tenant1"}, json::array({"tenant1"}));
  const std::string id = Named("rightsBundles", "Bundle-a1").at(0)["id"];

  RunResult r = RunConnected({"publish", "instance"}, CreateArgs("a1", {"--scope", "tenant2"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto bundles = Named("rightsBundles", "Bundle-a1");
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0]["id"], id);
  EXPECT_EQ(bundles[0]["publishedTo"], json::array({"tenant2"}));
  EXPECT_EQ(Sorted(bundles[0]["rights"]), (std::vector<std::string>{"Right A", "Right A View", "Right B"}));
  auto records = ResourcesOf("rb");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["ref"], id);
  EXPECT_EQ(FirstInstance()["status"], "READY");
}

TEST_F(RightsElementsTest, ABundleOfTheNameThatWasThereBeforeIsRefused) {
  LandingZone();
  Control("/_fake/seed", {{"rightsBundles", {{{"id", "urn:nebrix:rightsBundle:old"}, {"name", "Bundle-a3"}}}}});
  RunResult r = Create("a3", {"--scope-all"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Said(r.err, "right bundle Bundle-a3 already exist")) << r.out << r.err;
  auto bundles = State()["rightsBundles"];
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0]["id"], "urn:nebrix:rightsBundle:old");
  EXPECT_TRUE(ResourcesOf("rb").empty());
}

TEST_F(RightsElementsTest, AMissingRightFailsBeforeAnyRightIsAssigned) {
  UseManifest(kMissingRightManifest);
  LandingZone();
  Control("/_fake/config", {{"missingRights", {"Right C"}}});
  RunResult r = Create("a1");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Said(r.err, "one or more rights cannot be found in this version of Pellory: Right C")) << r.err;
  auto bundles = Named("rightsBundles", "Bundle-a1");
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0]["rights"], json::array());
  EXPECT_EQ(ResourcesOf("rb").size(), 1u);

  RunResult deleted = Delete("a1");
  ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(Named("rightsBundles", "Bundle-a1").empty());
  EXPECT_TRUE(Of(kInstanceType).empty());
  for (const auto& sent : fake_.Journal()) {
    const std::string path = sent["path"];
    EXPECT_FALSE(sent["method"] == "PUT" && path.starts_with("/cloudapi/1.0.0/rightsBundles/") &&
                 path.ends_with("/rights"))
        << sent.dump();
  }
}

// Without the landing zone the global role is made and published, the tenant role is refused;
// with it, the create resumes and makes the tenant role in the Solutions Organization.
TEST_F(RightsElementsTest, AGlobalRoleIsPublishedToTheScopeAndATenantRoleNeedsTheLandingZone) {
  UseManifest(kRolesManifest);
  RunResult refused = Create("a1", {"--scope", "tenant1,tenant2"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(Said(refused.err, "solution landing zone is required")) << refused.out << refused.err;
  auto global = Named("globalRoles", "Operator-a1");
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0]["bundleKey"], "com.halvek.nebrix.undefined.key");
  EXPECT_EQ(global[0]["publishedTo"], json::array({"tenant1", "tenant2"}));
  EXPECT_EQ(Sorted(global[0]["rights"]), (std::vector<std::string>{"Right A", "Right A View"}));
  EXPECT_TRUE(Named("roles", "TRole-a1").empty());

  LandingZone();
  RunResult r = Create("a1", {"--scope", "tenant1,tenant2"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Named("globalRoles", "Operator-a1").size(), 1u);
  auto tenant = Named("roles", "TRole-a1");
  ASSERT_EQ(tenant.size(), 1u);
  EXPECT_EQ(tenant[0]["org"], "solutions-org");
  EXPECT_EQ(tenant[0]["bundleKey"], "com.halvek.nebrix.undefined.key");
  EXPECT_EQ(tenant[0]["rights"], json::array({"Right B"}));
  EXPECT_EQ(FirstInstance()["properties"]["tr.name"], "TRole-a1");
  EXPECT_EQ(ResourcesOf("op").size(), 1u);
  EXPECT_EQ(ResourcesOf("tr").size(), 1u);
}

TEST_F(RightsElementsTest, ATenantRoleOfTheNameThatWasThereBeforeIsRefused) {
  UseManifest(kRolesManifest);
  LandingZone();
  Control("/_fake/seed", {{"roles", {{{"id", "urn:nebrix:role:old"}, {"name", "TRole-t3"}, {"org", "solutions-org"}}}}});
  RunResult r = Create("t3", {"--scope", "tenant1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Said(r.err, "role TRole-t3 already exist")) << r.out << r.err;
  auto roles = Named("roles", "TRole-t3");
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0]["id"], "urn:nebrix:role:old");
  EXPECT_TRUE(ResourcesOf("tr").empty());
}

// The instance's save after the bundle's creation held and the tool killed: once cancel has
// released the instance, the next create records the bundle its killed run made, once.
TEST_F(RightsElementsTest, ACreateKilledAfterTheBundleWasMadeResumesWithThatBundle) {
  LandingZone();
  CreateKilledAtTheSaveAfter(CreateArgs("a1", {"--scope-all"}), "/cloudapi/1\\.0\\.0/rightsBundles");
  ASSERT_EQ(Named("rightsBundles", "Bundle-a1").size(), 1u);
  EXPECT_TRUE(ResourcesOf("rb").empty());

  RunResult cancel = Cancel("a1");
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  RunResult again = Create("a1", {"--scope-all"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  auto bundles = Named("rightsBundles", "Bundle-a1");
  ASSERT_EQ(bundles.size(), 1u);
  auto records = ResourcesOf("rb");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["ref"], bundles[0]["id"]);
  EXPECT_EQ(records[0]["external"], false);
  EXPECT_EQ(FirstInstance()["properties"]["rb.name"], "Bundle-a1");
  EXPECT_EQ(FirstInstance()["status"], "READY");

  RunResult deleted = Delete("a1");
  ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(Named("rightsBundles", "Bundle-a1").empty());
}

// A role deleted outside the tool only loses its record; the bundle and the other role go.
TEST_F(RightsElementsTest, DeleteForgetsARoleDeletedOutsideAndDeletesTheRest) {
  const std::string roles = kRolesManifest;
  UseManifest(std::string(kBundleManifest) + roles.substr(roles.find("  - name: op")));
  LandingZone();
  ASSERT_EQ(Create("a1", {"--scope", "tenant1"}).exit_code, 0);
  auto global = Named("globalRoles", "Operator-a1");
  ASSERT_EQ(global.size(), 1u);
  Control("/_fake/remove", {{"globalRoles", {global[0]["id"]}}});

  RunResult deleted = Delete("a1");
  ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(Named("rightsBundles", "Bundle-a1").empty());
  EXPECT_TRUE(Named("roles", "TRole-a1").empty());
  EXPECT_TRUE(Of(kInstanceType).empty());
}

// The bundle, a global role and a tenant role in both versions; 1.1.0 changes descriptions and
// rights (the global role its rights only).
std::string HolderElements(const std::string& bundle_description, const std::string& bundle_rights,
                           const std::string& global_rights, const std::string& role_description,
                           const std::string& role_rights) {
  return "elements:\n"
         "  - name: rb\n    type: rights-bundle\n    spec:\n"
         "      name: 'Bundle-{{ instance `name` }}'\n"
         "      description: " + bundle_description + "\n"
         "      rights: " + bundle_rights + "\n"
         "      publish:\n        tenants: true\n"
         "  - name: op\n    type: role\n    spec:\n"
         "      name: 'Operator-{{ instance `name` }}'\n"
         "      global: true\n"
         "      rights: " + global_rights + "\n"
         "      publish:\n        tenants: true\n"
         "  - name: tr\n    type: role\n    spec:\n"
         "      name: 'TRole-{{ instance `name` }}'\n"
         "      description: " + role_description + "\n"
         "      rights: " + role_rights + "\n";
}

class RightsUpgradeTest : public UpgradeTest {
 protected:
  RightsUpgradeTest() {
    Write(folder_, {{"manifest.yaml", std::string(kSource) + HolderElements("d1", "[Right A, Right B]", "[Right A]", "r1",
                                                                            "[Right B]")}});
    Write(next_, {{"manifest.yaml",
                   std::string(kTarget) + HolderElements("d2", "[Right A]", "[Right B]", "r2", "[Right A]")}});
    fake_.Control("POST", "/_fake/seed", Seed(pki_.ca.pem));
    fake_.Control("POST", "/_fake/config", {{"solutionsOrganization", true}});
  }
  json One(const std::string& family, const std::string& name) {
    auto found = NamedIn(State(), family, name);
    EXPECT_EQ(found.size(), 1u) << State()[family];
    return found.empty() ? json::object() : found[0];
  }
  // The three holders: description (none for the global role) and sorted rights.
  void ExpectHolders(const std::string& bundle_description, const std::vector<std::string>& bundle_rights,
                     const std::vector<std::string>& global_rights, const std::string& role_description,
                     const std::vector<std::string>& role_rights) {
    json bundle = One("rightsBundles", "Bundle-a1");
    EXPECT_EQ(bundle["description"], bundle_description);
    EXPECT_EQ(Sorted(bundle["rights"]), bundle_rights);
    EXPECT_EQ(bundle["publishedTo"], json::array({"tenant1"}));
    json global = One("globalRoles", "Operator-a1");
    EXPECT_EQ(Sorted(global["rights"]), global_rights);
    EXPECT_EQ(global["publishedTo"], json::array({"tenant1"}));
    json role = One("roles", "TRole-a1");
    EXPECT_EQ(role["org"], "solutions-org");
    EXPECT_EQ(role["description"], role_description);
    EXPECT_EQ(Sorted(role["rights"]), role_rights);
    const json instance = Instance();
    const json& properties = instance["properties"];
    EXPECT_EQ(properties["rb.name"], "Bundle-a1");
    EXPECT_EQ(properties["op.name"], "Operator-a1");
    EXPECT_EQ(properties["tr.name"], "TRole-a1");
    for (const auto& [element, id] : {std::pair{"rb", bundle["id"]}, {"op", global["id"]}, {"tr", role["id"]}}) {
      std::vector<json> records;
      for (const auto& r : instance["resources"]) {
        if (r["owner"] == element) records.push_back(r);
      }
      ASSERT_EQ(records.size(), 1u) << element;
      EXPECT_EQ(records[0]["ref"], id) << element;
      EXPECT_EQ(records[0]["external"], false) << element;
    }
  }
};

// The upgrade changes the bundle's description and drops a right, the roles' rights and the
// tenant role's description; its PostUpgrade program fails, and rollback instance puts back
// what each had, in place (same ids, one record each).
TEST_F(RightsUpgradeTest, ARollbackOfAFailedUpgradePutsBackDescriptionsAndRights) {
  RunResult made = RunIn(folder_, {"create", "instance"},
                         {"--name", "a1", "--encryption-key", kKey, "--input-mode", "a", "--scope", "tenant1"});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  const std::vector<std::string> ab = {"Right A", "Right A View", "Right B"};
  ExpectHolders("d1", ab, {"Right A", "Right A View"}, "r1", {"Right B"});
  const std::string bundle_id = One("rightsBundles", "Bundle-a1")["id"];

  Flag("fail");
  RunResult upgraded = Upgrade();
  ASSERT_EQ(upgraded.exit_code, 1) << upgraded.out << upgraded.err;
  Unflag("fail");
  ExpectHolders("d2", {"Right A", "Right A View"}, {"Right B"}, "r2", {"Right A", "Right A View"});
  EXPECT_EQ(Instance()["status"], "FAILED");

  RunResult r = RunIn(next_, {"rollback", "instance"}, {"--name", "a1", "--encryption-key", kKey});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectHolders("d1", ab, {"Right A", "Right A View"}, "r1", {"Right B"});
  EXPECT_EQ(One("rightsBundles", "Bundle-a1")["id"], bundle_id);
  EXPECT_EQ(Instance()["status"], "READY");
  EXPECT_EQ(Instance()["addonInstanceSolutionVersion"], "1.0.0");
  EXPECT_TRUE(Of(kSagaType).empty());
  EXPECT_EQ(State()["rightsBundles"].size(), 1u);
  EXPECT_EQ(State()["globalRoles"].size(), 1u);
  std::size_t tenant_roles = 0;
  const json state = State();
  for (const auto& role : state["roles"]) tenant_roles += role["org"] == "solutions-org" ? 1 : 0;
  EXPECT_EQ(tenant_roles, 1u);
}

// 1.0.0 makes Operator-a1 a global role; 1.1.0 defines it as a tenant role. The rollback of the
// failed upgrade, run with 1.1.0's definition, puts back the global role as it was and leaves no
// tenant role of the name.
TEST_F(RightsUpgradeTest, ARollbackOfARoleThatTurnedTenantPutsBackTheGlobalRole) {
  const std::string role = "elements:\n  - name: op\n    type: role\n    spec:\n"
                           "      name: 'Operator-{{ instance `name` }}'\n";
  Write(folder_, {{"manifest.yaml", std::string(kSource) + role +
                                        "      global: true\n      rights: [Right A]\n"
                                        "      publish:\n        tenants: true\n"}});
  Write(next_, {{"manifest.yaml", std::string(kTarget) + role + "      description: now a tenant role\n"
                                                                   "      rights: [Right B]\n"}});
  RunResult made = RunIn(folder_, {"create", "instance"},
                         {"--name", "a1", "--encryption-key", kKey, "--input-mode", "a", "--scope", "tenant1"});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  const json before = One("globalRoles", "Operator-a1");

  Flag("fail");
  RunResult upgraded = Upgrade();
  ASSERT_EQ(upgraded.exit_code, 1) << upgraded.out << upgraded.err;
  Unflag("fail");
  RunResult r = RunIn(next_, {"rollback", "instance"}, {"--name", "a1", "--encryption-key", kKey});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const json global = One("globalRoles", "Operator-a1");
  EXPECT_EQ(global["id"], before["id"]);
  EXPECT_EQ(global.value("description", ""), before.value("description", ""));
  EXPECT_EQ(Sorted(global["rights"]), (std::vector<std::string>{"Right A", "Right A View"}));
  EXPECT_EQ(global["publishedTo"], json::array({"tenant1"}));
  EXPECT_TRUE(NamedIn(State(), "roles", "Operator-a1").empty()) << State()["roles"];
  const json instance = Instance();
  EXPECT_EQ(instance["status"], "READY");
  std::vector<std::string> refs;
  for (const auto& rec : instance["resources"]) refs.push_back(rec["ref"]);
  EXPECT_EQ(refs, std::vector<std::string>{before["id"].get<std::string>()});
}

}  // namespace
}  // namespace yub::addon
