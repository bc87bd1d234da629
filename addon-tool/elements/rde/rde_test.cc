// The defined-entity kind against the fake: interfaces, types and entities made in order from the
// artifact files and recorded, the namespace rights granted, objects found again told apart by
// the step's log, removal with the types' entities and their hooks, and the upgrade with its
// clean-up and its undoing.
#include "addon-tool/elements/rde/rde.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "addon-tool/elements/element/context_stand.h"
#include "testing/pellory_rights.h"
#include "testing/temp_dir.h"

namespace yub::addon::elements::rde {
namespace {

using element::Context;
using nlohmann::json;
using testsupport::PelloryFake;
using testsupport::PelloryRights;

// The ids are built from vendor, nss and version: the documents with acme, model and 1.0.0 must
// end up as urn:nebrix:type:acme:model:1.0.0 and its interface twin. Change a document and its
// constant together, or the lookups by id below find nothing.
constexpr char kInterface[] = "urn:nebrix:interface:acme:model:1.0.0";
constexpr char kType[] = "urn:nebrix:type:acme:model:1.0.0";
constexpr char kType2[] = "urn:nebrix:type:acme:model2:1.0.0";
constexpr char kOld[] = "urn:nebrix:type:acme:old:1.0.0";
constexpr char kHook[] = "urn:nebrix:behavior-interface:cleanup:acme:model:1.0.0";

// The schema requires the key "n", which the failure case with {"m": 1} relies on. The type's name
// is made from nss, so "model" gives "model type", and the names of the namespace rights checked
// later start with it.
json TypeDoc(const std::string& nss, json more = json::object()) {
  json t = {{"name", nss + " type"}, {"vendor", "acme"}, {"nss", nss}, {"version", "1.0.0"}, {"description", "d"},
            {"schema", {{"type", "object"}, {"required", {"n"}}}}};
  // The merge is by top-level key: "hooks" or "accessControls" is added beside the defaults, while
  // a "schema" in more would replace the whole default schema.
  t.update(more);
  return t;
}

// The element "model" of the instance, its files in folder/v1 (a type with a behavior's access
// control, an interface with a behavior, an entity shared with "Model Admin").
struct DefinedEntityStand {
  // Fills the fake and the v1 folder but creates nothing through the spec, so that a test can
  // still change files or add existing objects before it calls Create.
  DefinedEntityStand() {
    rights.Add(PelloryRights::Kind::kRole,
               {{"id", st.s.fake.SessionRoleId("System Administrator")}, {"name", "System Administrator"}});
    // The view computes the namespace rights from the types present at the moment it is called, so
    // rights of a type made during Create show up without being added here. It captures this, so a
    // stand must stay where it was constructed.
    rights.SetRightsView([this](std::vector<json> listed) {
      for (auto& r : testsupport::NamespaceRights(st.s.types)) listed.push_back(std::move(r));
      return listed;
    });
    role_id = rights.Add(PelloryRights::Kind::kGlobalRole, {{"name", "Model Admin"}});
    // The extra folder level "a", the upper-case extension of T.JSON and the README that is no
    // JSON exercise the file search: the first two must be found, and decoding the third would
    // make Create fail.
    Put("interfaces/a/I.json",
        json{{"name", "I"}, {"vendor", "acme"}, {"nss", "model"}, {"version", "1.0.0"},
             {"behaviors", {{{"name", "ping"}, {"execution", {{"type", "noop"}, {"id", "ping"}}}}}}});
    Put("types/T.JSON",
        TypeDoc("model", {{"accessControls",
                           {{{"behaviorId", "urn:b:ping"}, {"accessLevelId", "urn:nebrix:accessLevel:ReadOnly"}}}}}));
    PutText("types/README.md", "not read");
    // No entityType is given, so the type comes from vendor, nss and version, here kType. The role
    // named here is the one added above, whose id the grant must carry as its member.
    Put("instances/e1.json", json{{"name", "e1"}, {"vendor", "acme"}, {"nss", "model"}, {"version", "1.0.0"},
                                  {"entity", {{"n", 1}}}, {"accessControlRole", "Model Admin"}});
    ctx = New("/create/element/model");
    // Calls made while setting up are dropped, so the journal a test reads starts with its own
    // first step.
    st.s.fake.https().ClearJournal();
  }

