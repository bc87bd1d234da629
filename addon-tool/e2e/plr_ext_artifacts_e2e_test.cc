// The real plr-ext with an add-on whose defined-entity element ships its interfaces, types and
// entities as files of its artifact folder, against the pellory-fake program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "addon-tool/e2e/plr_ext_stand.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

// Each entity the fake holds names its type by id. Instance() picks out the add-on's own instance
// record by this one, and the model's entities carry kType or kType2.
constexpr char kInstanceType[] = "urn:nebrix:type:halvek:solutions_add_on_instance:1.0.0";
constexpr char kKey[] = "K-instance-key";
// The tail of each id is vendor, nss and version, so these must agree with what TypeDoc, EntityDoc
// and I.json write. TypeDoc("model2"), with vendor acme and version 1.0.0, becomes kType2.
constexpr char kInterface[] = "urn:nebrix:interface:acme:model:1.0.0";
constexpr char kType[] = "urn:nebrix:type:acme:model:1.0.0";
constexpr char kType2[] = "urn:nebrix:type:acme:model2:1.0.0";
constexpr char kHook[] = "urn:nebrix:behavior-interface:cleanup:acme:model:1.0.0";

// NextVersion edits this text: it looks for "version: 1.0.0" exactly and appends a policies block,
// so that wording and the final newline must stay.
constexpr const char* kModelManifest = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
elements:
  - name: model
    type: defined-entity
)";

// Keys in more are merged at the top level only: a new key such as hooks is added, while a schema
// passed here would replace the whole default one. The default schema requires n, which EntityDoc
// supplies.
json TypeDoc(const std::string& nss, json more = json::object()) {
  json t = {{"name", nss + " type"}, {"vendor", "acme"}, {"nss", nss}, {"version", "1.0.0"},
            {"schema", {{"type", "object"}, {"required", {"n"}}}}};
  t.update(more);
  return t;
}

// nss and version are fixed, so every entity made here belongs to kType. The role is given by
// name, and a create fails when no global role has that name.
json EntityDoc(const std::string& name, const std::string& role) {
  return {{"name", name}, {"vendor", "acme"}, {"nss", "model"}, {"version", "1.0.0"},
          {"entity", {{"n", 1}}}, {"accessControlRole", role}};
}

