// The defined-entity-instance kind against the fake: the templated entity, its record and log
// entry, the refusal to adopt, the retry, the owner's own login, sharing with a global role,
// upgrade, rollback and removal.
#include "addon-tool/elements/rdei/rdei.h"

#include <gtest/gtest.h>

#include <regex>

#include "addon-tool/elements/element/context_stand.h"
#include "addon-tool/elements/element/kind.h"
#include "testing/pellory_accounts.h"
#include "testing/pellory_rights.h"

namespace yub::addon::elements::rdei {
namespace {

using element::Context;
using element::elemType;
using nlohmann::json;
using testsupport::PelloryFake;

// Matches the vendor, nss and version in Use, from which the code under test builds the same
// identifier.
const char kType[] = "urn:nebrix:type:acme:catalog:1.0.0";

// Each test sets the manifest's single element with Use and calls an operation on it with Run. All
// operations share ctx, and so one transaction log, unless a test makes another context.
class RdeiTest : public ::testing::Test {
 protected:
  RdeiTest() {
    // The type has a PreDelete hook but no PostCreate one, so creation does not wait for a task
    // and deletion has a hook to ask for.
    st.s.types.AddType({{"id", kType}, {"vendor", "acme"}, {"nss", "catalog"}, {"version", "1.0.0"}, {"name", "catalog"},
                        {"hooks", {{"PreDelete", "urn:nebrix:behavior:x"}}}});
    AddOwner("svc", true);
    role_id = rights.Add(testsupport::PelloryRights::Kind::kGlobalRole, {{"name", "Catalog Reader"}});
    ctx = st.Make("catalog", {}, "/create/element/catalog");
    // A value full of quotes and a fake key: pasted into JSON text unescaped it would add a
    // systemScope field, which the first test rules out.
    ctx.Properties->Set("Quote", R"(x","systemScope":true,"a":")");
    Use(json::object());
    // Drops the requests made by the setup, so that the journal holds only those of the test.
    st.s.fake.https().ClearJournal();
  }
  // The account record carries the enabled flag for the lookup, and the second call registers the
  // password for the login. Names are given in lower case, as the lookup lowers what the
  // definition says.
  void AddOwner(const std::string& name, bool enabled) {
    accounts.AddUser({{"username", name}, {"enabled", enabled}});
    st.s.fake.AddUser(name + "@system", "owner-pw");
  }
  // The manifest element with these keys added to its usual definition.
  void Use(const json& more) {
    // The stand's instance is called "prod", so this name becomes "cat-prod".
    json spec = {{"name", "cat-{{ instance `name` }}"},
                 {"vendor", "acme"},
                 {"nss", "catalog"},
                 {"version", "1.0.0"},
                 {"entity",
                  {{"host", "{{ plr `host` }}"},
                   {"port", "{{ plr `port` }}"},
                   {"label", "{{ property `Label` | default `none` }}"},
                   {"pw", "{{ random `type:string` `length:12` `maxLength:16` }}"},
                   {"quoted", "{{ property `Quote` }}"}}}};
    // Replaces whole top-level keys without merging: a new "entity" drops all five usual fields,
    // and each call starts again from the usual definition.
    spec.update(more);
    st.manifest->Elements = {{.Name = "catalog", .Type = "defined-entity-instance", .Spec = spec}};
  }
  // Goes through the kind and not the spec struct, so templates are rendered and the definition
  // decoded on the way. The element is read at the call, so the latest Use counts.
  errors::Status Run(errors::Status (elemType::*op)(Context&, const solution::Element&) const) {
    return (kind.*op)(ctx, st.manifest->Elements[0]);
  }
  // Counts only entities of the usual type; those of "strict" would be left out.
  std::vector<json> Entities() {
    std::vector<json> out;
    for (auto& e : st.s.entities.Entities()) {
      if (e["entityType"] == kType) out.push_back(e);
    }
    return out;
  }

