// The real plr-ext's instance operations on an add-on with a defined-entity-instance element
// (catalog, its definition templated) and a network-policy element (fw), against the
// pellory-fake program with the landing zone.
#include <csignal>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr char kCatalogType[] = "urn:nebrix:type:acme:catalog:1.0.0";
constexpr char kPolicyType[] = "urn:nebrix:type:halvek:network_policy:1.0.0";
constexpr char kVdc[] = "urn:nebrix:vdc:5a1e0000-0000-4000-8000-0000000000d1";
// Each instance command in this file passes this key, so a later cancel, delete, upgrade or
// rollback works on the instance with the key it was created with.
constexpr char kKey[] = "K-instance-key";
// Pasted raw into a JSON string this would close the value and add a member:
// "quoted":"x","systemScope":true,"a":"". The create test expects the text back whole as the value
// of quoted and no systemScope key, so a template result must go in as a value and not as JSON
// text.
constexpr char kQuote[] = R"(x","systemScope":true,"a":")";

// Ends inside the spec of catalog, at six spaces of indent, so what follows must carry on that
// spec (kOwner, kEntity or an entity block written in the test). The instance name goes into the
// entity's name: instance a1 gives cat-a1, b1 gives cat-b1.
constexpr const char* kHead = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
inputs:
  - name: Label
  - name: Quote
  - name: SvcPassword
    secure: true
elements:
  - name: catalog
    type: defined-entity-instance
    spec:
      name: 'cat-{{ instance `name` }}'
      vendor: acme
      nss: catalog
      version: 1.0.0
)";

// No test passes an input for Label, so label falls back to none. The password asks for a length
// of 12 and a maximum of 16, which the create test checks as 12 to 16 letters or digits.
constexpr const char* kEntity = R"(      entity:
        host: '{{ plr `host` }}'
        port: '{{ plr `port` }}'
        label: '{{ property `Label` | default `none` }}'
        pw: '{{ random `type:string` `length:12` `maxLength:16` }}'
        quoted: '{{ property `Quote` }}'
)";

// Starts a new list item at two spaces, so it can follow a finished catalog spec or stand directly
// under "elements:". It sets no name for the policy: the tests expect one built from the add-on,
// the instance and the element. The vdc must stay equal to kVdc, which the test without a network
// manager looks for in the error message.
constexpr const char* kFirewall = R"(  - name: fw
    type: network-policy
    spec:
      vdc: urn:nebrix:vdc:5a1e0000-0000-4000-8000-0000000000d1
      type: allow
      sources: [a]
      services:
        - protocol: tcp
)";

// The owner svc of the provider organization, its password a secure input.
constexpr const char* kOwner = R"(      owner:
        username: svc
        password: '{{ property `SvcPassword` }}'
        systemScope: true
)";
// Used both as the seeded user's password and as the input value, so the login can succeed. The
// text is distinctive enough that finding it in a request body can only mean the password was sent
// there.
constexpr char kSvcPassword[] = "svc-Pa55-e2e";