// Each test starts with the signed 1.0.0 folder, runs plr-ext against the fake, then reads back
// the fake's state and sometimes its request journal. The folder is shared state: a command works
// with whatever was last put and signed there, so documents must be changed before the command
// that should see them.
class ModelElementTest : public PlrExtFakeTest {
 protected:
  ModelElementTest() {
    // The certificate seeded here is the same one that Files and NextVersion hand to Sign. The
    // role is seeded without an id, so the test of the grant looks the id up by name.
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}},
                   {"globalRoles", {{{"name", "Model Admin"}}}}});
    Files("Model Admin");
  }
  // The add-on's files, the entity shared with that role, the type with these keys added.
  void Files(const std::string& role, const json& type_keys = json::object()) {
    // Rewrites all the files of version 1.0.0, so a test can call it again with another role or
    // other type keys before its create.
    folder_.Put("manifest.yaml", kModelManifest);
    folder_.Put("model/interfaces/a/I.json",
                json{{"name", "I"}, {"vendor", "acme"}, {"nss", "model"}, {"version", "1.0.0"}}.dump());
    // The upper-case extension and the README beside it are deliberate: the type must still be
    // made, and the README must leave no record.
    folder_.Put("model/types/T.JSON", TypeDoc("model", type_keys).dump());
    folder_.Put("model/types/README.md", "The types of the model.\n");
    folder_.Put("model/instances/e1.json", EntityDoc("e1", role).dump());
    // Signing comes last, after every file is in place. Whoever puts or removes a file later signs
    // again before running a command.
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
  }
  RunResult Create() { return RunConnected({"create", "instance"}, {"--name", "a1", "--encryption-key", kKey}); }
  RunResult Upgrade() { return RunConnected({"upgrade", "instance"}, {"--name", "a1", "--encryption-key", kKey}); }
  RunResult Rollback() { return RunConnected({"rollback", "instance"}, {"--name", "a1", "--encryption-key", kKey}); }
  // Version 1.1.0: the interface and the type of 1.0.0, and type 2 with these keys.
  void NextVersion(const json& type2_keys = json::object()) {
    // Only the add-on's version moves, by overwriting the 14 characters of "version: 1.0.0". The
    // interface, the first type and the entity stay at 1.0.0, so the upgrade meets ids that
    // already exist.
    std::string manifest = kModelManifest;
    manifest.replace(manifest.find("version: 1.0.0"), 14, "version: 1.1.0");
    folder_.Put("manifest.yaml", manifest + "policies:\n  upgradesFrom: 1.0.0\n");
    folder_.Put("model/types/T2.json", TypeDoc("model2", type2_keys).dump());
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
  }
  RunResult Delete() { return RunConnected({"delete", "instance"}, {"--name", "a1", "--encryption-key", kKey}); }
  json State() { return fake_.Control("GET", "/_fake/state"); }
  // Gives a null json when there is no instance record. Records then throws, because value() needs
  // an object, so call it only while an instance exists.
  json Instance(const json& state) {
    for (const auto& e : state["entities"]) {
      if (e.value("entityType", "") == kInstanceType) return e["entity"];
    }
    return json();
  }
  std::vector<json> EntitiesOf(const json& state, const std::string& type) {
    std::vector<json> out;
    for (const auto& e : state["entities"]) {
      if (e.value("entityType", "") == type) out.push_back(e);
    }
    return out;
  }
  static bool Has(const json& list, const std::string& id) {
    for (const auto& e : list) {
      if (e.value("id", "") == id) return true;
    }
    return false;
  }
  // {name, external} of the instance's records.
  std::vector<std::pair<std::string, bool>> Records(const json& state) {
    // The order is that of the stored resources, and the tests compare whole vectors, so they
    // check the order of the records too.
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& r : Instance(state).value("resources", json::array())) {
      out.emplace_back(r["name"], r["external"]);
    }
    return out;
  }
};

TEST_F(ModelElementTest, CreateMakesTheModelSharesItsEntityAndGrantsTheNamespace) {
  RunResult r = Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const json state = State();
  EXPECT_TRUE(Has(state["entityInterfaces"], kInterface)) << state["entityInterfaces"];
  EXPECT_TRUE(Has(state["entityTypes"], kType));
  auto made = EntitiesOf(state, kType);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["name"], "e1");
  EXPECT_EQ(made[0]["state"], "RESOLVED");
  EXPECT_EQ(Records(state), (std::vector<std::pair<std::string, bool>>{
                                {"interface:acme:model:1.0.0", false}, {"type:acme:model:1.0.0", false}, {"e1", false}}));
  // Index 2 is e1, after the interface and the type. A record's name comes from the document,
  // while ref holds the id the entity got when it was made.
  EXPECT_EQ(Instance(state)["resources"][2]["ref"], made[0]["id"]);

  // The entity's full-control grant names the role.
  std::string role_id;
  for (const auto& g : state["globalRoles"]) {
    if (g["name"] == "Model Admin") role_id = g["id"];
  }
  std::vector<json> grants;
  // The grant is checked in the request that was sent, whose body the journal keeps as a string
  // and which is therefore parsed again. Exactly one such request is expected.
  for (const auto& sent : fake_.Journal()) {
    if (sent["method"] == "POST" && sent["path"] == "/cloudapi/1.0.0/entities/" + made[0]["id"].get<std::string>() +
                                                        "/accessControls") {
      grants.push_back(json::parse(sent["body"].get<std::string>()));
    }
  }
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["grantType"], "MembershipAccessControlGrant");
  EXPECT_EQ(grants[0]["accessLevelId"], "urn:nebrix:accessLevel:FullControl");
  EXPECT_EQ(grants[0]["memberId"], role_id);

  // admin's role holds both rights of the type's namespace.
  std::set<std::string> held;
  for (const auto& role : state["roles"]) {
    if (role["name"] != "System Administrator") continue;
    for (const auto& right : role["rights"]) held.insert(right.get<std::string>());
  }
  // The rights are named after the type's name, not its nss: TypeDoc turns "model" into "model
  // type", which gives "model type: View".
  EXPECT_TRUE(held.contains("model type: View")) << state["roles"];
  EXPECT_TRUE(held.contains("model type: Administrator View"));
}

