// The real plr-ext's bootstrap and get instances against the pellory-fake program, in the signed
// solution folder acme/db 1.0.0.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/cmd/bootstrap/bootstrap.h"
#include "addon-tool/plr_ext_e2e_fixture.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr char kInstanceType[] = "urn:nebrix:type:halvek:solutions_add_on_instance:1.0.0";

class SolutionCommandsTest : public PlrExtFakeTest {
 protected:
  SolutionCommandsTest() {
    // Pellory knows every additional right; a test hides one with missingRights.
    json rights = json::array();
    // The right's name is the bare key, since the tests compare role rights by name. This seed is
    // itself a POST, so a test that expects Writes(0) to be empty relies on control requests
    // staying out of the journal.
    for (const char* key : cmd::bootstrap::kAdditionalRights) {
      rights.push_back({{"id", std::string("urn:nebrix:right:") + key}, {"name", key}});
    }
    fake_.Control("POST", "/_fake/seed", {{"rights", rights}});
  }

  json State() { return fake_.Control("GET", "/_fake/state"); }
  // The names of the rights of admin's role.
  std::set<std::string> AdminRights() {
    // The loop's range is a reference into this document, so it is kept in a local that lives as
    // long as the loop.
    const json state = State();
    for (const auto& r : state["roles"]) {
      if (r["name"] != "System Administrator") continue;
      std::set<std::string> names;
      for (const auto& right : r["rights"]) names.insert(right["name"].get<std::string>());
      return names;
    }
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // and an empty set goes back to the caller.
    ADD_FAILURE() << "no admin role";
    return {};
  }
  std::set<std::string> TypeIds() {
    std::set<std::string> ids;
    const json state = State();
    for (const auto& t : state["entityTypes"]) ids.insert(t["id"].get<std::string>());
    return ids;
  }
  // Requests that change something, apart from logins and logouts.
  std::vector<std::string> Writes(std::size_t from) {
    std::vector<std::string> out;
    auto journal = fake_.Journal();
    // A caller notes the journal's size before a run and passes it as the start: with 12 entries
    // noted, entries 12 and up are looked at, which are the ones the run added. A start of 0
    // covers the whole journal.
    for (std::size_t i = from; i < journal.size(); ++i) {
      const std::string method = journal[i]["method"];
      const std::string path = journal[i]["path"];
      // The path is matched by substring, so a request with /sessions anywhere in its path is left
      // out, whatever its method.
      if (method == "GET" || path.find("/sessions") != std::string::npos) continue;
      out.push_back(method + " " + path);
    }
    return out;
  }
  void SeedInstance(const std::string& entity_name, const json& payload) {
    json seeded = fake_.Control("POST", "/_fake/seed",
                                {{"entities", {{{"name", entity_name}, {"entityType", kInstanceType},
                                                {"state", "RESOLVED"}, {"entity", payload}}}}});
    // A fatal failure here ends this helper but not the test that called it, which goes on to its
    // own checks.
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

  // Taken after the first run, so that the writes of that run do not count against the second.
  const std::size_t before = fake_.Journal().size();
  RunResult second = RunConnected({"bootstrap"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // stray requests.
  EXPECT_EQ(Writes(before), std::vector<std::string>());
  EXPECT_EQ(AdminRights(), held);
}

TEST_F(SolutionCommandsTest, BootstrapWithAnUnknownRightFailsAfterTheTypesAndGrantsNoneOfThem) {
  // There are 57 keys before this one, so a bootstrap that granted rights one at a time until it
  // met the unknown one would leave those on the role, and the loop below would notice.
  const std::string missing = cmd::bootstrap::kAdditionalRights[57];
  // The constructor has already seeded this right; the setting hides it again for this test.
  fake_.Control("POST", "/_fake/config", {{"missingRights", {missing}}});
  RunResult r = RunConnected({"bootstrap"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("One or more rights cannot be found in this version of Pellory: " + missing),
            std::string::npos) << r.err;
  // The types are declared before the rights are looked up, so they remain although the command
  // failed.
  EXPECT_TRUE(TypeIds().contains(kInstanceType));
  std::set<std::string> held = AdminRights();
  for (const char* key : cmd::bootstrap::kAdditionalRights) EXPECT_FALSE(held.contains(key)) << key;
  // The rights belonging to the types are granted apart from the additional ones, so this one is
  // held even though none of the others is.
  EXPECT_TRUE(held.contains("Solution Add-On EntityInstance: View"));
}

TEST_F(SolutionCommandsTest, BootstrapStopsAtAManifestThatFailsItsSignatureCheck) {
  // The manifest is rewritten after the folder was signed and is not signed again, so its
  // signature no longer fits its contents.
  testsupport::WriteFile(folder_ / "manifest.yaml", std::string(kManifest) + "description: changed\n");
  RunResult r = RunConnected({"bootstrap"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Vendor certificate validation failed for file"), std::string::npos) << r.err;
  EXPECT_TRUE(TypeIds().empty());
  // Counting from 0 takes in the whole journal: the check has to fail before bootstrap changes
  // anything.
  EXPECT_EQ(Writes(0), std::vector<std::string>());
}

TEST_F(SolutionCommandsTest, GetInstancesWithNoneAndWithABadFormat) {
  // Without the instance type nothing is created and nothing is found.
  for (const char* format : {"table", "json", "yaml"}) {
    RunResult r = RunConnected({"get", "instances"}, {"-o", format});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The same plain sentence is expected for json and yaml too, not an empty list in that format.
    EXPECT_EQ(r.out, "No instances found\n") << format;
  }
  EXPECT_TRUE(TypeIds().empty());
  // From here the instance type exists but has no entities, which has to read the same as having
  // no type. The singular "instance" is accepted as well.
  ASSERT_EQ(RunConnected({"bootstrap"}).exit_code, 0);
  RunResult none = RunConnected({"get", "instance"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "No instances found\n");

  const std::size_t before = fake_.Journal().size();
  // Format names are case-sensitive, so JSON in capitals is refused.
  RunResult upper = RunConnected({"get", "instances"}, {"-o", "JSON"});
  EXPECT_EQ(upper.exit_code, 1);
  EXPECT_NE(upper.err.find("Flag output must be on of: table, json, yaml"), std::string::npos) << upper.err;
  // The plain journal size is compared instead of Writes, because a login or a GET would also show
  // that a connection was made.
  EXPECT_EQ(fake_.Journal().size(), before);  // refused before any connection
}

TEST_F(SolutionCommandsTest, GetInstancesListsTheAddOnsInstancesWithoutTheirKeys) {
  // Declares the instance type that the seeded entities below refer to.
  ASSERT_EQ(RunConnected({"bootstrap"}).exit_code, 0);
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
  // The copy keeps solutionName db and vendor acme and differs in its own name alone. What sets it
  // apart as another add-on's is the entity name, acme.other-1.0.0-x1, so a listing that filtered
  // on the payload would wrongly show it.
  json other = i1;
  other["name"] = "x1";
  SeedInstance("acme.other-1.0.0-x1", other);  // another add-on

  RunResult table = RunConnected({"get", "instances"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  auto lines = Lines(table.out);
  // The header, one line that is not checked, and a single row: x1 must not add a fourth line.
  ASSERT_EQ(lines.size(), 3u) << table.out;
  EXPECT_EQ(lines[0], " Name  Ready  Status  Scope             Resources");
  // Two of the three elements are READY, which gives 2/3, and the two resources a and b give the 2
  // in the last column.
  EXPECT_EQ(lines[2], " i1    2/3    Ready   tenant, provider  2");

  RunResult as_json = RunConnected({"get", "instances"}, {"-o", "json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  EXPECT_EQ(as_json.out.find("encryptionKey"), std::string::npos) << as_json.out;
  // Searching for the value as well as the field name catches a key printed under some other
  // field.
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

}  // namespace
}  // namespace yub::addon
