// Record type declarations, their versions in Pellory, realizing and removing a version, and the
// lookups and creation of entities across versions.
#include "addon-tool/entity/entity.h"

#include <gtest/gtest.h>

#include "addon-tool/plr/rde/rde_stand.h"

namespace yub::addon::entity {
namespace {

using nlohmann::json;
using testsupport::FakeReply;
using testsupport::FakeRequest;

struct Addon {
  std::string status;
  // The member is named "status" in JSON, the same key that kSchema requires and that the entities
  // below carry.
  static void Describe(utils::RecordBuilder<Addon>& r) { r.Field("Status", &Addon::status, R"(json:"status")"); }
};

// The reference into "$defs" is there on purpose: the realize test compares the stored schema with
// this one, so a reference resolved or dropped on the way would show.
const json kSchema = {{"type", "object"},
                      {"required", {"status"}},
                      {"properties", {{"status", {{"$ref", "#/$defs/status"}}}}},
                      {"$defs", {{"status", {{"type", "string"}}}}}};
constexpr const char* kFull = "urn:nebrix:accessLevel:FullControl";

// The default version is the short "1.0", so the tests that expect "1.0.0" in identifiers also
// cover the canonical text.
TypeSpec<Addon> AddonSpec(std::vector<BehaviorSpec> behaviors, const std::string& version = "1.0",
                          std::optional<json> schema = kSchema) {
  return NewTypeSpec<Addon>("Solution Add-On", "add-ons", "solutions_add_on", "halvek", version,
                            std::move(schema), std::move(behaviors));
}

// The timeouts differ, and createInstance comes first; the realize test relies on this order when
// it picks entries by index.
std::vector<BehaviorSpec> TwoBehaviours() {
  return {{.Behavior = "createInstance", .Activity = "urn:nebrix:activity:create", .AccessControl = kFull, .Timeout = 600},
          {.Behavior = "invoke", .Activity = "urn:nebrix:activity:invoke", .AccessControl = kFull, .Timeout = 300}};
}

class TypeTest : public ::testing::Test {
 protected:
  // Matches by prefix, so a request to any path that begins with it counts, including those below
  // a single type or interface.
  std::size_t Count(const std::string& method, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : s.fake.https().Journal()) n += r.method == method && r.path.rfind(prefix, 0) == 0;
    return n;
  }
  plr::rde::RdeStand s;
};

TEST_F(TypeTest, RealizeDeclaresInterfaceBehavioursTypeAndAccessControls) {
  auto spec = AddonSpec(TwoBehaviours());
  Type<Addon> local = spec.GetLocalType(s.client);
  EXPECT_FALSE(local.Realized());
  EXPECT_EQ(local.Identifier(), "urn:nebrix:type:halvek:solutions_add_on:1.0.0");
  // Realize changes the state behind the handle, so the same object reports itself realized on the
  // next line.
  ASSERT_TRUE(local.Realize());
  EXPECT_TRUE(local.Realized());

  const std::string iface = "urn:nebrix:interface:halvek:solutions_add_on:1.0.0";
  EXPECT_EQ(*s.types.Interface(iface), json({{"id", iface}, {"name", "Solution Add-On"}, {"version", "1.0.0"},
                                             {"vendor", "halvek"}, {"nss", "solutions_add_on"}, {"readonly", true}}));
  auto behaviors = s.types.Behaviors(iface);
  ASSERT_EQ(behaviors.size(), 2u);
  // The behaviour's name comes before vendor, nss and version, and the same id is expected as both
  // "id" and "ref".
  const std::string create = "urn:nebrix:behavior-interface:createInstance:halvek:solutions_add_on:1.0.0";
  EXPECT_EQ(behaviors[0], json({{"id", create}, {"ref", create}, {"name", "createInstance"},
                                {"execution", {{"type", "Activity"}, {"id", "urn:nebrix:activity:create"},
                                               {"execution_properties", {{"invocation_timeout", 600}}}}}}));
  auto type = s.types.Type(local.Identifier());
  ASSERT_TRUE(type);
  EXPECT_EQ((*type)["interfaces"], json::array({iface}));
  EXPECT_EQ((*type)["schema"], kSchema);
  EXPECT_EQ((*type)["readonly"], true);
  EXPECT_EQ((*type)["version"], "1.0.0");
  EXPECT_EQ((*type)["description"], "add-ons");
  auto controls = s.types.AccessControls(local.Identifier());
  ASSERT_EQ(controls.size(), 2u);
  // Index 1 is "invoke", as the controls are built in the order of the declaration.
  EXPECT_EQ(controls[1], json({{"behaviorId", "urn:nebrix:behavior-interface:invoke:halvek:solutions_add_on:1.0.0"},
                               {"accessLevelId", kFull}}));

  // The same handle is refused because of its own flag, before any lookup.
  auto again = local.Realize();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Plain(), "entity type solutions_add_on:1.0.0 is already realized");