  // Every context made here works on the stand's one instance and its records. The log id
  // separates the steps: a context with another id does not see what an earlier step logged, and
  // dir picks the version's artifact folder.
  Context New(const std::string& log_id, const std::string& dir = "v1") {
    Context c = st.Make("model", {}, log_id);
    c.ArtifactDirectory = folder / dir;
    return c;
  }
  void Put(const std::string& rel, const json& doc, const std::string& dir = "v1") { PutText(rel, doc.dump(), dir); }
  // The parent folder is cut off at the last slash, so nested paths work, and writing an existing
  // path replaces the file. A failed ASSERT leaves only this helper: the test is marked failed but
  // its caller runs on. The assertions sit here because they need a void function and could not
  // stand in the constructors that call Put.
  void PutText(const std::string& rel, const std::string& text, const std::string& dir = "v1") {
    auto& env = platform::Env::Default();
    const std::string path = folder / (dir + "/" + rel);
    ASSERT_TRUE(env.CreateDirs(path.substr(0, path.rfind('/')), 0755));
    ASSERT_TRUE(env.WriteFile(path, text, 0644));
  }
  // Asks the fake's own store and not the client, so the result shows what really exists, whatever
  // the instance has recorded.
  std::vector<json> EntitiesOf(const std::string& type) {
    std::vector<json> out;
    for (auto& e : st.s.entities.Entities()) {
      if (e["entityType"] == type) out.push_back(e);
    }
    return out;
  }
  // The element's records as {ref or name, external}, in order.
  std::vector<std::pair<std::string, bool>> Records() {
    std::vector<std::pair<std::string, bool>> out;
    // The named copy keeps the array alive for the whole loop; ranging directly over a part of a
    // returned temporary would leave the loop with a dangling reference before C++23.
    const json stored = st.Stored();
    for (const auto& r : stored["resources"]) {
      // An entity's id is known only once it has been made, so entities are shown by name;
      // interfaces and types have predictable ids and are shown by ref. That lets tests compare
      // the whole list with literals.
      std::string ref = r["ref"];
      out.emplace_back(ref.starts_with("urn:nebrix:entity:") ? r["name"].get<std::string>() : ref,
                       r["external"].get<bool>());
    }
    return out;
  }
  std::vector<std::string> Posts() {
    std::vector<std::string> out;
    for (const auto& r : st.s.fake.https().Journal()) {
      // Posts below /api/task/ are left out, so that comparisons with an exact list see only the
      // posts that concern the objects themselves.
      if (r.method == "POST" && !r.path.starts_with("/api/task/")) out.push_back(r.path);
    }
    return out;
  }

  // The order of the members matters: rights is constructed from the fake inside st, so st must
  // come first, and ctx takes its artifact folder from folder.
  element::ContextStand st;
  PelloryRights rights{st.s.fake};
  std::string role_id;
  testsupport::TempDir folder;
  Context ctx;
  SpecDefinedEntity spec;
};

// The stand is a plain struct apart from the fixture, so that the table test can build a new one
// for each case while the other tests inherit its members directly.
class DefinedEntityTest : public ::testing::Test, public DefinedEntityStand {};

TEST_F(DefinedEntityTest, CreateMakesInterfacesTypesAndEntitiesInOrderAndRecordsThem) {
  // Counted before Create, because the check at the end wants exactly one further token: the login
  // that follows the granting of the rights.
  const std::size_t logins = st.s.fake.IssuedTokens().size();
  ASSERT_TRUE(spec.Create(ctx));

  ASSERT_TRUE(st.s.types.Interface(kInterface));
  ASSERT_EQ(st.s.types.Behaviors(kInterface).size(), 1u);
  EXPECT_EQ(st.s.types.Behaviors(kInterface)[0]["name"], "ping");
  auto type = st.s.types.Type(kType);
  ASSERT_TRUE(type);
  EXPECT_EQ((*type)["description"], "d");
  EXPECT_EQ((*type)["schema"]["required"], json({"n"}));
  ASSERT_EQ(st.s.types.AccessControls(kType).size(), 1u);
  EXPECT_EQ(st.s.types.AccessControls(kType)[0]["accessLevelId"], "urn:nebrix:accessLevel:ReadOnly");

  auto made = EntitiesOf(kType);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["name"], "e1");
  EXPECT_EQ(made[0]["state"], "RESOLVED");
  EXPECT_EQ(made[0]["entity"], json({{"n", 1}}));
  auto grants = st.s.types.EntityAccessControls(made[0]["id"]);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["grantType"], "MembershipAccessControlGrant");
  EXPECT_EQ(grants[0]["accessLevelId"], "urn:nebrix:accessLevel:FullControl");
  EXPECT_EQ(grants[0]["memberId"], role_id);