  // Must stay ahead of accounts and rights, which are initialized from its fake in declaration
  // order.
  element::ContextStand st;
  testsupport::PelloryAccounts accounts{st.s.fake};
  testsupport::PelloryRights rights{st.s.fake};
  std::string role_id;
  Context ctx;
  elemType kind{"defined-entity-instance", "Defined Entity", false, false, false, false,
                element::NewSpecOf<SpecDefinedEntityInstance>};
};

TEST_F(RdeiTest, CreateMakesTheTemplatedEntityRecordsAndResolvesIt) {
  ASSERT_TRUE(Run(&elemType::Create));
  auto made = Entities();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["name"], "cat-prod");
  EXPECT_EQ(made[0]["state"], "RESOLVED");
  const json content = made[0]["entity"];
  EXPECT_EQ(content["host"], "127.0.0.1");
  EXPECT_EQ(content["port"], std::to_string(st.s.client->Port()));
  EXPECT_EQ(content["label"], "none");
  // The value is random, so only its shape is checked: 12 to 16 letters or digits.
  EXPECT_TRUE(std::regex_match(content["pw"].get<std::string>(), std::regex("[A-Za-z0-9]{12,16}"))) << content;
  EXPECT_EQ(content["quoted"], R"(x","systemScope":true,"a":")");
  EXPECT_FALSE(content.contains("systemScope"));
  // The log holds the rendered content under the entity's name, equal to what was stored.
  EXPECT_EQ(ctx.TransactionLog->GetValue("cat-prod"), content);
  json resources = st.Stored()["resources"];
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0]["ref"], made[0]["id"]);
  EXPECT_EQ(resources[0]["name"], "cat-prod");
  EXPECT_EQ(resources[0]["owner"], "catalog");
  EXPECT_EQ(resources[0]["external"], false);

  // Without a name the element's name is taken.
  Use({{"name", ""}});
  // Succeeds in the same context because "catalog" is a new name, with neither an entity nor a log
  // entry.
  ASSERT_TRUE(Run(&elemType::Create));
  EXPECT_EQ(Entities().back()["name"], "catalog");

  // Upgrade and commit leave an existing entity as it is, new content or not.
  Use({{"entity", {{"other", 1}}}});
  st.s.fake.https().ClearJournal();
  ASSERT_TRUE(Run(&elemType::Upgrade));
  ASSERT_TRUE(Run(&elemType::CommitUpgrade));
  // Creating, resolving or sharing would each show up as a POST, so an empty list proves that the
  // upgrade only read.
  EXPECT_TRUE(st.s.SentMatching("POST", ".*").empty());
  EXPECT_EQ(Entities()[0]["entity"], content);
}

TEST_F(RdeiTest, AnEntityOfTheNameIsAdoptedOnlyByTheStepThatMadeIt) {
  // Unresolved on purpose, so that the retry below has resolving left to do.
  std::string id = st.s.entities.AddEntity(
      {{"name", "cat-prod"}, {"entityType", kType}, {"state", "PRE_CREATED"}, {"entity", json::object()}});
  // The name is taken and the log has no entry for it, so the step must refuse and record nothing.
  auto refused = Run(&elemType::Create);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "entity instance cat-prod already exist");
  EXPECT_TRUE(st.Stored()["resources"].empty());

  // A retry of the step that made it: recorded, resolved and shared.
  ASSERT_TRUE(ctx.TransactionLog->SetData({{"cat-prod", json::object()}}));
  Use({{"accessControlRole", "Catalog Reader"}});
  ASSERT_TRUE(Run(&elemType::Create));
  EXPECT_EQ(Entities().size(), 1u);
  ASSERT_EQ(st.Stored()["resources"].size(), 1u);
  EXPECT_EQ(st.Stored()["resources"][0]["ref"], id);
  EXPECT_EQ(st.s.entities.Entity(id)->at("state"), "RESOLVED");
  auto grants = st.s.types.EntityAccessControls(id);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["grantType"], "MembershipAccessControlGrant");
  EXPECT_EQ(grants[0]["accessLevelId"], "urn:nebrix:accessLevel:FullControl");
  EXPECT_EQ(grants[0]["memberId"], role_id);

  // The entity is found, logged and resolved by now, so this run gets as far as the role lookup
  // and fails there.
  Use({{"accessControlRole", "Nobody"}});
  auto no_role = Run(&elemType::Create);
  ASSERT_FALSE(no_role);
  EXPECT_EQ(no_role.error().Plain(), "unable to find global role 'Nobody'");
}

