// The real plr-ext's bootstrap, create and delete solution and get instances against the
// pellory-fake program, in the signed solution folder acme/db 1.0.0.
#include <csignal>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/cmd/bootstrap/bootstrap.h"
#include "addon-tool/e2e/plr_ext_stand.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

// Full type ids, needed where a test seeds an entity itself or looks for the request that creates
// one. The last part is the version of the type.
constexpr char kInstanceType[] = "urn:nebrix:type:halvek:solutions_add_on_instance:1.0.0";
constexpr char kAddOnType[] = "urn:nebrix:type:halvek:solutions_add_on:1.0.0";
constexpr char kAddOn[] = "acme.db-1.0.0";
// The manifest with a Quelm element "vm", which needs the landing zone.
const std::string kQuelmManifest = std::string(kManifest) + "elements:\n  - name: vm\n    type: quelm\n";

// Runs the real program against the fake and then judges it from two sides: State() shows what
// Pellory holds afterwards, and the journal shows which requests led there. Tests that expect no
// change note the journal's length before a run and pass it to Writes(), which then looks at the
// later requests alone.
class SolutionCommandsTest : public PlrExtFakeTest {
 protected:
  // The rights have to be known to the fake before a bootstrap looks them up, so they are seeded
  // while the fixture is built, ahead of the test body.
  SolutionCommandsTest() {
    // Pellory knows every additional right; a test hides one with missingRights.
    json rights = json::array();
    for (const char* key : cmd::bootstrap::kAdditionalRights) {
      rights.push_back({{"id", std::string("urn:nebrix:right:") + key}, {"name", key}});
    }
    fake_.Control("POST", "/_fake/seed", {{"rights", rights}});
  }

  // Takes a new snapshot with each call, so a value kept from an earlier call does not show later
  // changes.
  json State() { return fake_.Control("GET", "/_fake/state"); }
  // The names of the rights of admin's role.
  std::set<std::string> AdminRights() {
    // The snapshot is held in a local because a loop over State()["roles"] directly would, before
    // C++23, walk through a temporary that is already destroyed. The other helpers that loop over
    // the state do the same.
    const json state = State();
    for (const auto& r : state["roles"]) {
      if (r["name"] != "System Administrator") continue;
      std::set<std::string> names;
      for (const auto& right : r["rights"]) names.insert(right.get<std::string>());
      return names;
    }
    // A missing role fails the test without ending it, and the empty set lets the caller go on.
    ADD_FAILURE() << "no admin role";
    return {};
  }
  // An empty set is also how the tests show that a refused command did not declare any type.
  std::set<std::string> TypeIds() {
    std::set<std::string> ids;
    const json state = State();
    for (const auto& t : state["entityTypes"]) ids.insert(t["id"].get<std::string>());
    return ids;
  }
  // Requests that change something, apart from logins and logouts.
  std::vector<std::string> Writes(std::size_t from) {
    // Results read "METHOD path" in journal order. If the journal had 40 entries before a run that
    // then sent a GET and a POST to /x, Writes(40) returns just "POST /x". A start at or past the
    // end gives an empty list.
    std::vector<std::string> out;
    auto journal = fake_.Journal();
    for (std::size_t i = from; i < journal.size(); ++i) {
      const std::string method = journal[i]["method"];
      const std::string path = journal[i]["path"];
      // Logins are written with other methods than GET, so without the path check a run that
      // changes nothing would still seem to write.
      if (method == "GET" || path.find("/sessions") != std::string::npos) continue;
      out.push_back(method + " " + path);
    }
    return out;
  }
  // The entity name carries vendor, solution and version, while the payload has the short instance
  // name; callers keep the two in step. The instance type has to exist first, which is why callers
  // run a bootstrap before seeding.
  void SeedInstance(const std::string& entity_name, const json& payload) {
    json seeded = fake_.Control("POST", "/_fake/seed",
                                {{"entities", {{{"name", entity_name}, {"entityType", kInstanceType},
                                                {"state", "RESOLVED"}, {"entity", payload}}}}});
    // The reply lists what was stored; without this check a refused seed would surface later as a
    // puzzling result of the command under test.
    ASSERT_TRUE(seeded.contains("entities")) << seeded;
  }
};