TEST_F(ModelElementTest, ARoleNobodyMadeFailsTheCreate) {
  Files("Nobody");
  RunResult r = Create();
  EXPECT_EQ(r.exit_code, 1);
  // The search leaves out the first letter so that "Unable" and "unable" both match, and joins
  // both streams so that it does not matter which one carries the message.
  EXPECT_NE((r.out + r.err).find("nable to find global role 'Nobody'"), std::string::npos) << r.out << r.err;
}

TEST_F(ModelElementTest, ATypeMadeBeforeIsRecordedExternalAndSurvivesDelete) {
  // Seeding the type before the create is what makes its record external. The interface is not
  // seeded, so it belongs to the instance and goes with it.
  fake_.Control("POST", "/_fake/seed", {{"entityTypes", {TypeDoc("model")}}});
  RunResult r = Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Records(State()), (std::vector<std::pair<std::string, bool>>{
                                  {"interface:acme:model:1.0.0", false}, {"type:acme:model:1.0.0", true}, {"e1", false}}));

  r = Delete();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json state = State();
  EXPECT_TRUE(Has(state["entityTypes"], kType));
  EXPECT_FALSE(Has(state["entityInterfaces"], kInterface));
  EXPECT_TRUE(EntitiesOf(state, kType).empty()) << "the instance's own entity goes";
}

TEST_F(ModelElementTest, AFailedHookedDeletionIsDoneOnceMoreWithoutHooks) {
  // The hook sits in the type document, so it must be in the folder before the create. The fake is
  // then told to end that behavior with an error.
  Files("Model Admin", {{"hooks", {{"PreDelete", kHook}}}});
  fake_.Control("POST", "/_fake/config",
                {{"behaviorScripts", {{kHook, {{"finalStatus", "error"}, {"error", {{"message", "hook failed"}}}}}}}});
  RunResult r = Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The id is read before the delete, since the entity is gone afterwards and the journal can only
  // be searched by its path.
  const std::string id = EntitiesOf(State(), kType).at(0)["id"];

  r = Delete();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> hooks;
  for (const auto& sent : fake_.Journal()) {
    if (sent["method"] == "DELETE" && sent["path"] == "/cloudapi/1.0.0/entities/" + id) {
      // "none" stands for a request without the parameter. The expected pair therefore means a
      // first deletion with invokeHooks=true, which fails, and a second that leaves the parameter
      // out.
      hooks.push_back(sent["query"].value("invokeHooks", "none"));
    }
  }
  EXPECT_EQ(hooks, (std::vector<std::string>{"true", "none"}));
  const json state = State();
  EXPECT_TRUE(EntitiesOf(state, kType).empty());
  EXPECT_FALSE(Has(state["entityTypes"], kType));
}

TEST_F(ModelElementTest, AfterAnUpgradeThatKeepsTheTypeDeleteRemovesBothTypesAndTheirEntities) {
  RunResult r = Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  NextVersion();
  r = Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json state = State();
  EXPECT_TRUE(Has(state["entityTypes"], kType2));
  // The new type's record comes after e1, although types come before entities in a first create:
  // kept records hold their places and new ones are appended.
  EXPECT_EQ(Records(state), (std::vector<std::pair<std::string, bool>>{{"interface:acme:model:1.0.0", false},
                                                                        {"type:acme:model:1.0.0", false},
                                                                        {"e1", false},
                                                                        {"type:acme:model2:1.0.0", false}}))
      << "the entity both versions declare keeps its record; the kept type stays the instance's own";

  // e2 is put straight into the fake, so no record of the instance names it. It can only disappear
  // together with its type.
  fake_.Control("POST", "/_fake/seed",
                {{"entities", {{{"name", "e2"}, {"entityType", kType2}, {"state", "RESOLVED"}, {"entity", {{"n", 2}}}}}}});
  r = Delete();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  state = State();
  EXPECT_FALSE(Has(state["entityTypes"], kType));
  EXPECT_FALSE(Has(state["entityTypes"], kType2));
  EXPECT_FALSE(Has(state["entityInterfaces"], kInterface));
  EXPECT_TRUE(EntitiesOf(state, kType).empty());
  EXPECT_TRUE(EntitiesOf(state, kType2).empty());
}