  // Against the existing type: reads everything, posts only the control that differs.
  s.types.AddAccessControl(local.Identifier(),
                           {{"behaviorId", "urn:nebrix:behavior-interface:invoke:halvek:solutions_add_on:1.0.0"},
                            {"accessLevelId", "urn:nebrix:accessLevel:ReadOnly"}});
  // Emptied here so that the counts below cover the second handle's requests and not those of the
  // first Realize.
  s.fake.https().ClearJournal();
  // A new local handle has its own state and starts unrealized, although Pellory already holds the
  // version. That lets Realize run against existing records.
  Type<Addon> second = spec.GetLocalType(s.client);
  ASSERT_TRUE(second.Realize());
  EXPECT_EQ(Count("POST", "/cloudapi/1.0.0/interfaces"), 0u);
  // The single POST under this prefix is the access control's; declaring the type again would
  // raise the count to 2.
  EXPECT_EQ(Count("POST", "/cloudapi/1.0.0/entityTypes"), 1u);
  EXPECT_EQ(s.types.AccessControls(local.Identifier()).back()["accessLevelId"], kFull);
  EXPECT_FALSE(local.Realized() && !second.Realized());

  // Clears the flag of this handle's state only; the first handle has another state and is not
  // told.
  ASSERT_TRUE(second.Delete());
  EXPECT_FALSE(second.Realized());
  EXPECT_FALSE(s.types.Type(local.Identifier()));
  EXPECT_FALSE(s.types.Interface(iface));
  auto not_realized = second.Delete();
  ASSERT_FALSE(not_realized);
  EXPECT_EQ(not_realized.error().Plain(), "entity type solutions_add_on:1.0.0 is not realized");
}

TEST_F(TypeTest, WithoutBehavioursNoInterface) {
  Type<Addon> local = AddonSpec({}).GetLocalType(s.client);
  ASSERT_TRUE(local.Realize());
  // Neither a lookup nor a creation: without behaviours Realize skips the interface block as a
  // whole.
  EXPECT_EQ(Count("GET", "/cloudapi/1.0.0/interfaces") + Count("POST", "/cloudapi/1.0.0/interfaces"), 0u);
  // An empty array is expected, not null or an absent key.
  EXPECT_EQ((*s.types.Type(local.Identifier()))["interfaces"], json::array());
  // The trailing slash narrows the count to paths below the collection. None is read, because
  // there are no access controls to compare.
  EXPECT_EQ(Count("GET", "/cloudapi/1.0.0/entityTypes/"), 0u);
  ASSERT_TRUE(local.Delete());
  EXPECT_EQ(Count("DELETE", "/cloudapi/1.0.0/interfaces"), 0u);
  EXPECT_EQ(Count("DELETE", "/cloudapi/1.0.0/entityTypes"), 1u);
}

TEST_F(TypeTest, DeclarationsWithoutALocalSchemaAreReadOnly) {
  // A version text is given, yet GetVersion is empty below, since the text is parsed only beside a
  // local schema.
  auto spec = AddonSpec({}, "1.0.0", std::nullopt);
  EXPECT_FALSE(spec.HasLocalType());
  EXPECT_FALSE(spec.GetVersion());
  EXPECT_THROW(spec.EnsureLocalType(), errors::Fault);
  // EXPECT_THROW does not check the message, hence the try block; FAIL catches the case where
  // nothing is thrown.
  try {
    spec.GetLocalType(s.client);
    FAIL();
  } catch (const errors::Fault& f) {
    EXPECT_STREQ(f.what(), "type Solution Add-On is not owned by extensibility SDK");
  }
  auto none = spec.GetRemoteTypes(s.client);
  ASSERT_TRUE(none);
  // With an empty list the answer is simply none. Once the list holds a version, the same call
  // raises the fault, as the check further down shows.
  EXPECT_FALSE(none->GetLocalVersion());
  s.types.AddType({{"vendor", "halvek"}, {"nss", "solutions_add_on"}, {"version", "1.0.0"}, {"schema", kSchema}});
  auto some = spec.GetRemoteTypes(s.client);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_THROW(some->GetLocalVersion(), errors::Fault);

  // With a schema present the text must parse, so the fault comes while the declaration is made,
  // before any handle exists.
  EXPECT_THROW(AddonSpec({}, "one.two"), errors::Fault);
  // An empty text is not a fault, even beside a schema; the version just stays absent.
  EXPECT_FALSE(AddonSpec({}, "").GetVersion());
}