TEST_F(SolutionCommandsTest, BootstrapDeclaresTheTypesGrantsTheRightsAndIsIdempotent) {
  RunResult first = RunConnected({"bootstrap"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::set<std::string> types = TypeIds();
  for (const char* nss : {"solutions_add_on", "solutions_add_on_instance", "solutions_add_on_request",
                          "solutions_add_on_task", "solutions_add_on_saga"}) {
    EXPECT_TRUE(types.contains(std::string("urn:nebrix:type:halvek:") + nss + ":1.0.0")) << nss;
  }
  std::set<std::string> held = AdminRights();
  for (const char* key : cmd::bootstrap::kAdditionalRights) EXPECT_TRUE(held.contains(key)) << key;
  // The namespace rights of the five types; the Solutions Organization type is not there.
  for (const char* name : {"Solution Add-On: View", "Solution Add-On: Administrator View",
                           "Solution Add-On EntityInstance: View", "Solution Add-On Request: View",
                           "Solution Add-On Task: View", "Solution Add-On Transaction: View"}) {
    EXPECT_TRUE(held.contains(name)) << name;
  }

  // Taken after the first bootstrap, so that run's own writes do not count against the second.
  const std::size_t before = fake_.Journal().size();
  RunResult second = RunConnected({"bootstrap"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // Idempotent in the strict sense: the second run may read, but it must not send even a write
  // that leaves the same content.
  EXPECT_EQ(Writes(before), std::vector<std::string>());
  EXPECT_EQ(AdminRights(), held);
}

TEST_F(SolutionCommandsTest, BootstrapWithAnUnknownRightFailsAfterTheTypesAndGrantsNoneOfThem) {
  // The index needs the list to have at least 58 entries. The right chosen has others before it,
  // so a bootstrap that granted them one by one would be caught below.
  const std::string missing = cmd::bootstrap::kAdditionalRights[57];
  fake_.Control("POST", "/_fake/config", {{"missingRights", {missing}}});
  RunResult r = RunConnected({"bootstrap"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("One or more rights cannot be found in this version of Pellory: " + missing),
            std::string::npos) << r.err;
  EXPECT_TRUE(TypeIds().contains(kInstanceType));
  std::set<std::string> held = AdminRights();
  // One unknown right holds back the whole list, including the rights Pellory does know. The types
  // and their namespace rights come earlier and stay.
  for (const char* key : cmd::bootstrap::kAdditionalRights) EXPECT_FALSE(held.contains(key)) << key;
  EXPECT_TRUE(held.contains("Solution Add-On EntityInstance: View"));
}

TEST_F(SolutionCommandsTest, BootstrapStopsAtAManifestThatFailsItsSignatureCheck) {
  // Written without signing the folder again, so the manifest no longer matches its signature.
  // RegistrationTest::Manifest is the counterpart that does sign.
  testsupport::WriteFile(folder_ / "manifest.yaml", std::string(kManifest) + "description: changed\n");
  RunResult r = RunConnected({"bootstrap"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Vendor certificate validation failed for file"), std::string::npos) << r.err;
  EXPECT_TRUE(TypeIds().empty());
  // From position 0, so the whole journal is covered: the check comes before any write.
  EXPECT_EQ(Writes(0), std::vector<std::string>());
}

TEST_F(SolutionCommandsTest, GetInstancesWithNoneAndWithABadFormat) {
  // Without the instance type nothing is created and nothing is found.
  for (const char* format : {"table", "json", "yaml"}) {
    RunResult r = RunConnected({"get", "instances"}, {"-o", format});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The sentence is the same for the three formats, so with nothing to list the json output is
    // not JSON and cannot be parsed as such.
    EXPECT_EQ(r.out, "No instances found\n") << format;
  }
  EXPECT_TRUE(TypeIds().empty());
  ASSERT_EQ(RunConnected({"bootstrap"}).exit_code, 0);
  // The singular form of the command is accepted too, and here the type exists but has no
  // instances.
  RunResult none = RunConnected({"get", "instance"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "No instances found\n");

  const std::size_t before = fake_.Journal().size();
  // Format names are case-sensitive: "json" is accepted above, "JSON" is not.
  RunResult upper = RunConnected({"get", "instances"}, {"-o", "JSON"});
  EXPECT_EQ(upper.exit_code, 1);
  EXPECT_NE(upper.err.find("Flag output must be on of: table, json, yaml"), std::string::npos) << upper.err;
  EXPECT_EQ(fake_.Journal().size(), before);  // refused before any connection
}

TEST_F(SolutionCommandsTest, GetInstancesListsTheAddOnsInstancesWithoutTheirKeys) {
  ASSERT_EQ(RunConnected({"bootstrap"}).exit_code, 0);
  // The values are picked so that the table columns can be told apart: two of three elements are
  // READY, both scopes are set and there are two resources. The key is a recognizable string to
  // search the output for.
  json i1 = {{"name", "i1"},
             {"solutionName", "db"},
             {"solutionVendor", "acme"},
             {"solutionVersion", "1.0.0"},
             {"status", "READY"},
             {"prototype", "urn:nebrix:entity:addon"},
             {"encryptionKey", "s3cret-key"},
             {"scope", {{"providerScoped", true}, {"tenantScoped", true}, {"tenants", {"t1"}}, {"allTenants", false}}},
             {"properties", json::object()},
             {"requests", {{{"status", "READY"}, {"operation", "CREATE"}}}},
             {"resources", {{{"name", "a"}, {"ref", "r1"}, {"owner", "e1"}}, {{"name", "b"}, {"ref", "r2"}, {"owner", "e2"}}}},
             {"elements", {{{"name", "e1"}, {"status", "READY"}}, {{"name", "e2"}, {"status", "READY"}},
                           {{"name", "e3"}, {"status", "FAILED"}}}}};
  SeedInstance("acme.db-1.0.0-i1", i1);
  json other = i1;
  // A copy that differs in its name and add-on, so if it were listed the line count and the JSON
  // size below would be off by one.
  other["name"] = "x1";
  SeedInstance("acme.other-1.0.0-x1", other);  // another add-on

  RunResult table = RunConnected({"get", "instances"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  auto lines = Lines(table.out);
  // A heading, one line between, and one row. A second instance would make it four.
  ASSERT_EQ(lines.size(), 3u) << table.out;
  EXPECT_EQ(lines[0], " Name  Ready  Status  Scope             Resources");
  // Ready is 2/3 because e1 and e2 are READY and e3 is FAILED. Resources is 2, for r1 and r2, and
  // the stored status READY is shown as Ready.
  EXPECT_EQ(lines[2], " i1    2/3    Ready   tenant, provider  2");

  RunResult as_json = RunConnected({"get", "instances"}, {"-o", "json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  // Both the field name and the value are searched for, so neither an emptied field nor the key
  // under another name passes.
  EXPECT_EQ(as_json.out.find("encryptionKey"), std::string::npos) << as_json.out;
  EXPECT_EQ(as_json.out.find("s3cret-key"), std::string::npos);
  json listed = json::parse(as_json.out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "i1");
  EXPECT_EQ(listed[0]["elements"].size(), 3u);
  RunResult as_yaml = RunConnected({"get", "instances"}, {"-o", "yaml"});
  ASSERT_EQ(as_yaml.exit_code, 0) << as_yaml.err;
  EXPECT_NE(as_yaml.out.find("name: i1"), std::string::npos) << as_yaml.out;
  EXPECT_EQ(as_yaml.out.find("s3cret-key"), std::string::npos);
}


// With the vendor certificate trusted and, where a test asks, the landing zone's organization.
class RegistrationTest : public SolutionCommandsTest {
 protected:
  // Create refuses a vendor certificate that is not trusted, so tests call this before the first
  // create they expect to succeed.
  void Trust() {
    RunResult r = RunConnected({"trust"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void LandingZone() { fake_.Control("POST", "/_fake/config", {{"solutionsOrganization", true}}); }
  // Replaces the manifest and signs the folder again.
  void Manifest(const std::string& text) {
    // The order matters: the signature has to cover the new text, or the command stops at the
    // signature check instead of reaching the case under test.
    folder_.Put("manifest.yaml", text);
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
  }
  std::vector<json> Records(const std::string& name) {
    std::vector<json> out;
    const json state = State();
    for (const auto& e : state["entities"]) {
      // Entities without a name are read as "" and passed over instead of throwing.
      if (e.value("name", "") == name) out.push_back(e);
    }
    return out;
  }
  json Record() {
    auto records = Records(kAddOn);
    // A wrong count is reported but does not end the test. With no record the caller gets a null
    // value, so its own checks fail as well, and with several it gets the first.
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? json() : records[0];
  }
  std::vector<json> Items(const std::string& name) {
    std::vector<json> out;
    const json state = State();
    for (const auto& i : state["catalogItems"]) {
      if (i["name"] == name) out.push_back(i);
    }
    return out;
  }
  std::string CatalogId(const std::string& name) {
    const json state = State();
    for (const auto& c : state["catalogs"]) {
      if (c["name"] == name) return c["id"];
    }
    // The empty string lets the caller continue; the test has already been marked as failed.
    ADD_FAILURE() << "no catalog " << name;
    return "";
  }
  // The position in the journal of the first request of the method whose path matches; none:
  // the journal's length.
  std::size_t FirstRequest(const std::vector<json>& journal, const std::string& method,
                           const std::string& path_pattern) {
    // regex_match has to cover the whole path, so "/transfer/.*" does not match a path that merely
    // contains /transfer/ further in.
    const std::regex pattern(path_pattern);
    for (std::size_t i = 0; i < journal.size(); ++i) {
      if (journal[i]["method"] == method && std::regex_match(journal[i]["path"].get<std::string>(), pattern)) return i;
    }
    return journal.size();
  }
  // The file name is relative to the solution folder, so a test puts db.iso there first.
  RunResult CreateWithIso() { return RunConnected({"create", "solution"}, {"--iso", "db.iso"}); }
};

TEST_F(RegistrationTest, CreateRegistersTheAddOnOnceWithItsManifestAndIcon) {
  folder_.Put("icon.png", "PNGDATA");
  // The icon was added after the fixture's folder was signed, so it is signed anew to include it.
  folder_.Sign(pki_.rsa, {pki_.ca.pem});
  RunResult untrusted = RunConnected({"create", "solution"});
  EXPECT_EQ(untrusted.exit_code, 1);
  EXPECT_NE(untrusted.err.find("Vendor certificate is not trusted"), std::string::npos) << untrusted.err;
  // The trust check comes before the types are declared, so a refused create leaves no trace.
  EXPECT_TRUE(TypeIds().empty());

  Trust();
  // Without landing zone an ISO is not uploaded and the record has no origin.
  folder_.Put("db.iso", "ISO");
  RunResult first = CreateWithIso();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The instance type is not among these; tests that seed instances after a create run a bootstrap
  // for it.
  for (const char* nss : {"solutions_add_on", "solutions_add_on_request", "solutions_add_on_task",
                          "solutions_add_on_saga"}) {
    EXPECT_TRUE(TypeIds().contains(std::string("urn:nebrix:type:halvek:") + nss + ":1.0.0")) << nss;
  }
  json record = Record();
  EXPECT_EQ(record["state"], "RESOLVED");
  EXPECT_EQ(record["entityType"], kAddOnType);
  const json& payload = record["entity"];
  EXPECT_EQ(payload["status"], "READY");
  // The seven bytes of PNGDATA in base64: PNG gives UE5H, DAT gives REFU and the single A gives
  // QQ==. The space after the comma is part of the stored value.
  EXPECT_EQ(payload["icon"], "data:image/png;base64, UE5HREFUQQ==");
  EXPECT_EQ(payload["manifest"]["name"], "db");
  EXPECT_EQ(payload["manifest"]["friendlyName"], "Acme DB");
  EXPECT_TRUE(payload["origin"].is_null()) << payload;
  EXPECT_TRUE(State()["catalogItems"].empty());

  const std::size_t before = fake_.Journal().size();
  RunResult second = RunConnected({"create", "solution"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // An unchanged solution is recognized by reading alone, and the record is not written again.
  EXPECT_EQ(Writes(before), std::vector<std::string>());
  EXPECT_EQ(Records(kAddOn).size(), 1u);
}

TEST_F(RegistrationTest, ManifestsThatCannotBeRegisteredWithoutLandingZoneMakeNoRecord) {
  Trust();
  // The message is a part of the expected error text and also labels the case when a check fails.
  struct Case {
    std::string manifest, message;
  };
  // The first manifest has a role element before the type that is refused, so the check has to go
  // past the first element. The second is valid in itself and fails for want of the landing zone,
  // which this test does not switch on.
  for (const Case& c : std::vector<Case>{
           {std::string(kManifest) + "elements:\n  - name: web\n    type: role\n  - name: db\n    type: database\n",
            "Invalid element type database"},
           {kQuelmManifest, "Solutions landing zone is required by solution acme.db-1.0.0"}}) {
    Manifest(c.manifest);
    RunResult r = RunConnected({"create", "solution"});
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(Records(kAddOn).empty()) << c.message;
  }
}

TEST_F(RegistrationTest, TheIsoGoesIntoTheLandingZoneCatalogBeforeTheRecordAndIsUploadedAgainWhenGone) {
  LandingZone();
  Manifest(kQuelmManifest);  // the landing zone is there
  folder_.Put("db.iso", "ISO-IMAGE-BYTES");
  Trust();
  RunResult first = CreateWithIso();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto items = Items(kAddOn);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["type"], "media");
  EXPECT_EQ(items[0]["catalogId"], CatalogId("cat1"));
  json record = Record();
  EXPECT_EQ(record["state"], "RESOLVED");
  EXPECT_EQ(record["entity"]["status"], "READY");
  // The record points to the uploaded item by id, which is how a later run can tell whether the
  // item is still there.
  EXPECT_EQ(record["entity"]["origin"]["catalogItemId"], items[0]["id"]);
  const auto journal = fake_.Journal();
  const std::size_t record_made =
      FirstRequest(journal, "POST", std::string("/cloudapi/1.0.0/entityTypes/") + kAddOnType);
  // Needed for the next line to mean anything: a request that is not found yields the journal's
  // length, and any upload would be "before" that.
  EXPECT_LT(record_made, journal.size());
  EXPECT_LT(FirstRequest(journal, "PUT", "/transfer/.*"), record_made);

  // The item is still there: nothing is written.
  std::size_t before = fake_.Journal().size();
  RunResult again = CreateWithIso();
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Writes(before), std::vector<std::string>());

  // Pellory lost the item: it is uploaded anew and only the origin changes.
  fake_.Control("POST", "/_fake/remove", {{"catalogItems", {items[0]["id"]}}});
  ASSERT_TRUE(Items(kAddOn).empty());
  RunResult repaired = CreateWithIso();
  ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
  auto fresh = Items(kAddOn);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0]["id"], items[0]["id"]);
  json after = Record();
  // The old payload with just the item id replaced. Comparing it whole shows that the repair did
  // not touch status, manifest or icon.
  json expected = record["entity"];
  expected["origin"]["catalogItemId"] = fresh[0]["id"];
  EXPECT_EQ(after["entity"], expected);
  // The same id: the record was updated in place, so whatever refers to it stays valid.
  EXPECT_EQ(after["id"], record["id"]);
}

TEST_F(RegistrationTest, ABrokenRecordIsRefreshedWholeAndResolved) {
  LandingZone();
  Trust();
  // Declares the add-on type, which has to be there before a record of it can be seeded.
  ASSERT_EQ(RunConnected({"bootstrap"}).exit_code, 0);
  // Outdated in several places at once: the name is old, and the origin names a catalog item that
  // does not exist. The status says READY, so the entity state alone marks it as broken.
  json stale = {{"status", "READY"},
                {"origin", {{"url", ""}, {"catalogItemId", "urn:nebrix:catalogitem:gone"}}},
                {"manifest", {{"name", "db"}, {"vendor", "acme"}, {"version", "1.0.0"}, {"friendlyName", "Old"}}},
                {"icon", ""}};
  json seeded = fake_.Control("POST", "/_fake/seed",
                              {{"entities", {{{"name", kAddOn}, {"entityType", kAddOnType},
                                              {"state", "RESOLUTION_ERROR"}, {"entity", stale}}}}});
  ASSERT_TRUE(seeded.contains("entities")) << seeded;

  RunResult r = RunConnected({"create", "solution"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json record = Record();
  EXPECT_EQ(record["state"], "RESOLVED");
  EXPECT_EQ(record["entity"]["status"], "READY");
  // The landing zone is there, but this run was given no ISO, so the dead origin is dropped and
  // not replaced.
  EXPECT_TRUE(record["entity"]["origin"].is_null()) << record;
  EXPECT_EQ(record["entity"]["manifest"]["friendlyName"], "Acme DB");
}

TEST_F(RegistrationTest, AnOrganizationWithoutCatalogsTakesNoIso) {
  // Seeded directly because LandingZone() gives an organization that has a catalog.
  fake_.Control("POST", "/_fake/seed",
                {{"solutionsOrganizations",
                  {{{"entity", {{"id", "urn:nebrix:org:7"}, {"name", "bare"}, {"catalogs", json::array()}}}}}}});
  folder_.Put("db.iso", "ISO");
  Trust();
  RunResult refused = CreateWithIso();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Solutions Organization does not have catalogs"), std::string::npos) << refused.err;
  EXPECT_TRUE(Records(kAddOn).empty());

  // The lack of catalogs matters only for an ISO; without one the same solution registers.
  RunResult plain = RunConnected({"create", "solution"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_TRUE(Record()["entity"]["origin"].is_null());
}

TEST_F(RegistrationTest, ARunKilledDuringTheIsoTransferIsRepairedByTheNextRun) {
  LandingZone();
  folder_.Put("db.iso", "ISO-IMAGE-BYTES");
  Trust();
  // The answer to the upload is held for 60 seconds, which leaves time to kill the run in the
  // middle. With times at 1, the upload of the next run is not held up.
  fake_.Control("POST", "/_fake/fault", {{"method", "PUT"}, {"path", "/transfer/.*"}, {"times", 1},
                                         {"status", 200}, {"delayMs", 60000}});
  // Background takes the complete command line, so the program and the connection arguments are
  // put together here.
  std::vector<std::string> args = {testsupport::Bin("plr-ext"), "create", "solution"};
  for (const auto& a : Connection()) args.push_back(a);
  args.insert(args.end(), {"--iso", "db.iso"});
  {
    testsupport::Background run(args, {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()});
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          const auto journal = fake_.Journal();
          // Found in the journal means an index below its length. Waiting for the PUT ensures that
          // the kill does not come before the catalog item is made.
          return FirstRequest(journal, "PUT", "/transfer/.*") < journal.size();
        }, std::chrono::seconds(60)))
        << run.Err();
    // SIGKILL cannot be caught, so the program gets no chance to clean up after itself.
    run.Stop(SIGKILL, std::chrono::seconds(10));
  }
  ASSERT_EQ(Items(kAddOn).size(), 1u) << State();  // made before its transfer began
  EXPECT_TRUE(Records(kAddOn).empty());

  RunResult next = CreateWithIso();
  ASSERT_EQ(next.exit_code, 0) << next.err;
  auto items = Items(kAddOn);
  // Still a single item: the next run must not leave the unfinished one beside its own.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Record()["entity"]["origin"]["catalogItemId"], items[0]["id"]);
}

TEST_F(RegistrationTest, DeleteRefusesWhileAnInstanceOfThisVersionExists) {
  Trust();
  ASSERT_EQ(RunConnected({"create", "solution"}).exit_code, 0);
  ASSERT_EQ(RunConnected({"bootstrap"}).exit_code, 0);  // the instance type
  // Instances are tied to their solution by this id in prototype, not just by name.
  const std::string id = Record()["id"];
  SeedInstance("acme.db-1.0.0-i1", {{"name", "i1"}, {"status", "READY"}, {"prototype", id}});
  // Its name starts with acme.db-1.0.0- as well, but its prototype is another record. The count of
  // 1 in the message below shows that it is left out.
  SeedInstance("acme.db-1.0.0-beta-x", {{"name", "x"}, {"status", "READY"}, {"prototype", "urn:nebrix:entity:beta"}});

  const std::size_t before = fake_.Journal().size();
  RunResult refused = RunConnected({"delete", "solution"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Solution acme.db-1.0.0 cannot be deleted due to 1 present instance(s)"),
            std::string::npos) << refused.err;
  EXPECT_EQ(Records(kAddOn).size(), 1u);
  // The refusal comes before anything is removed, so the solution stays complete.
  EXPECT_EQ(Writes(before), std::vector<std::string>());
}

TEST_F(RegistrationTest, DeleteRemovesTheRecordTheIsoAndThisVersionsTemplates) {
  Trust();
  // On a Pellory without the record types nothing is found and no type is made.
  RunResult missing = RunConnected({"delete", "solution"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Solution 'acme.db-1.0.0' does not exist"), std::string::npos) << missing.err;
  EXPECT_TRUE(TypeIds().empty());

  LandingZone();
  Manifest(kQuelmManifest);
  folder_.Put("db.iso", "ISO-IMAGE-BYTES");
  ASSERT_EQ(CreateWithIso().exit_code, 0);
  ASSERT_EQ(RunConnected({"bootstrap"}).exit_code, 0);
  const std::string cat1 = CatalogId("cat1");
  json seeded = fake_.Control("POST", "/_fake/seed",
                {{"catalogItems", {{{"name", "acme.db-1.0.0-vm"}, {"catalogId", cat1}, {"type", "template"}},
                                   {{"name", "acme.db-0.9.0-vm"}, {"catalogId", cat1}, {"type", "template"}}}}});
  // The ISO from the create plus the two templates seeded here makes three.
  ASSERT_EQ(seeded["catalogItems"].size(), 3u) << seeded;
  // An instance of another version sharing the prefix does not block.
  SeedInstance("acme.db-1.0.0-beta-x", {{"name", "x"}, {"status", "READY"}, {"prototype", "urn:nebrix:entity:beta"}});

  RunResult deleted = RunConnected({"delete", "solution"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;

  EXPECT_TRUE(Records(kAddOn).empty());
  EXPECT_EQ(Records("acme.db-1.0.0-beta-x").size(), 1u);
  std::set<std::string> left;
  const json state = State();
  for (const auto& i : state["catalogItems"]) left.insert(i["name"].get<std::string>());
  // The ISO acme.db-1.0.0 and the template acme.db-1.0.0-vm are gone; the template of 0.9.0 in the
  // same catalog stays.
  EXPECT_EQ(left, std::set<std::string>{"acme.db-0.9.0-vm"});
}

}  // namespace
}  // namespace yub::addon
