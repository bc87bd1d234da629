// The declared schemas as plr-ext-lab prints them, checked with a real JSON Schema draft-07
// validator (Debian's python3-jsonschema): the payloads the tool writes for a new add-on record
// and a new instance conform, and the keywords the fake's own check skips do constrain. And the
// pellory-fake program's organizations and Solutions Organization records, read through the
// tool's client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "addon-tool/instance/instance.h"
#include "addon-tool/solution/addon.h"
#include "testing/json_schema_check.h"
#include "testing/pellory_fake_process.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::instance {
namespace {

using nlohmann::json;
using testsupport::Bin;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::WriteFile;

// Google Test builds a new fixture for every test, so each has its own temporary directory, also
// the working directory of the programs it runs, and no file passes from one test to another.
class LabSchemas : public ::testing::Test {
 protected:
  RunResult Lab(std::vector<std::string> args) {
    args.insert(args.begin(), Bin("plr-ext-lab"));
    return RunProgram(args, {.cwd = tmp_.path()});
  }
  // A failed run is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value; if the output is then not JSON, parse throws and the test ends there.
  json Schema(const std::string& kind) {
    auto r = Lab({"schema", kind});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
  }
  std::string Validate(const json& schema, const json& doc) { return testsupport::Draft7Check(schema, doc); }

  testsupport::TempDir tmp_;
};

TEST_F(LabSchemas, AddOnPayloadOfABareManifest) {
  json schema = Schema("addon");
  // The printed schema must equal the one the library holds in process; otherwise the verdicts
  // below would be about another schema than the tool's own.
  EXPECT_EQ(schema, *solution::EntityTypeSpec().GetLocalSchema());
  WriteFile(tmp_ / "manifest.yaml",
            "name: db\nvendor: acme\nversion: 1.2.0\nfriendlyName: Database\n"
            "inputs:\n  - name: size\n    description: Disk\n");
  auto r = Lab({"payload", "addon", tmp_ / "manifest.yaml"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json payload = json::parse(r.out);
  EXPECT_EQ(payload["status"], "READY");
  EXPECT_TRUE(payload["origin"].is_null());
  EXPECT_EQ(payload["manifest"]["elements"], json::array());
  EXPECT_EQ(Validate(schema, payload), "valid");

  // Starts from the payload just found valid, so the one change made is what the validator objects
  // to. The expected texts are the validator's wording, not the tool's.
  json older = payload;
  older["manifest"].erase("elements");
  EXPECT_EQ(Validate(schema, older), "'elements' is a required property");
  json bad_element = payload;
  // json::array makes a list holding one object; its empty name is what breaks the minimum length.
  bad_element["manifest"]["elements"] = json::array({{{"name", ""}, {"type", "role"}}});
  EXPECT_EQ(Validate(schema, bad_element), "'' is too short");

  auto missing = Lab({"payload", "addon", tmp_ / "none.yaml"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_FALSE(missing.err.empty());
}

TEST_F(LabSchemas, NewInstancePayload) {
  json schema = Schema("instance");
  EXPECT_EQ(schema, *EntityTypeSpec().GetLocalSchema());
  // Fills the nested records too, so that their part of the schema is exercised. One time has a
  // fraction of a second and the other has none; both forms must pass.
  Instance fresh{.Name = "prod",
                 .Status = solution::kStatusInProgress,
                 .Prototype = "urn:nebrix:entity:halvek:solutions_add_on:1",
                 .EncryptionKey = "key",
                 .Scope = Scope{.ProviderScoped = true, .TenantScoped = true, .AllTenants = true},
                 .Runtime = Runtime{.SdkVersion = "HEAD"},
                 .Requests = {{.Status = solution::kStatusInProgress,
                               .Operation = kOperationCreate,
                               .StartedBy = "admin",
                               .StartedOn = "2026-12-16T11:00:00.5Z"}},
                 .Resources = {{.Name = "n", .Ref = "r", .Owner = "net", .CreatedBy = "admin",
                                .CreatedOn = "2026-12-16T11:00:01Z"}}};
  auto payload = utils::EncodeJsonValue(utils::TypeOf<Instance>(), &fresh);
  ASSERT_TRUE(payload);
  EXPECT_EQ(Validate(schema, *payload), "valid");

  // The key stays, with null as its value, so the type rule answers and not the required rule;
  // None is Python's word for null.
  json no_runtime = *payload;
  no_runtime["runtime"] = nullptr;
  EXPECT_EQ(Validate(schema, no_runtime), "None is not of type 'object'");
  json anonymous = *payload;
  anonymous["requests"][0]["startedBy"] = "";
  EXPECT_EQ(Validate(schema, anonymous), "'' is too short");
}

TEST_F(LabSchemas, FakeProgramOrganizations) {
  testsupport::PelloryFakeProcess fake;
  json state = fake.Control(
      "POST", "/_fake/seed",
      {{"orgs", {{{"name", "Alpha"}}, {{"id", "urn:nebrix:org:b"}, {"name", "beta"}}}},
       {"solutionsOrganizations", {{{"version", "2.1.0"}, {"entity", {{"id", "urn:nebrix:org:9"}, {"name", "solutions"}}}}}}});
  // The organization seeded without an id is given urn:nebrix:org:1, while beta keeps the id it
  // came with.
  EXPECT_EQ(state["orgs"], json({{{"id", "urn:nebrix:org:1"}, {"name", "Alpha"}}, {{"id", "urn:nebrix:org:b"}, {"name", "beta"}}}));
  ASSERT_EQ(state["solutionsOrganizations"].size(), 1u);
  EXPECT_EQ(state["solutionsOrganizations"][0]["entityType"], "urn:nebrix:type:halvek:solutions_organization:2.1.0");
  // A refused seed answers with an error text in the reply; this record has a version but no
  // entity.
  EXPECT_EQ(fake.Control("POST", "/_fake/seed", {{"solutionsOrganizations", {{{"version", "1.0.0"}}}}})["error"],
            "a Solutions Organization needs an entity object");

  std::vector<std::string> login = {"--host", "127.0.0.1", "--port", fake.port(), "--user", "admin",
                                    "--password", "pw", "--ca-file", fake.ca()};
  // Output that is not JSON gives a discarded value instead of throwing at the parse.
  auto pages = [&](std::vector<std::string> args) {
    args.insert(args.end(), login.begin(), login.end());
    auto r = Lab(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  };
  // BETA finds beta, so the fake compares names without regard to case.
  EXPECT_EQ(pages({"pages", "/cloudapi/1.0.0/orgs", "--filter", "name==BETA"}),
            json({{"count", 1}, {"ids", {"urn:nebrix:org:b"}}}));
  // No match is a count of 0 with exit code 0, not a failure.
  EXPECT_EQ(pages({"pages", "/cloudapi/1.0.0/orgs", "--filter", "name==gamma"})["count"], 0);
  EXPECT_EQ(pages({"pages", "/cloudapi/1.0.0/entities/types/halvek/solutions_organization"})["count"], 1);
  // Just the type of version 2.1.0 is listed: the refused seed of version 1.0.0 left none behind.
  auto types = pages({"pages", "/cloudapi/1.0.0/entityTypes", "--filter", "nss==solutions_organization"});
  EXPECT_EQ(types["ids"], json({"urn:nebrix:type:halvek:solutions_organization:2.1.0"}));
}

}  // namespace
}  // namespace yub::addon::instance