// Sets up a signed add-on with both elements and a fake that knows its certificate, the catalog
// type and the solutions organization. The tests run plr-ext commands against it and then read the
// fake's state again through the helpers, so each check sees what the platform holds at that
// moment.
class ElementsTest : public PlrExtFakeTest {
 protected:
  ElementsTest() {
    Manifest(std::string(kHead) + kEntity + kFirewall);
    // The element names its entity type by vendor, nss and version, so the type has to exist
    // before a create. Tests seed more later and count on these entries staying in place.
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}},
                   {"entityTypes", {{{"vendor", "acme"}, {"nss", "catalog"}, {"version", "1.0.0"}, {"name", "catalog"}}}}});
    fake_.Control("POST", "/_fake/config", {{"solutionsOrganization", true}});
  }
  // The signature covers the manifest, so new text has to be signed again; otherwise the command
  // would stop at the folder check and never reach the elements. The signing chain is the
  // certificate seeded as addon.acme.
  void Manifest(const std::string& text) {
    folder_.Put("manifest.yaml", text);
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
  }
  std::vector<std::string> InstanceFlags(const std::string& name) { return {"--name", name, "--encryption-key", kKey}; }
  RunResult Create(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = InstanceFlags(name);
    args.insert(args.end(), extra.begin(), extra.end());
    return RunConnected({"create", "instance"}, args);
  }
  RunResult Cancel(const std::string& name) { return RunConnected({"cancel", "instance"}, InstanceFlags(name)); }
  RunResult Delete(const std::string& name) { return RunConnected({"delete", "instance"}, InstanceFlags(name)); }
  json State() { return fake_.Control("GET", "/_fake/state"); }
  std::vector<json> Of(const std::string& type) {
    std::vector<json> out;
    // Kept in a local because a range-for over State()["entities"] would walk a reference into a
    // temporary that is already gone.
    const json state = State();
    for (const auto& e : state["entities"]) {
      if (e.value("entityType", "") == type) out.push_back(e);
    }
    return out;
  }
  // Gives the content of the first instance, or a null json when there is none.
  json Instance() {
    auto instances = Of(kInstanceType);
    return instances.empty() ? json() : instances[0]["entity"];
  }
  // The instance's resource records of one element.
  std::vector<json> Records(const std::string& element) {
    std::vector<json> out;
    // An instance must exist here: value() throws on the null json that Instance() returns without
    // one. An instance that has no resources yet yields an empty list.
    for (const auto& r : Instance().value("resources", json::array())) {
      if (r.value("owner", "") == element) out.push_back(r);
    }
    return out;
  }
};