TEST_F(TypeTest, RemoteVersionsNewestFirst) {
  // Added out of order, and 1.10.0 against 1.9.0 tells a numeric comparison from a textual one,
  // which would put 1.9.0 first. Each schema carries its version to show that it stays with the
  // right entry.
  for (const char* v : {"1.9.0", "1.10.0", "1.0.0"}) {
    s.types.AddType({{"vendor", "halvek"}, {"nss", "solutions_add_on"}, {"version", v}, {"schema", {{"v", v}}}});
  }
  auto list = AddonSpec({}).GetRemoteTypes(s.client);
  ASSERT_TRUE(list) << list.error().Plain();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list->GetLatestVersion()->VersionText(), "1.10.0");
  EXPECT_EQ((*list)[1].VersionText(), "1.9.0");
  EXPECT_TRUE((*list)[1].Realized());
  EXPECT_EQ((*list)[1].Schema(), json({{"v", "1.9.0"}}));
  // The declaration's "1.0" finds the listed 1.0.0.
  auto own = list->GetLocalVersion();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Identifier(), "urn:nebrix:type:halvek:solutions_add_on:1.0.0");
  // "1.9" is found as 1.9.0, so the lookup does not depend on how many numbers were written.
  EXPECT_EQ(list->FindByVersion(*utils::ParseSemVersion("1.9"))->VersionText(), "1.9.0");
  EXPECT_FALSE(list->FindByVersion(*utils::ParseSemVersion("2.0.0")));
  EXPECT_EQ(list->FindByIdentifier("urn:nebrix:type:halvek:solutions_add_on:1.10.0")->VersionText(), "1.10.0");
  // The declared version is not among those Pellory holds, which gives none and no error.
  EXPECT_FALSE(AddonSpec({}, "2.0.0").GetRemoteTypes(s.client)->GetLocalVersion());

  s.types.AddType({{"vendor", "halvek"}, {"nss", "solutions_add_on"}, {"version", "not-a-version"}});
  // Three good versions do not save the list: a single text that does not parse fails it.
  EXPECT_FALSE(AddonSpec({}).GetRemoteTypes(s.client));
}

TEST_F(TypeTest, LookupsAcrossVersions) {
  // A default-made list has no versions to search. Its lookups must succeed with nothing found and
  // send no request, which the empty journal proves.
  TypeList<Addon> empty;
  s.fake.https().ClearJournal();
  auto nothing = empty.FindEntities("");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_FALSE(*empty.FindEntityById("x"));
  EXPECT_FALSE(*empty.GetEntityByName("x"));
  EXPECT_TRUE(s.fake.https().Journal().empty());

  for (const char* v : {"1.0.0", "1.1.0"}) {
    s.types.AddType({{"vendor", "halvek"}, {"nss", "solutions_add_on"}, {"version", v}});
  }
  // The status repeats the version, so the payload shows which version's entity was read. The
  // return value is the new entity's id.
  auto add = [&](const std::string& name, const std::string& version) {
    return s.entities.AddEntity({{"name", name},
                                 {"entityType", "urn:nebrix:type:halvek:solutions_add_on:" + version},
                                 {"state", "RESOLVED"},
                                 {"entity", {{"status", version}}}});
  };
  std::string a = add("a", "1.0.0");
  add("b", "1.1.0");
  std::string late = add("c", "3.0.0");  // a version declared after the list was read
  auto list = AddonSpec({}).GetRemoteTypes(s.client);
  ASSERT_TRUE(list);

  auto all = list->FindEntitiesByName("");
  ASSERT_TRUE(all) << all.error().Plain();
  ASSERT_EQ(all->size(), 3u);
  // An empty name means no filter, and the path ends at the nss, so one listing spans the
  // versions.
  EXPECT_EQ(s.Sent("GET", "/cloudapi/1.0.0/entities/types/halvek/solutions_add_on").back().Query("filter"), "");
  for (const auto& e : *all) {
    EXPECT_EQ(e.Type().Identifier(), e.Record().EntityType);
    EXPECT_TRUE(e.Type().Realized());
    // Entities from a listing carry no tag; the read by id within one version, further down, does.
    EXPECT_EQ(e.EntityTag(), "");
  }
  // The list holds no 3.0.0, so this type was made from the entity's own type identifier. It still
  // takes its name from the list's declaration.
  EXPECT_EQ((*all)[2].Type().VersionText(), "3.0.0");
  EXPECT_EQ((*all)[2].Type().SpecName(), "Solution Add-On");

  auto byName = list->GetEntityByName("b");
  ASSERT_TRUE(byName && *byName);
  EXPECT_EQ((*byName)->Object().status, "1.1.0");
  EXPECT_EQ(list->FindEntityById(late).value()->Name(), "c");
  // FindEntityById would report none here, while GetEntityById turns the absence into an error.
  auto missing = list->GetEntityById("urn:nebrix:entity:none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Plain(), "entity urn:nebrix:entity:none does not exist");
  EXPECT_FALSE(missing.error().Own());
  EXPECT_FALSE(list->FindEntitiesByName("a,b"));  // a reserved character never reaches Pellory

  // Within one version.
  Type<Addon> v100 = *list->FindByIdentifier("urn:nebrix:type:halvek:solutions_add_on:1.0.0");
  auto own = v100.FindEntitiesByName("");
  ASSERT_TRUE(own);
  // Only "a" belongs to 1.0.0; "b" and "c" must stay out.
  ASSERT_EQ(own->size(), 1u);
  auto read = v100.GetEntityById(a);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->EntityTag(), s.entities.ETag(a));
  // Built from the declaration and not realized, so both finding and creating entities are
  // refused.
  Type<Addon> local = AddonSpec({}, "9.0.0").GetLocalType(s.client);
  auto unrealized = local.FindEntities("");
  ASSERT_FALSE(unrealized);
  EXPECT_EQ(unrealized.error().Plain(), "entity type solutions_add_on:9.0.0 is not realized");
  EXPECT_FALSE(local.CreateEntity("x", {}));
}