  // Interfaces, then types, then entities; each intent logged first.
  std::vector<std::string> posts = Posts();
  // A path that was not posted yields posts.size(), which is greater than any index. Each
  // comparison therefore proves its left path was posted; that the entity on the right was made is
  // shown by the lookup above.
  auto at = [&](const std::string& path) { return std::find(posts.begin(), posts.end(), path) - posts.begin(); };
  EXPECT_LT(at("/cloudapi/1.0.0/interfaces"), at("/cloudapi/1.0.0/entityTypes"));
  EXPECT_LT(at("/cloudapi/1.0.0/entityTypes"), at(std::string("/cloudapi/1.0.0/entityTypes/") + kType));
  EXPECT_EQ((*ctx.TransactionLog->GetValue(kInterface))["name"], "I");
  EXPECT_EQ((*ctx.TransactionLog->GetValue(kType))["nss"], "model");
  // The entity has no id when its intent is logged, so the key ends in its name, unlike the
  // interface and the type, which are logged under their final ids.
  EXPECT_EQ((*ctx.TransactionLog->GetValue("urn:nebrix:entity::e1"))["entity"], json({{"n", 1}}));

  json resources = st.Stored()["resources"];
  ASSERT_EQ(resources.size(), 3u);
  EXPECT_EQ(resources[0]["name"], "interface:acme:model:1.0.0");
  EXPECT_EQ(resources[1]["name"], "type:acme:model:1.0.0");
  EXPECT_EQ(resources[2]["ref"], made[0]["id"]);
  EXPECT_EQ(Records(), (std::vector<std::pair<std::string, bool>>{{kInterface, false}, {kType, false}, {"e1", false}}));

  // The caller's role holds the type's namespace rights, and the client logged in again for them.
  auto held = rights.RightsOf(PelloryRights::Kind::kRole, st.s.fake.SessionRoleId("System Administrator"));
  std::set<std::string> names;
  for (const auto& r : held) names.insert(r.value("name", ""));
  EXPECT_EQ(names, (std::set<std::string>{"model type: View", "model type: Administrator View"}));
  EXPECT_EQ(st.s.fake.IssuedTokens().size(), logins + 1);

  // A second run finds everything, records it as made by this step and grants again.
  st.s.fake.https().ClearJournal();
  ASSERT_TRUE(spec.Create(ctx));
  // Only the access control is posted again: the interface, type and entity are found and not made
  // twice. The three records stay three, so recording an object again adds no duplicate.
  EXPECT_EQ(Posts(), (std::vector<std::string>{"/cloudapi/1.0.0/entities/" + made[0]["id"].get<std::string>() +
                                               "/accessControls"}));
  EXPECT_EQ(Records().size(), 3u);
}

TEST_F(DefinedEntityTest, AnArtifactFolderWithoutFilesMakesNoCall) {
  testsupport::TempDir empty;
  ctx.ArtifactDirectory = empty.path();
  ASSERT_TRUE(spec.Create(ctx));
  ASSERT_TRUE(spec.Upgrade(ctx));
  EXPECT_TRUE(st.s.fake.https().Journal().empty());
}