TEST_F(RdeiTest, TheOwnerCreatesUnderItsOwnLoginAndMustBeEnabled) {
  // Upper case on purpose: the account is "svc", so this passes only if the name is lowered.
  Use({{"owner", {{"username", "SVC"}, {"password", "owner-pw"}, {"systemScope", true}}}});
  ASSERT_TRUE(Run(&elemType::Create));
  auto posts = st.s.Sent("POST", "/cloudapi/1.0.0/entityTypes/" + std::string(kType));
  ASSERT_EQ(posts.size(), 1u);
  // A token other than the context client's shows that the owner's own login made the entity.
  EXPECT_NE(posts[0].Header("Authorization"), "Bearer " + st.s.client->AccessToken());
  EXPECT_EQ(posts[0].body.find("owner-pw"), std::string::npos);
  const std::string id = Entities()[0]["id"];

  // Disabled: removal fails naming the user as written; deleted: the records are only forgotten.
  AddOwner("off", false);
  Use({{"owner", {{"username", "Off"}, {"password", "owner-pw"}, {"systemScope", true}}}});
  // "Off" is found as "off" but is disabled, which stops the removal before any record is touched.
  auto disabled = Run(&elemType::Remove);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Plain(), "Off@System: user is disabled");
  EXPECT_EQ(st.Stored()["resources"].size(), 1u);
  // No password is needed, as the missing user is noticed before the login.
  Use({{"owner", {{"username", "gone"}, {"systemScope", true}}}});
  ASSERT_TRUE(Run(&elemType::Remove));
  EXPECT_TRUE(st.Stored()["resources"].empty());
  // The entity outlives its record, since nobody could delete it.
  EXPECT_TRUE(st.s.entities.Entity(id));

  // A user of the solutions organization needs the landing zone, for every operation.
  Use({{"owner", {{"username", "svc"}, {"password", "owner-pw"}}}});
  using Op = errors::Status (elemType::*)(Context&, const solution::Element&) const;
  // The context has no organization, and the owner is settled before anything else in all four.
  for (Op op : {&elemType::Create, &elemType::Remove, &elemType::Upgrade, &elemType::RollbackUpgrade}) {
    auto refused = Run(op);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Plain(), "solutions landing zone is required");
  }
}

TEST_F(RdeiTest, RemovalAndRollbackDeleteOnlyWhatIsTheirs) {
  ASSERT_TRUE(Run(&elemType::Create));
  const std::string id = Entities()[0]["id"];

  // A rollback of another step (no log entry) does nothing.
  Context other = st.Make("catalog", {}, "/upgrade/element/catalog");
  ASSERT_TRUE(kind.RollbackUpgrade(other, st.manifest->Elements[0]));
  EXPECT_EQ(Entities().size(), 1u);

  // An entity that cannot be read keeps its record; one that is gone is forgotten.
  ASSERT_TRUE(ctx.AddNewResource("urn:nebrix:entity:gone", "gone"));
  // Removal takes the newest record first: "gone" is not found and is forgotten, then the read of
  // the real entity fails with 500. One of the two records is left.
  st.s.fake.InjectFault("GET", "/cloudapi/1\\.0\\.0/entities/" + id, -1, PelloryFake::ErrorFault(500, "broken"));
  ASSERT_FALSE(Run(&elemType::Remove));
  st.s.fake.ClearFaults();
  ASSERT_EQ(st.Stored()["resources"].size(), 1u);

  // The type's pre-delete hook is asked for.
  st.s.fake.https().ClearJournal();
  ASSERT_TRUE(Run(&elemType::Remove));
  auto deletes = st.s.Sent("DELETE", "/cloudapi/1.0.0/entities/" + id);
  ASSERT_EQ(deletes.size(), 1u);
  // Shows that the hook is honoured although Remove passes no type along.
  EXPECT_EQ(deletes[0].raw_query, "invokeHooks=true");
  EXPECT_TRUE(Entities().empty());
  EXPECT_TRUE(st.Stored()["resources"].empty());

  // An upgrade that adds the element creates it; its rollback deletes it again.
  Context upgrade = st.Make("catalog", {}, "/upgrade/element/catalog-2");
  ASSERT_TRUE(kind.Upgrade(upgrade, st.manifest->Elements[0]));
  ASSERT_EQ(Entities().size(), 1u);
  ASSERT_TRUE(kind.RollbackUpgrade(upgrade, st.manifest->Elements[0]));
  EXPECT_TRUE(Entities().empty());
  EXPECT_TRUE(st.Stored()["resources"].empty());
}

TEST_F(RdeiTest, AnEntityThatDoesNotResolveFailsTheStep) {
  // Requires a field "must" that the usual content lacks, so the entity can be created but does
  // not resolve.
  st.s.types.AddType({{"id", "urn:nebrix:type:acme:strict:1.0.0"}, {"vendor", "acme"}, {"nss", "strict"}, {"version", "1.0.0"},
                      {"schema", {{"type", "object"}, {"required", {"must"}}}}});
  Use({{"nss", "strict"}});
  auto invalid = Run(&elemType::Create);
  ASSERT_FALSE(invalid);
  // rfind with position 0 tests for a prefix; the rest of the message comes from the platform.
  EXPECT_EQ(invalid.error().Plain().rfind("entity instance is invalid: ", 0), 0u) << invalid.error().Plain();
  Use({{"nss", "missing"}});
  // Fails while loading the type, before the name is looked up or logged.
  auto no_type = Run(&elemType::Create);
  ASSERT_FALSE(no_type);
  EXPECT_EQ(no_type.error().Plain().rfind("error loading entity type urn:nebrix:type:acme:missing:1.0.0: ", 0), 0u)
      << no_type.error().Plain();
}

}  // namespace
}  // namespace yub::addon::elements::rdei