TEST_F(TypeTest, CreateEntityReadsBackTheEntityItsTaskNamed) {
  Type<Addon> local = AddonSpec({}, "1.0.0").GetLocalType(s.client);
  ASSERT_TRUE(local.Realize());
  // Same name and type as the entity created next. A read-back by name could return this one, so
  // the test checks that the id from the task is used.
  std::string older = s.entities.AddEntity({{"name", "halvek.addon-1.0.0"}, {"entityType", local.Identifier()},
                                            {"state", "RESOLVED"}, {"entity", {{"status", "old"}}}});
  auto made = local.CreateEntity("halvek.addon-1.0.0", {.status = "PENDING"});
  ASSERT_TRUE(made) << made.error().Plain();
  EXPECT_NE(made->Identifier(), older);
  EXPECT_EQ(made->Object().status, "PENDING");
  EXPECT_EQ(made->State(), "PRE_CREATED");
  EXPECT_EQ(made->EntityTag(), "");
  EXPECT_EQ(s.Sent("GET", "/cloudapi/1.0.0/entities/types/halvek/solutions_add_on/1.0.0").back().Query("filter"),
            "id==" + made->Identifier());

  // A task that ends in error. Its id goes into the Location header below, which is how the
  // creation finds the task to follow.
  std::string failing = s.entities.AddTask({{"status", "error"}, {"error", {{"message", "type is read-only"}}}});
  // The path is a regular expression, hence the escaped dots. The POST itself is accepted with
  // 202, so the failure can come only from the task.
  s.fake.https().Route("POST", "/cloudapi/1\\.0\\.0/entityTypes/urn:nebrix:type:halvek:solutions_add_on:1\\.0\\.0",
                       [&](const FakeRequest&) {
                         return FakeReply{.status = 202, .headers = {{"Location", s.fake.BaseUrl() + "/api/task/" + failing}}};
                       });
  auto refused = local.CreateEntity("other", {});
  ASSERT_FALSE(refused);
  // The task's message is passed on unchanged.
  EXPECT_EQ(refused.error().Plain(), "type is read-only");

  // Pellory names an entity that the read-back does not find.
  std::string ghost = s.entities.AddTask({{"status", "success"}, {"owner", {{"id", "urn:nebrix:entity:ghost"}}}});
  // Same pattern as the route above; this later one has to win, or the call would fail with "type
  // is read-only" again.
  s.fake.https().Route("POST", "/cloudapi/1\\.0\\.0/entityTypes/urn:nebrix:type:halvek:solutions_add_on:1\\.0\\.0",
                       [&](const FakeRequest&) {
                         return FakeReply{.status = 202, .headers = {{"Location", s.fake.BaseUrl() + "/api/task/" + ghost}}};
                       });
  auto lost = local.CreateEntity("other", {});
  ASSERT_FALSE(lost);
  // The message names the declaration and the requested entity name, not the id that the task
  // reported.
  EXPECT_EQ(lost.error().Plain(), "failed to create Solution Add-On entity other");
}

}  // namespace
}  // namespace yub::addon::entity