TEST(DefinedEntity, CreateFailures) {
  struct Case {
    const char* name;
    std::function<void(DefinedEntityStand&)> arrange;
    std::string error;  // a part of the error text
    std::size_t records;
    // Tells whether the type pass got as far as a lookup. With bad.json it must not, although
    // T.JSON beside it is valid: all files of a pass are decoded before its first call. The
    // interface pass is done by then, hence one record.
    bool type_calls = true;
  };
  // In the first two cases the entity is already made when the role lookup or the schema check
  // fails, so three records are expected: a later removal can then still find the entity. Both
  // replace the stand's e1.json by writing the same path.
  const std::vector<Case> cases = {
      {"a global role nobody made",
       [](DefinedEntityStand& t) {
         t.Put("instances/e1.json", json{{"name", "e1"}, {"entityType", kType}, {"entity", {{"n", 1}}},
                                         {"accessControlRole", "Nobody"}});
       },
       "unable to find global role 'Nobody'", 3},
      {"content that breaks the type's schema",
       [](DefinedEntityStand& t) {
         t.Put("instances/e1.json", json{{"name", "e1"}, {"entityType", kType}, {"entity", {{"m", 1}}}});
       },
       "entity instance is invalid: entity: required key \"n\" is missing", 3},
      {"an interface lookup that fails",
       [](DefinedEntityStand& t) {
         t.st.s.fake.InjectFault("GET", "/cloudapi/1\\.0\\.0/interfaces", -1, PelloryFake::ErrorFault(500, "broken"));
       },
       "broken", 0, false},
      {"an unreadable type file, before any call of its pass",
       [](DefinedEntityStand& t) { t.PutText("types/bad.json", "{"); }, "types/bad.json", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DefinedEntityStand t;
    c.arrange(t);
    auto failed = t.spec.Create(t.ctx);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().Plain().find(c.error), std::string::npos) << failed.error().Plain();
    EXPECT_EQ(t.Records().size(), c.records);
    EXPECT_EQ(t.st.s.SentMatching("GET", "/cloudapi/1\\.0\\.0/entityTypes").empty(), !c.type_calls);
  }
}

TEST_F(DefinedEntityTest, ARetryTellsItsOwnTypeFromOneThatWasThere) {
  // The entity lookup fails once, after the type was made.
  st.s.fake.InjectFault("GET", "/cloudapi/1\\.0\\.0/entities/types/acme/model/1\\.0\\.0", -1,
                        PelloryFake::ErrorFault(500, "later"));
  // This run makes and logs the interface and the type, then stops before the entity. Dropping the
  // type's record next leaves the log as the only sign that this step made it, and the second run
  // must still record it as not external.
  ASSERT_FALSE(spec.Create(ctx));
  st.s.fake.ClearFaults();
  // The record of the type may not have been saved in a crash: only the log knows it then.
  ASSERT_TRUE(ctx.RemoveResource(kType));
  ASSERT_TRUE(spec.Create(ctx));
  EXPECT_EQ(Records(), (std::vector<std::pair<std::string, bool>>{{kInterface, false}, {kType, false}, {"e1", false}}));
  EXPECT_EQ(EntitiesOf(kType).size(), 1u);

  // On another instance whose step never made them, the same objects were there before.
  auto other = st.type.CreateEntity("acme.db-1.0.0-other", element::ContextStand::NewInstance("other"));
  ASSERT_TRUE(other);
  // (A log of its own: the stand's chain is the first instance's.)
  Context c = st.Make("model", {}, "/create/element/model-of-other");
  // Instance, entity and store must all be switched to the other instance, and the store last,
  // since it is built on *c.Instance. Otherwise the records would land in the first instance.
  c.Instance = &other->Object();
  c.EntityInstance = &*other;
  c.Resources = instance::NewResourceStore(*c.Instance, {});
  c.ArtifactDirectory = ctx.ArtifactDirectory;
  ASSERT_TRUE(spec.Create(c));
  ASSERT_EQ(other->Object().Resources.size(), 3u);
  for (const auto& r : other->Object().Resources) EXPECT_TRUE(r.External) << r.Ref;
  // All three records are external, so removal only forgets them; the first instance's type and
  // entity must survive.
  ASSERT_TRUE(spec.Remove(c));
  EXPECT_TRUE(other->Object().Resources.empty());
  EXPECT_TRUE(st.s.types.Type(kType));
  EXPECT_EQ(EntitiesOf(kType).size(), 1u);
}

