// The real plr-ext's create instance of an add-on with a quelm element against the pellory-fake
// program with the landing zone, the OVA made at test time.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/plr_ext_e2e_fixture.h"
#include "testing/temp_dir.h"
#include "testing/zip_files.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr char kInstanceType[] = "urn:nebrix:type:halvek:solutions_add_on_instance:1.0.0";
constexpr char kKey[] = "K-instance-key";

// The test's expected values come from here: vendor, name and version make the prefix
// acme.db-1.0.0, the CPU count is a quoted string, and the ready condition is one the fake has to
// be told to satisfy.
constexpr const char* kQuelmManifest = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
elements:
  - name: vm
    type: quelm
    spec:
      networks:
        - assignment: auto
      hardwareCustomization:
        numberOfCpus: "4"
        memorySize: 8192
      ovfProperties:
        - key: site
          value: s1
      readyCondition:
        guestinfo.ready: "true"
      timeoutMinutes: 1
)";

// The order of the sections and items matters, because the test finds them by index: section 0 is
// the network, section 1 the hardware. Hardware item 0 is where the CPU count is expected and item
// 1 the memory weight.
json TemplateContent() {
  json vm = {{"id", "urn:nebrix:vm:6a7b8c9d-0000-4000-8000-000000000001"},
             {"name", "db-vm"},
             {"section",
              {{{"_type", "NetworkConnectionSectionType"},
                {"primaryNetworkConnectionIndex", 0},
                {"networkConnection", {{{"network", "VM Network"}, {"isConnected", true}}}}},
               {{"_type", "VirtualHardwareSectionType"},
                {"item", {{{"resourceType", {{"value", "3"}}}}, {{"resourceType", {{"value", "4"}}}}}}},
               {{"_type", "ProductSectionType"},
                {"categoryOrProperty",
                 {{{"_type", "com.halvek.nebrix.api.rest.schema.ovf.ProductSectionProperty"}, {"key", "site"}}}}}}}};
  return {{"section",
           {{{"_type", "NetworkConfigSectionType"}, {"networkConfig", {{{"networkName", "VM Network"}}}}}}},
          {"children", {{"vm", {vm}}}}};
}

class QuelmElementTest : public PlrExtFakeTest {
 protected:
  QuelmElementTest() {
    // Both files have to be in the folder before it is signed; a manifest altered after signing
    // fails the signature check.
    folder_.Put("manifest.yaml", kQuelmManifest);
    testsupport::TempDir tmp;
    // WriteTar needs a path while Put takes contents, so the archive goes through a scratch
    // directory and is read back.
    testsupport::WriteTar(tmp / "db.ova",
                          {{"db.ovf", R"(<Envelope><References/><VirtualSystem id="vm"/></Envelope>)"}});
    folder_.Put("vm/db.ova", testsupport::ReadFile(tmp / "db.ova"));
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}}});
  }
  RunResult Create() { return RunConnected({"create", "instance"}, {"--name", "a1", "--encryption-key", kKey}); }
  json State() { return fake_.Control("GET", "/_fake/state"); }
};

TEST_F(QuelmElementTest, CreateDeploysAndStoresTheMachineProperties) {
  // The fake reports guestinfo.ready as "true", the value the manifest's readyCondition asks for,
  // so the wait can end within its one-minute timeout.
  fake_.Control("POST", "/_fake/config",
                {{"solutionsOrganization", true},
                 {"quelm", {{"readyAfterPolls", 0}, {"extraConfig", {{"guestinfo.ready", "true"}}}}},
                 {"quelmTemplate", TemplateContent()}});
  RunResult r = Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json state = State();
  ASSERT_EQ(state["quelms"].size(), 1u) << state.dump();
  const json& q = state["quelms"][0];
  // The name joins vendor, add-on, version, instance and element: acme, db, 1.0.0, a1, vm. The
  // catalog item checked further down has no a1 in its name.
  EXPECT_EQ(q["name"], "acme.db-1.0.0-a1-vm");
  EXPECT_EQ(q["status"], 4);
  const json& body = q["instantiateBody"];
  EXPECT_EQ(body["powerOn"], false);
  EXPECT_EQ(body["instantiationParams"]["section"][0]["networkConfig"][0]["configuration"]["parentNetwork"]["name"],
            "net1");
  const json& sections = body["sourcedItem"][0]["instantiationParams"]["section"];
  EXPECT_EQ(sections[0]["networkConnection"][0]["ipAddressAllocationMode"], "POOL");
  // The manifest's string "4" has to arrive as a JSON number; a string would not compare equal to
  // 4.
  EXPECT_EQ(sections[1]["item"][0]["virtualQuantity"]["value"], 4);
  // The weight is ten times the manifest's memorySize: 8192 * 10 = 81920.
  EXPECT_EQ(sections[1]["item"][1]["weight"]["value"], 81920);
  bool found = false;
  for (const auto& i : state["catalogItems"]) found = found || i["name"] == "acme.db-1.0.0-vm";
  EXPECT_TRUE(found) << state["catalogItems"];
  json props;
  for (const auto& e : state["entities"]) {
    if (e.value("entityType", "") == kInstanceType) props = e["entity"]["properties"];
  }
  EXPECT_EQ(props["vm.site"], "s1");
  EXPECT_EQ(props["vm.network0.subnet.mask"], "255.255.255.0");
  // Just the prefix is compared: the stored value must not be the plain "true" of the ready
  // condition.
  EXPECT_TRUE(props["vm.guestinfo.ready"].get<std::string>().starts_with("secure@"));
  EXPECT_EQ(props["vm.quelm.id"], q["id"]);
}

// No config call is made here, so solutionsOrganization was never switched on by the test.
TEST_F(QuelmElementTest, WithoutTheLandingZoneNothingRuns) {
  RunResult r = Create();
  EXPECT_EQ(r.exit_code, 1);
  // The search text leaves out the first letter, so it matches with either case of it, and it
  // looks in both output streams.
  EXPECT_NE((r.out + r.err).find("olutions landing zone is required by solution acme.db-1.0.0"), std::string::npos)
      << r.err;
  EXPECT_TRUE(State()["quelms"].empty());
}

}  // namespace
}  // namespace yub::addon