TEST_F(ElementsTest, CreateMakesTheTemplatedEntityAndThePolicyAndRecordsBoth) {
  RunResult r = Create("a1", {"--input-quote", kQuote});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  auto catalogs = Of(kCatalogType);
  ASSERT_EQ(catalogs.size(), 1u) << r.out << r.err;
  EXPECT_EQ(catalogs[0]["name"], "cat-a1");
  const json& content = catalogs[0]["entity"];
  EXPECT_EQ(content["host"], "127.0.0.1");
  EXPECT_EQ(content["port"], fake_.port());
  EXPECT_EQ(content["label"], "none");
  const std::string pw = content["pw"];
  // regex_match has to match the whole string, so a shorter, longer or otherwise spelled password
  // fails.
  EXPECT_TRUE(std::regex_match(pw, std::regex("[A-Za-z0-9]{12,16}"))) << pw;
  EXPECT_EQ(content["quoted"], kQuote);
  EXPECT_FALSE(content.contains("systemScope")) << content;
  // Without an owner in the manifest the entity belongs to the user of the connection; compare the
  // svc owner in AnOwnerCreatesTheEntityUnderItsOwnLogin.
  EXPECT_EQ(catalogs[0]["owner"]["name"], "admin");

  auto records = Records("catalog");
  ASSERT_EQ(records.size(), 1u) << Instance().dump();
  const json& rec = records[0];
  EXPECT_EQ(rec["ref"], catalogs[0]["id"]);
  EXPECT_TRUE(rec["ref"].get<std::string>().starts_with("urn:nebrix:entity:")) << rec;
  EXPECT_EQ(rec["name"], "cat-a1");
  EXPECT_EQ(rec["external"], false);
  EXPECT_EQ(rec["createdBy"], "admin");
  EXPECT_TRUE(std::regex_match(rec["createdOn"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")))
      << rec;

  auto policies = Of(kPolicyType);
  ASSERT_EQ(policies.size(), 1u);
  // Vendor acme, add-on db, version 1.0.0, instance a1 and element fw, joined to
  // acme.db-1.0.0-a1-fw.
  EXPECT_EQ(policies[0]["name"], "acme.db-1.0.0-a1-fw");
  EXPECT_EQ(policies[0]["entity"], json::parse(R"({"networkManagerId": "nm-1", "type": "allow",
                                                   "sources": ["a"], "services": [{"protocol": "tcp"}]})"));
  auto fw = Records("fw");
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0]["ref"], policies[0]["id"]);
  EXPECT_EQ(fw[0]["name"], "acme.db-1.0.0-a1-fw");
  EXPECT_EQ(fw[0]["external"], false);
}

TEST_F(ElementsTest, CreateRefusesWhatItCannotMake) {
  struct Case {
    std::string manifest;
    json seed;  // what the platform holds before
    std::string message;
  };
  // Has the very name the template gives for instance b1, but was not made by the add-on, so the
  // create must refuse it and not take it over.
  const json old = {{"id", "urn:nebrix:entity:acme:catalog:old"}, {"name", "cat-b1"}, {"entityType", kCatalogType},
                    {"state", "RESOLVED"}, {"entity", {{"old", true}}}};
  const Case cases[] = {
      {std::string(kHead) + "      entity:\n        must: '{{ property `Missing` | required }}'\n", json::object(),
       "property 'Missing' is missing"},
      {std::string(kHead) + kEntity, {{"entities", {old}}}, "entity instance cat-b1 already exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Manifest(c.manifest);
    fake_.Control("POST", "/_fake/seed", c.seed);
    RunResult r = Create("b1");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Said(r.out + r.err, c.message)) << r.out << r.err;
    auto after = Of(kCatalogType);
    // One check for both cases: the first may find no entity, the second at most the seeded one.
    // Whatever is found must equal old in full, so neither a new entity nor a changed one passes.
    EXPECT_LE(after.size(), 1u);
    for (const auto& e : after) EXPECT_EQ(e, old) << e;
    EXPECT_TRUE(Records("catalog").empty());
  }
}

TEST_F(ElementsTest, AnOwnerCreatesTheEntityUnderItsOwnLogin) {
  // The owner block comes before kEntity because both are keys of the catalog spec that kHead
  // leaves open.
  Manifest(std::string(kHead) + kOwner + kEntity);
  fake_.Control("POST", "/_fake/seed",
                {{"users", {{{"id", "urn:nebrix:user:svc"}, {"username", "svc"}, {"enabled", true},
                             {"password", kSvcPassword}}}}});
  RunResult r = Create("a1", {"--input-svcpassword", kSvcPassword});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto catalogs = Of(kCatalogType);
  ASSERT_EQ(catalogs.size(), 1u);
  EXPECT_EQ(catalogs[0]["owner"]["name"], "svc");
  bool logged_in = false;
  const json sessions = State()["sessions"];
  for (const auto& s : sessions) {
    // systemScope in the owner block means the login must be to the system organization; a session
    // of svc in another one does not count.
    logged_in = logged_in || (s["user"] == "svc" && s["org"] == "system");
  }
  EXPECT_TRUE(logged_in);
  // The owner's password serves the login only: no request carries it in its body.
  for (const auto& sent : fake_.Journal()) {
    EXPECT_EQ(sent["body"].get<std::string>().find(kSvcPassword), std::string::npos) << sent["path"];
  }
  ASSERT_EQ(Records("catalog").size(), 1u);
  // The entity belongs to svc, but the record names the user who ran the command.
  EXPECT_EQ(Records("catalog")[0]["createdBy"], "admin");

  // Disabled since: nobody can remove the entity as its owner, so the delete fails and keeps it.
  fake_.Control("POST", "/_fake/seed",
                {{"users", {{{"id", "urn:nebrix:user:svc"}, {"username", "svc"}, {"enabled", false}}}}});
  RunResult d = Delete("a1");
  EXPECT_EQ(d.exit_code, 1);
  EXPECT_TRUE(Said(d.out + d.err, "svc@System: user is disabled")) << d.out << d.err;
  EXPECT_EQ(Of(kCatalogType).size(), 1u);
  EXPECT_EQ(Records("catalog").size(), 1u);
}

TEST_F(ElementsTest, AVdcWithoutANetworkManagerGetsNoPolicy) {
  json org = State()["solutionsOrganizations"].at(0);
  // Changes a copy of the organization; seeding it again under the same id puts it in place of the
  // stored one.
  org["entity"]["vdcs"][0].erase("networkManagerId");
  fake_.Control("POST", "/_fake/seed",
                {{"entities", {{{"id", org["id"]}, {"name", org["name"]}, {"entityType", org["entityType"]},
                                {"state", "RESOLVED"}, {"entity", org["entity"]}}}}});
  RunResult r = Create("a1");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Said(r.out + r.err, std::string("VDC '") + kVdc + "' does not have a network manager")) << r.err;
  EXPECT_TRUE(Of(kPolicyType).empty());
  EXPECT_TRUE(Records("fw").empty());
}