TEST_F(DefinedEntityTest, RemoveDeletesNewestFirstWithEveryEntityOfItsTypes) {
  // Put into the fake before Create runs, so the step finds it without an intent in its log and
  // records it as external.
  st.s.types.AddType(TypeDoc("kept"));
  Put("types/U.json", TypeDoc("kept"));
  ASSERT_TRUE(spec.Create(ctx));
  EXPECT_EQ(Records(), (std::vector<std::pair<std::string, bool>>{
                           {kInterface, false}, {kType, false}, {"urn:nebrix:type:acme:kept:1.0.0", true}, {"e1", false}}));
  // The instance has no record of this entity. It must go all the same, because its type is
  // deleted, while the entity "k" stays with its external type.
  std::string stranger = st.s.entities.AddEntity({{"name", "stranger"}, {"entityType", kType}, {"state", "RESOLVED"}});
  st.s.entities.AddEntity({{"name", "k"}, {"entityType", "urn:nebrix:type:acme:kept:1.0.0"}, {"state", "RESOLVED"}});
  st.s.fake.https().ClearJournal();

  ASSERT_TRUE(spec.Remove(ctx));
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(st.s.types.Type(kType));
  EXPECT_FALSE(st.s.types.Interface(kInterface));
  EXPECT_TRUE(EntitiesOf(kType).empty());
  EXPECT_FALSE(st.s.entities.Entity(stranger));
  // The external type and its entity stay.
  EXPECT_TRUE(st.s.types.Type("urn:nebrix:type:acme:kept:1.0.0"));
  EXPECT_EQ(EntitiesOf("urn:nebrix:type:acme:kept:1.0.0").size(), 1u);
  std::vector<std::string> deletes;
  for (const auto& r : st.s.fake.https().Journal()) {
    if (r.method == "DELETE") deletes.push_back(r.path);
  }
  // Two entities, e1 and the stranger, then the type, then the interface: the reverse of creation.
  // The external type causes no deletion.
  ASSERT_EQ(deletes.size(), 4u);
  EXPECT_TRUE(deletes[0].starts_with("/cloudapi/1.0.0/entities/urn:nebrix:entity:"));
  EXPECT_EQ(deletes[2], std::string("/cloudapi/1.0.0/entityTypes/") + kType);
  EXPECT_EQ(deletes[3], std::string("/cloudapi/1.0.0/interfaces/") + kInterface);
}

TEST_F(DefinedEntityTest, AFailedHookedDeletionIsDoneOnceMoreWithoutHooks) {
  // Replaces T.JSON before Create, so that the type is made with the hook; the hook's behavior is
  // scripted to fail only once the entity exists.
  Put("types/T.JSON", TypeDoc("model", {{"hooks", {{"PreDelete", kHook}}}}));
  ASSERT_TRUE(spec.Create(ctx));
  st.s.entities.ScriptBehavior(kHook, {.final_status = "error", .error = json{{"message", "hook failed"}}});
  const std::string id = EntitiesOf(kType)[0]["id"];
  st.s.fake.https().ClearJournal();

  ASSERT_TRUE(spec.Remove(ctx));
  auto sent = st.s.Sent("DELETE", "/cloudapi/1.0.0/entities/" + id);
  // The first request asks for the hooks and fails with them; the second carries no invokeHooks
  // value and succeeds. Removal as a whole therefore succeeds, and the type can go after its
  // entity.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Query("invokeHooks"), "true");
  EXPECT_EQ(sent[1].Query("invokeHooks"), "");
  EXPECT_FALSE(st.s.entities.Entity(id));
  EXPECT_FALSE(st.s.types.Type(kType));
}

TEST_F(DefinedEntityTest, OnlyAnEntityNotFoundIsTakenAsGone) {
  ASSERT_TRUE(spec.Create(ctx));
  const std::string id = EntitiesOf(kType)[0]["id"];
  // The record alone, as after the type was dealt with elsewhere.
  st.s.fake.InjectFault("GET", "/cloudapi/1\\.0\\.0/entities/" + id, -1, PelloryFake::ErrorFault(500, "flaky"));
  auto failed = spec.Remove(ctx);
  st.s.fake.ClearFaults();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Plain().find("flaky"), std::string::npos);
  // The entity is the newest record, so removal stops at it and nothing older is touched. After
  // the entity is really gone, the same call drops its record and carries on to the type and
  // interface.
  EXPECT_EQ(Records().size(), 3u);
  EXPECT_TRUE(st.s.entities.Entity(id));

  ASSERT_TRUE(st.s.entities.RemoveEntity(id));
  ASSERT_TRUE(spec.Remove(ctx));
  EXPECT_TRUE(Records().empty());
}

TEST_F(DefinedEntityTest, ASiblingsObjectIsForgottenNotDeleted) {
  ASSERT_TRUE(spec.Create(ctx));
  // A copy of the whole record, taken after Create, so the sibling lists the same three objects.
  // Only its name differs, which makes it another instance that still uses them.
  instance::InstanceEntity sibling = *st.record;
  sibling.Object().Name = "sib";
  Context c = st.Make("model", {sibling}, "/delete/element/model");
  ASSERT_TRUE(spec.Remove(c));
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(st.s.types.Type(kType));
  EXPECT_TRUE(st.s.types.Interface(kInterface));
  EXPECT_EQ(EntitiesOf(kType).size(), 1u);
}