// The entities live in a type the instance did not make, so no type deletion takes them along.
TEST_F(ModelElementTest, AnUpgradeThatDropsAnEntityLeavesNoEntityOfTheInstanceAfterDelete) {
  fake_.Control("POST", "/_fake/seed", {{"entityTypes", {TypeDoc("model")}}});
  // The second entity has to be signed into the folder before the create, so that version 1.0.0
  // owns two entities and the upgrade has one to drop.
  folder_.Put("model/instances/e2.json", EntityDoc("e2", "Model Admin").dump());
  folder_.Sign(pki_.rsa, {pki_.ca.pem});
  RunResult r = Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(EntitiesOf(State(), kType).size(), 2u);

  NextVersion();
  // NextVersion has already signed the folder with e2 in it, so the removal needs a signature of
  // its own.
  folder_.Remove("model/instances/e2.json");
  folder_.Sign(pki_.rsa, {pki_.ca.pem});
  r = Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json state = State();
  std::vector<std::string> left;
  for (const auto& e : EntitiesOf(state, kType)) left.push_back(e["name"]);
  EXPECT_EQ(left, std::vector<std::string>{"e1"}) << "the dropped entity goes with the clean-up";
  EXPECT_EQ(Records(state), (std::vector<std::pair<std::string, bool>>{{"interface:acme:model:1.0.0", false},
                                                                        {"type:acme:model:1.0.0", true},
                                                                        {"e1", false},
                                                                        {"type:acme:model2:1.0.0", false}}));

  r = Delete();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  state = State();
  EXPECT_TRUE(Has(state["entityTypes"], kType));
  // The external type survives, so this holds only if e1 was deleted by itself.
  EXPECT_TRUE(EntitiesOf(state, kType).empty());
  EXPECT_TRUE(EntitiesOf(state, kType2).empty());
}

TEST_F(ModelElementTest, RollbackOfAFailedUpgradeDeletesOnlyTheTypeItMade) {
  RunResult r = Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The upgrade fails after making type 2, at its behavior's access controls.
  NextVersion({{"accessControls", {{{"behaviorId", "urn:b:x"}, {"accessLevelId", "urn:nebrix:accessLevel:ReadOnly"}}}}});
  // The fault's path is a pattern, hence the escaped dots. It covers only type 2's access
  // controls, so the request that makes the type still succeeds.
  const std::string controls = std::string("/cloudapi/1\\.0\\.0/entityTypes/") + kType2 + "/behaviorAccessControls";
  fake_.Control("POST", "/_fake/fault", {{"method", "POST"}, {"path", controls}, {"status", 500}, {"times", 50}});
  r = Upgrade();
  ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
  // Without this check the test could pass with nothing to roll back, as type 2 would be absent at
  // the end either way.
  ASSERT_TRUE(Has(State()["entityTypes"], kType2));
  // The fault is lifted first so that the rollback meets ordinary answers.
  fake_.Control("DELETE", "/_fake/fault");

  r = Rollback();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json state = State();
  EXPECT_FALSE(Has(state["entityTypes"], kType2));
  EXPECT_TRUE(Has(state["entityTypes"], kType)) << "both versions declare it";
  EXPECT_TRUE(Has(state["entityInterfaces"], kInterface));
  EXPECT_EQ(EntitiesOf(state, kType).size(), 1u);
  // The records are back to the three of version 1.0.0, though the folder still holds the files of
  // 1.1.0.
  EXPECT_EQ(Records(state), (std::vector<std::pair<std::string, bool>>{
                                {"interface:acme:model:1.0.0", false}, {"type:acme:model:1.0.0", false}, {"e1", false}}));
}

}  // namespace
}  // namespace yub::addon