TEST_F(ElementsTest, DeleteRemovesBothEntitiesAndKeepsARecordWhoseEntityCannotBeRead) {
  ASSERT_EQ(Create("a1").exit_code, 0);
  // The fault below matches this id alone, so reads of the policy still succeed and the delete can
  // get past it.
  const std::string catalog = Of(kCatalogType).at(0)["id"];
  ASSERT_EQ(Of(kPolicyType).size(), 1u);

  // The client retries a read answered 500 five times, 2 to 32 s apart: about a minute.
  fake_.Control("POST", "/_fake/fault",
                {{"method", "GET"}, {"path", "/cloudapi/1\\.0\\.0/entities/" + catalog}, {"status", 500}, {"times", -1}});
  std::vector<std::string> argv = {testsupport::Bin("plr-ext"), "delete", "instance"};
  for (const auto& a : Connection()) argv.push_back(a);
  for (const auto& a : InstanceFlags("a1")) argv.push_back(a);
  // Waits of 2, 4, 8, 16 and 32 s add up to 62 s, so the limit of 150 s below leaves room for the
  // retries and still ends a run that hangs.
  testsupport::Background failed(argv, {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()});
  auto code = failed.Wait(std::chrono::seconds(150));
  ASSERT_TRUE(code) << failed.Err();
  EXPECT_EQ(*code, 1) << failed.Out() << failed.Err();
  fake_.Control("DELETE", "/_fake/fault");
  // The policy goes first (reverse order); the entity that could not be read stays recorded.
  EXPECT_TRUE(Of(kPolicyType).empty());
  EXPECT_TRUE(Records("fw").empty());
  ASSERT_EQ(Of(kCatalogType).size(), 1u);
  ASSERT_EQ(Records("catalog").size(), 1u);
  EXPECT_EQ(Records("catalog")[0]["ref"], catalog);

  // With the fault lifted, a second delete picks up the record that was kept and finishes the job,
  // the instance included.
  RunResult r = Delete("a1");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Of(kCatalogType).empty());
  EXPECT_TRUE(Of(kPolicyType).empty());
  EXPECT_TRUE(Of(kInstanceType).empty());
}