class DefinedEntityUpgradeTest : public DefinedEntityTest {
 protected:
  DefinedEntityUpgradeTest() {
    // A type that existed before the instance.
    st.s.types.AddType(TypeDoc("old"));
    Put("types/O.json", TypeDoc("old"));
    // EXPECT and not ASSERT, since ASSERT returns from the function and a constructor cannot do
    // that.
    EXPECT_TRUE(spec.Create(ctx));
    // Version 2: the same interface and type, type 2, and no longer the old one.
    Put("interfaces/a/I.json", json{{"name", "I"}, {"vendor", "acme"}, {"nss", "model"}, {"version", "1.0.0"}}, "v2");
    Put("types/T.json", TypeDoc("model"), "v2");
    Put("types/T2.json", TypeDoc("model2"), "v2");
    Put("instances/e2.json", json{{"name", "e2"}, {"entityType", kType2}, {"entity", {{"n", 2}}}}, "v2");
    // The upgrade has a log of its own but shares the instance's records with ctx, so it sees what
    // version 1 made.
    up = New("/upgrade/element/model", "v2");
  }
  Context up;
};

TEST_F(DefinedEntityUpgradeTest, UpgradeKeepsWhatTheInstanceRecordsAndAddsWhatIsNew) {
  ASSERT_TRUE(spec.Upgrade(up));
  EXPECT_TRUE(st.s.types.Type(kType2));
  EXPECT_TRUE(EntitiesOf(kType2).empty()) << "an upgrade makes no entities";
  EXPECT_EQ(Records(), (std::vector<std::pair<std::string, bool>>{
                           {kInterface, false}, {kOld, true}, {kType, false}, {"e1", false}, {kType2, false}}));

  // The clean-up deletes the entity version 2 no longer declares and leaves the external type alone.
  ASSERT_TRUE(spec.CommitUpgrade(up));
  // Only e1 goes: version 2 declares e2 instead, which the upgrade did not make. kOld is
  // undeclared too, but external, and keeps its record.
  EXPECT_EQ(Records(), (std::vector<std::pair<std::string, bool>>{
                           {kInterface, false}, {kOld, true}, {kType, false}, {kType2, false}}));
  EXPECT_TRUE(st.s.types.Type(kOld));
  EXPECT_TRUE(EntitiesOf(kType).empty());

  // Removal after the upgrade: both types and their entities go.
  st.s.entities.AddEntity({{"name", "x"}, {"entityType", kType2}, {"state", "RESOLVED"}});
  ASSERT_TRUE(spec.Remove(up));
  EXPECT_FALSE(st.s.types.Type(kType));
  EXPECT_FALSE(st.s.types.Type(kType2));
  EXPECT_TRUE(EntitiesOf(kType).empty());
  EXPECT_TRUE(EntitiesOf(kType2).empty());
}

// Entities of a type the instance did not make go only with their records: the clean-up deletes
// those the new version dropped and keeps the records of those it still declares, so that the
// removal deletes them.
TEST_F(DefinedEntityUpgradeTest, TheCleanUpDeletesTheDroppedEntitiesAndKeepsTheRecordsOfTheOthers) {
  for (const char* name : {"o1", "o2"}) {
    Put(std::string("instances/") + name + ".json", json{{"name", name}, {"entityType", kOld}, {"entity", {{"n", 1}}}});
  }
  // A second run of the same step, so e1 and the older objects are found and only o1 and o2 are
  // new. They are recorded as the instance's own although their type is external.
  ASSERT_TRUE(spec.Create(ctx));
  Put("instances/o1.json", json{{"name", "o1"}, {"entityType", kOld}, {"entity", {{"n", 1}}}}, "v2");
  ASSERT_TRUE(spec.Upgrade(up));
  ASSERT_TRUE(spec.CommitUpgrade(up));
  std::vector<std::string> left;
  for (const auto& e : EntitiesOf(kOld)) left.push_back(e["name"]);
  EXPECT_EQ(left, std::vector<std::string>{"o1"});
  EXPECT_EQ(Records(), (std::vector<std::pair<std::string, bool>>{
                           {kInterface, false}, {kOld, true}, {kType, false}, {"o1", false}, {kType2, false}}));

  // A failed read keeps the record.
  Put("instances/o1.json", json{{"name", "o1"}, {"entityType", kType2}, {"entity", {{"n", 1}}}}, "v2");
  st.s.fake.InjectFault("GET", "/cloudapi/1\\.0\\.0/entities/urn:nebrix:entity:.*", -1,
                        PelloryFake::ErrorFault(500, "broken"));
  // Version 2 now declares o1 under another type, so it no longer covers the existing one. With
  // every read of an entity failing, the clean-up still succeeds but deletes nothing, and the kept
  // record lets the removal below delete o1.
  ASSERT_TRUE(spec.CommitUpgrade(up));
  st.s.fake.ClearFaults();
  EXPECT_EQ(EntitiesOf(kOld).size(), 1u);

  ASSERT_TRUE(spec.Remove(up));
  EXPECT_TRUE(EntitiesOf(kOld).empty());
  EXPECT_TRUE(st.s.types.Type(kOld));
  EXPECT_TRUE(Records().empty());
}