// The save of the instance that records the entity is held until plr-ext is killed; the
// create after the cancel finds the entity its own step made and records it once, and the
// delete then removes it.
TEST_F(ElementsTest, AKilledCreateIsCancelledAndTheNextCreateRecordsTheEntityOnce) {
  // armedBy keeps the fault asleep until the catalog entity is posted. Saves of the instance
  // before that go through, and the first one after it, which would record the entity, is held for
  // 60 s.
  fake_.Control("POST", "/_fake/fault",
                {{"method", "PUT"}, {"path", "/cloudapi/1\\.0\\.0/entities/urn:nebrix:entity:halvek:solutions_add_on_instance:.*"},
                 {"status", 503}, {"delayMs", 60000}, {"times", 1},
                 {"armedBy", {{"method", "POST"}, {"path", std::string("/cloudapi/1\\.0\\.0/entityTypes/") + kCatalogType}}}});
  std::vector<std::string> argv = {testsupport::Bin("plr-ext"), "create", "instance"};
  for (const auto& a : Connection()) argv.push_back(a);
  for (const auto& a : InstanceFlags("a1")) argv.push_back(a);
  {
    testsupport::Background run(argv, {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()});
    bool held = testsupport::Eventually(
        [&] {
          // Starts afresh on each poll because the journal is read again from its beginning. A PUT
          // counts only after the POST of the entity, so earlier saves of the instance do not end
          // the wait.
          bool posted = false;
          for (const auto& sent : fake_.Journal()) {
            if (sent["method"] == "POST" && sent["path"] == std::string("/cloudapi/1.0.0/entityTypes/") + kCatalogType) {
              posted = true;
            } else if (posted && sent["method"] == "PUT" &&
                       sent["path"].get<std::string>().find("solutions_add_on_instance") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(held) << run.Err();
    // 128 + 9 = 137 shows that the signal ended the run; a run that had finished by itself would
    // give another code.
    EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
  }
  // This is the gap the test needs: the entity exists, but the instance does not know of it.
  ASSERT_EQ(Of(kCatalogType).size(), 1u);
  EXPECT_TRUE(Records("catalog").empty());
  fake_.Control("DELETE", "/_fake/fault");

  RunResult cancel = Cancel("a1");
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  RunResult again = Create("a1");
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  auto catalogs = Of(kCatalogType);
  ASSERT_EQ(catalogs.size(), 1u);
  auto records = Records("catalog");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["ref"], catalogs[0]["id"]);
  // The create found the entity already there, yet must record it as its own and not as external,
  // since the delete below has to remove it. An entity made by others is refused instead, as in
  // CreateRefusesWhatItCannotMake.
  EXPECT_EQ(records[0]["external"], false);
  EXPECT_EQ(Instance()["status"], "READY");

  RunResult d = Delete("a1");
  ASSERT_EQ(d.exit_code, 0) << d.out << d.err;
  EXPECT_TRUE(Of(kCatalogType).empty());
  EXPECT_TRUE(Of(kPolicyType).empty());
}

// 1.1.0 adds the element catalog before fw, which it keeps: the upgrade makes the entity, then
// fails on fw; the rollback deletes the entity again.
class ElementsUpgradeTest : public PlrExtTwoVersionsTest {
 protected:
  ElementsUpgradeTest() {
    const std::string head = "name: db\nversion: 1.0.0\nvendor: acme\nfriendlyName: Acme DB\nelements:\n";
    Write(folder_, {{"manifest.yaml", head + kFirewall}});
    std::string next = head;
    // Replaces the first match, which is the add-on's version line. The catalog element also says
    // 1.0.0, but it is appended afterwards and so keeps the version of the seeded type.
    next.replace(next.find("1.0.0"), 5, "1.1.0");
    next.replace(next.find("elements:\n"), 10, "policies:\n  upgradesFrom: 1.0.*\nelements:\n");
    Write(next_, {{"manifest.yaml", next + R"(  - name: catalog
    type: defined-entity-instance
    spec:
      name: 'cat-{{ instance `name` }}'
      vendor: acme
      nss: catalog
      version: 1.0.0
      entity:
        size: 1
)" + kFirewall}});
    fake_.Control("POST", "/_fake/seed",
                  {{"entityTypes", {{{"vendor", "acme"}, {"nss", "catalog"}, {"version", "1.0.0"}, {"name", "catalog"}}}}});
    fake_.Control("POST", "/_fake/config", {{"solutionsOrganization", true}});
  }
  std::vector<std::string> Flags() { return {"--name", "a1", "--encryption-key", kKey}; }
};

TEST_F(ElementsUpgradeTest, AnUpgradeKeepingAPolicyFailsAndItsRollbackDeletesTheAddedEntity) {
  ASSERT_EQ(RunIn(folder_, {"create", "instance"}, Flags()).exit_code, 0);
  // Kept to show after the rollback that the policy is the same object and was not deleted and
  // made anew.
  const std::string policy = Of(kPolicyType).at(0)["id"];

  RunResult up = RunIn(next_, {"upgrade", "instance"}, Flags());
  EXPECT_EQ(up.exit_code, 1);
  EXPECT_TRUE(Said(up.out + up.err, "not implemented")) << up.out << up.err;
  // The failed upgrade does not clean up by itself: the added entity stays until the rollback.
  ASSERT_EQ(Of(kCatalogType).size(), 1u);

  RunResult back = RunIn(next_, {"rollback", "instance"}, Flags());
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_TRUE(Of(kCatalogType).empty());
  ASSERT_EQ(Of(kPolicyType).size(), 1u);
  EXPECT_EQ(Of(kPolicyType)[0]["id"], policy);
  const json instance = Of(kInstanceType).at(0)["entity"];
  EXPECT_EQ(instance["addonInstanceSolutionVersion"], "1.0.0");
  EXPECT_EQ(instance["status"], "READY");
  // The record of catalog must be gone together with its entity, which leaves the one of fw.
  ASSERT_EQ(instance["resources"].size(), 1u) << instance["resources"];
  EXPECT_EQ(instance["resources"][0]["owner"], "fw");
}

}  // namespace
}  // namespace yub::addon