TEST_F(DefinedEntityUpgradeTest, AFailedLookupEndsOnlyItsLenientPass) {
  st.s.fake.InjectFault("GET", "/cloudapi/1\\.0\\.0/interfaces", -1, PelloryFake::ErrorFault(500, "broken"));
  ASSERT_TRUE(spec.Upgrade(up));
  EXPECT_TRUE(st.s.types.Type(kType2));
  st.s.fake.ClearFaults();
  // A failed type lookup ends the type pass before type 2.
  ASSERT_TRUE(platform::Env::Default().RemoveFile(folder / "v2/types/T2.json"));
  // model3 is unknown to the fake, so its absence at the end shows that a failed lookup is not
  // taken for "not there yet", which would have made the type.
  PutText("types/T3.json", TypeDoc("model3").dump(), "v2");
  st.s.fake.InjectFault("GET", "/cloudapi/1\\.0\\.0/entityTypes", -1, PelloryFake::ErrorFault(500, "broken"));
  ASSERT_TRUE(spec.Upgrade(up));
  st.s.fake.ClearFaults();
  EXPECT_FALSE(st.s.types.Type("urn:nebrix:type:acme:model3:1.0.0"));
}

TEST_F(DefinedEntityUpgradeTest, TheCleanUpKeepsARecordWhoseDeletionFailed) {
  // Version 2 drops the instance's own type.
  ASSERT_TRUE(platform::Env::Default().RemoveFile(folder / "v2/types/T.json"));
  ASSERT_TRUE(spec.Upgrade(up));
  st.s.fake.InjectFault("DELETE", std::string("/cloudapi/1\\.0\\.0/entityTypes/") + kType, 1,
                        PelloryFake::ErrorFault(400, "in use"));
  // The fault is spent by this one deletion. The clean-up succeeds regardless and keeps the type's
  // record, though e1 is already gone, so the second run, with no fault left, can finish the job.
  ASSERT_TRUE(spec.CommitUpgrade(up));
  EXPECT_EQ(Records(), (std::vector<std::pair<std::string, bool>>{
                           {kInterface, false}, {kOld, true}, {kType, false}, {kType2, false}}));
  ASSERT_TRUE(spec.CommitUpgrade(up));
  EXPECT_EQ(Records(), (std::vector<std::pair<std::string, bool>>{{kInterface, false}, {kOld, true}, {kType2, false}}));
  EXPECT_FALSE(st.s.types.Type(kType));
  EXPECT_TRUE(EntitiesOf(kType).empty());
}

TEST_F(DefinedEntityUpgradeTest, RollbackDeletesOnlyWhatTheUpgradeMade) {
  ASSERT_TRUE(spec.Upgrade(up));
  st.s.entities.AddEntity({{"name", "x"}, {"entityType", kType2}, {"state", "RESOLVED"}});
  // Runs in place of the clean-up, so e1 is still there to be kept. The entity "x" has no record
  // and goes because its type, made by the upgrade, is deleted.
  ASSERT_TRUE(spec.RollbackUpgrade(up));
  EXPECT_FALSE(st.s.types.Type(kType2));
  EXPECT_TRUE(EntitiesOf(kType2).empty());
  // The type both versions declare stays, with its entity.
  EXPECT_TRUE(st.s.types.Type(kType));
  EXPECT_EQ(EntitiesOf(kType).size(), 1u);
  EXPECT_EQ(Records(), (std::vector<std::pair<std::string, bool>>{
                           {kInterface, false}, {kOld, true}, {kType, false}, {"e1", false}}));
}

}  // namespace
}  // namespace yub::addon::elements::rde
