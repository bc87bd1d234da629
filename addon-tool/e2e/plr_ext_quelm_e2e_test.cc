// The real plr-ext's create instance of an add-on with a quelm element against the pellory-fake
// program with the landing zone, the OVA made at test time.
#include <csignal>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"
#include "testing/temp_dir.h"
#include "testing/zip_files.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

// Each test writes a signed add-on folder, runs plr-ext as its own process against a fake server,
// and then checks exit code, output, the server's state and its journal of requests. The fixture's
// constructor prepares the folder and the certificate but no landing zone, so a test calls
// Platform before its first create unless that absence is the point. Create, Cancel and Delete
// wait for the program to end, while CreateArgv feeds a background run that a test can cancel or
// signal midway. Instance name and key are shared by these commands, and the key also deciphers
// stored properties in the checks.
constexpr char kKey[] = "K-instance-key";
constexpr char kAdminPassword[] = "adm1n-Pa55-4e2e";
constexpr char kProductProperty[] = "com.halvek.nebrix.api.rest.schema.ovf.ProductSectionProperty";

// The bad-OVA test searches this text for the exact line "        - assignment: auto", indentation
// and newline included, and doubles it. If the line changes here but not there, find returns npos
// and replace throws. The one-minute timeout is what bounds the test of a machine that never gets
// ready.
constexpr const char* kQuelmManifest = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
inputs:
  - name: AdminPassword
    secure: true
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
        - key: admin.password
          value: '{{ property `AdminPassword` }}'
      readyCondition:
        guestinfo.ready: "true"
      timeoutMinutes: 1
)";

json Value(json v) { return {{"value", std::move(v)}}; }

// The template Pellory makes of the OVA: one network, one machine with a processor, memory and a
// disk, and the product properties site and admin.password (a password).
json TemplateContent() {
  // The amounts differ from the manifest on purpose of the checks: 1 processor against 4, memory
  // 1024 against 8192, and an old storage profile link. A create that merely echoed the template
  // would therefore fail. The order of the three items matters too, because the create test reads
  // them back by index.
  json hardware = {
      {"_type", "VirtualHardwareSectionType"},
      {"item",
       {{{"resourceType", Value("3")}, {"virtualQuantity", Value(1)}},
        {{"resourceType", Value("4")}, {"virtualQuantity", Value(1024)}},
        {{"resourceType", Value("17")},
         {"hostResource",
          {{{"value", ""},
            {"otherAttributes", {{"{http://www.halvek.com/nebrix/v1.5}storageProfileHref", "https://old/profile"}}}}}}}}}};
  // Only admin.password carries the password flag. The create test expects that property
  // enciphered in the instance record and site in plain text.
  json product = {{"_type", "ProductSectionType"},
                  {"categoryOrProperty",
                   {{{"_type", kProductProperty}, {"key", "site"}, {"type", "string"}},
                    {{"_type", kProductProperty}, {"key", "admin.password"}, {"type", "string"}, {"password", true}}}}};
  // The sections stand in the order network, hardware, product, and the create test reads the
  // instantiation's sections as 0, 1 and 2 in that same order. The network name has to match the
  // one in the NetworkConfigSectionType below.
  json vm = {{"id", "urn:nebrix:vm:6a7b8c9d-0000-4000-8000-000000000001"},
             {"name", "db-vm"},
             {"section",
              {{{"_type", "NetworkConnectionSectionType"},
                {"primaryNetworkConnectionIndex", 0},
                {"networkConnection", {{{"network", "VM Network"}, {"isConnected", true}}}}},
               hardware,
               product}}};
  return {{"section",
           {{{"_type", "NetworkConfigSectionType"}, {"networkConfig", {{{"networkName", "VM Network"}}}}}}},
          {"children", {{"vm", {vm}}}}};
}

// An OVA of one descriptor that lists this many virtual systems.
std::string Ova(int systems) {
  // The descriptor holds no networks, hardware or properties; those reach the fake separately
  // through TemplateContent. What varies here is the number of virtual systems: 1 is accepted, and
  // 2 brings the "single virtual machine" refusal.
  std::string descriptor = R"(<Envelope xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1"><References/>)";
  for (int i = 0; i < systems; ++i) descriptor += "<VirtualSystem ovf:id=\"vm" + std::to_string(i) + "\"/>";
  descriptor += "</Envelope>";
  testsupport::TempDir tmp;
  testsupport::WriteTar(tmp / "db.ova", {{"db.ovf", descriptor}});
  return testsupport::ReadFile(tmp / "db.ova");
}

class PlrExtQuelmTest : public PlrExtFakeTest {
 protected:
  // The seeded certificate is the same CA certificate that Folder hands to Sign, so the library
  // knows the issuer of the add-on before any command runs.
  PlrExtQuelmTest() {
    Folder(kQuelmManifest, 1);
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}}});
  }
  // Sign comes after both Put calls, and every call repeats all three steps, so a test that swaps
  // the manifest or the OVA gets a signature made over the new content.
  void Folder(const std::string& manifest, int systems) {
    folder_.Put("manifest.yaml", manifest);
    folder_.Put("vm/db.ova", Ova(systems));
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
  }
  // The landing zone, the template the OVA becomes and what the machine publishes.
  void Platform(const json& machine) {
    fake_.Control("POST", "/_fake/config",
                  {{"solutionsOrganization", true}, {"quelm", machine}, {"quelmTemplate", TemplateContent()}});
  }
  // Name and key must equal those in Cancel and Delete, or these would address another instance.
  // The last flag is the manifest's input AdminPassword in lower case.
  std::vector<std::string> Flags() {
    return {"--name", "a1", "--encryption-key", kKey, "--input-adminpassword", kAdminPassword};
  }
  // Builds the whole command line, program path first, because a background run starts the program
  // directly instead of going through RunConnected. It shares Flags with Create, so both make the
  // same instance a1.
  std::vector<std::string> CreateArgv(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {testsupport::Bin("plr-ext"), "create", "instance"};
    for (const auto& a : Connection()) argv.push_back(a);
    for (const auto& a : Flags()) argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  RunResult Create(std::vector<std::string> extra = {}) {
    auto args = Flags();
    args.insert(args.end(), extra.begin(), extra.end());
    return RunConnected({"create", "instance"}, args);
  }
  RunResult Cancel() { return RunConnected({"cancel", "instance"}, {"--name", "a1", "--encryption-key", kKey}); }
  RunResult Delete() { return RunConnected({"delete", "instance"}, {"--name", "a1", "--encryption-key", kKey}); }
  json State() { return fake_.Control("GET", "/_fake/state"); }
  // Returns the first entity of the instance type, or JSON null if there is none, which is how the
  // delete test recognises that the record is gone.
  json Instance() {
    const json state = State();
    for (const auto& e : state["entities"]) {
      if (e.value("entityType", "") == kInstanceType) return e["entity"];
    }
    return json();
  }
  // The plain value of a secure property: "secure@" and the cipher text of its JSON.
  json Deciphered(const json& stored) {
    const std::string text = stored.is_string() ? stored.get<std::string>() : "";
    EXPECT_TRUE(text.starts_with("secure@")) << stored;
    if (!text.starts_with("secure@")) return json();
    // The 7 is the length of "secure@". Parsing runs without exceptions, so text that is not JSON
    // gives a discarded value and a failed comparison, not a throw. The plain text must be a
    // quoted JSON string: a bare true would not equal the "true" the create test expects.
    return json::parse(Decipher(kKey, text.substr(7)), nullptr, false);
  }
};

// With 0 polls the property is published at once; the killed-create test uses -1 for a machine
// that never publishes it.
const json kReady = {{"readyAfterPolls", 0}, {"extraConfig", {{"guestinfo.ready", "true"}}}};

TEST_F(PlrExtQuelmTest, CreateDeploysAndStoresTheMachineProperties) {
  Platform(kReady);
  RunResult r = Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json state = State();
  ASSERT_EQ(state["quelms"].size(), 1u) << state.dump();
  const json& q = state["quelms"][0];
  EXPECT_EQ(q["name"], "acme.db-1.0.0-a1-vm");
  EXPECT_EQ(q["status"], 4);

  std::vector<json> uploads;
  for (const auto& sent : fake_.Journal()) {
    if (sent["method"] == "POST" && sent["path"].get<std::string>().ends_with("/action/upload")) {
      uploads.push_back(json::parse(sent["body"].get<std::string>()));
    }
  }
  ASSERT_EQ(uploads.size(), 1u);
  // The template's name has no instance part, unlike the Quelm's acme.db-1.0.0-a1-vm. It belongs
  // to the add-on version and the element, which fits with delete leaving it in the catalog.
  EXPECT_EQ(uploads[0]["name"], "acme.db-1.0.0-vm");
  EXPECT_EQ(uploads[0]["description"], "Quelm template for element vm in Solution Add-On Acme DB (1.0.0)");
  bool found = false;
  for (const auto& i : state["catalogItems"]) found = found || i["name"] == "acme.db-1.0.0-vm";
  EXPECT_TRUE(found) << state["catalogItems"];

  const json& body = q["instantiateBody"];
  EXPECT_EQ(body["name"], "acme.db-1.0.0-a1-vm");
  // The machine is created switched off, yet its status is expected to be 4, running, at the end,
  // so powering it on has to be a separate, later request.
  EXPECT_EQ(body["powerOn"], false);
  const json& network = body["instantiationParams"]["section"][0]["networkConfig"][0];
  EXPECT_EQ(network["networkName"], "VM Network");
  EXPECT_EQ(network["configuration"]["parentNetwork"]["name"], "net1");
  EXPECT_EQ(network["configuration"]["fenceMode"], "bridged");
  const json& item = body["sourcedItem"][0];
  const std::string href = item["storageProfile"]["href"];
  // The fake's port is known only at run time, so the address is checked as a prefix and the
  // profile's id on its own.
  const std::string prefix = "https://127.0.0.1:" + fake_.port() + "/api/vdcStorageProfile/";
  ASSERT_TRUE(href.starts_with(prefix)) << href;
  EXPECT_EQ(href.substr(prefix.size()), "5a1e0000-0000-4000-8000-0000000000f1");
  const json& sections = item["instantiationParams"]["section"];
  ASSERT_EQ(sections.size(), 3u) << sections;
  EXPECT_EQ(sections[0]["networkConnection"][0]["ipAddressAllocationMode"], "POOL");
  // The manifest's string "4" must arrive as the number 4. Limit and weight are expected at 1000
  // per processor, so 4 gives 4000, and the memory weight at 10 per unit, so 8192 gives 81920.
  const json& cpu = sections[1]["item"][0];
  EXPECT_EQ(cpu["virtualQuantity"]["value"], 4);
  EXPECT_EQ(cpu["limit"]["value"], 4000);
  EXPECT_EQ(cpu["weight"]["value"], 4000);
  EXPECT_EQ(cpu["allocationUnits"]["value"], "hertz * 10^6");
  EXPECT_EQ(cpu["elementName"]["value"], "4 virtual CPU(s)");
  const json& memory = sections[1]["item"][1];
  EXPECT_EQ(memory["virtualQuantity"]["value"], 8192);
  EXPECT_EQ(memory["weight"]["value"], 81920);
  EXPECT_EQ(memory["allocationUnits"]["value"], "byte * 2^20");
  const json& disk = sections[1]["item"][2]["hostResource"][0]["otherAttributes"];
  // The template's old profile link must be replaced by the very link chosen for the machine, so
  // that disk and machine agree.
  EXPECT_EQ(disk["{http://www.halvek.com/nebrix/v1.5}storageProfileHref"], href);
  // Collected by key, so the check does not depend on the order of the properties. The password is
  // in clear here because the manifest's property expression has been resolved by now.
  std::map<std::string, json> ovf;
  for (const auto& p : sections[2]["categoryOrProperty"]) ovf[p["key"]] = p["valueElement"][0]["value"];
  EXPECT_EQ(ovf["site"], "s1");
  EXPECT_EQ(ovf["admin.password"], kAdminPassword);

  const json instance = Instance();
  const json& props = instance["properties"];
  EXPECT_EQ(props["vm.quelm.id"], q["id"]);
  EXPECT_EQ(props["vm.ip"], "10.0.0.5");
  EXPECT_EQ(props["vm.network0.subnet.mask"], "255.255.255.0");
  EXPECT_EQ(props["vm.site"], "s1");
  EXPECT_EQ(Deciphered(props["vm.admin.password"]), kAdminPassword);
  EXPECT_EQ(Deciphered(props["vm.guestinfo.ready"]), "true");
  // Only the instantiation request carries the password in clear.
  json records = state;
  // The Quelm entries hold the recorded instantiateBody, so they are taken out of a copy before
  // the rest of the state is searched.
  records.erase("quelms");
  EXPECT_EQ(records.dump().find(kAdminPassword), std::string::npos);
  ASSERT_EQ(instance["resources"].size(), 1u) << instance["resources"];
  EXPECT_EQ(instance["resources"][0]["ref"], q["id"]);
  EXPECT_EQ(instance["resources"][0]["owner"], "vm");
}

// The Quelm's creation task never ends while held.
class HeldQuelmTaskTest : public PlrExtQuelmTest {
 protected:
  // The base constructor has already written the folder. These tests need the landing zone and a
  // machine that would be ready at once, so that the held task is the one thing the create is
  // stuck on.
  HeldQuelmTaskTest() {
    Platform(kReady);
    Hold("urn:vcloud:quelm:");
  }
  void Hold(const std::string& owners) { Control("/_fake/config", {{"holdTasks", owners}}); }
  // The Quelm shows up in the fake's state while its creation task is still held, which makes it a
  // usable sign that the instantiation request has arrived.
  bool Deploying() { return State()["quelms"].size() == 1; }
  std::vector<json> Requests() {
    std::vector<json> out;
    for (const auto& r : Of(kRequestType)) out.push_back(r["entity"]);
    return out;
  }
  // Once released, delete instance removes the instance, its records and the machine.
  void DeleteLeavesNothing() {
    // The hold is lifted first so that the delete cannot get stuck on a held task.
    Hold("");
    RunResult removed = Delete();
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    for (const char* type : {kInstanceType, kRequestType, kTaskType, kSagaType}) {
      EXPECT_TRUE(Of(type).empty()) << type << ": " << State()["entities"].dump();
    }
    EXPECT_TRUE(State()["quelms"].empty()) << State()["quelms"];
  }
  testsupport::RunOptions InFolder() { return {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()}; }
};

TEST_F(HeldQuelmTaskTest, TheWaitIsNamedAndACancelFromASecondProcessEndsIt) {
  testsupport::Background run(CreateArgv(), InFolder());
  // The wait says what it waits for, bar or no bar.
  EXPECT_TRUE(run.WaitForOutput("Waiting for task 'Quelm ", std::chrono::seconds(100)))
      << run.Out() << run.Err();
  // If the create had already ended, the cancel below would prove nothing, so the test stops here.
  ASSERT_TRUE(run.Running()) << run.Err();

  const auto asked = std::chrono::steady_clock::now();
  RunResult cancel = Cancel();
  EXPECT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  // The task is still held at this point, so a cancel that waited for it to end could not return
  // within the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
  auto code = run.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(code) << run.Err();
  EXPECT_EQ(*code, 1) << run.Err();
  EXPECT_TRUE(Said(run.Err(), "operation cancelled by user")) << run.Err();
  for (const auto& r : Requests()) EXPECT_NE(r["status"], "running") << r;
  EXPECT_EQ(Instance()["status"], "FAILED");
  DeleteLeavesNothing();
}

TEST_F(HeldQuelmTaskTest, SigintDuringTheWaitRecordsTheEndAndDeleteNeedsNoCancel) {
  testsupport::Background run(CreateArgv(), InFolder());
  ASSERT_TRUE(testsupport::Eventually([&] { return Deploying(); }, std::chrono::seconds(60))) << run.Err();
  // The Quelm becomes visible before plr-ext has necessarily read the answer. The pause gives it
  // time to enter the wait on the task, which is where the signal is meant to land.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(run.Stop(SIGINT, std::chrono::seconds(10)), 130) << run.Err();
  // Exactly one request means that the interrupted create closed its own record, with no cancel
  // request beside it. The request record says "error", while the instance's own list of requests
  // says "FAILED".
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0]["status"], "error");
  EXPECT_EQ(Requests()[0]["error"], "interrupted");
  for (const auto& t : Of(kTaskType)) EXPECT_NE(t["entity"]["status"], "running") << t;
  const json instance = Instance();
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_EQ(instance["requests"].back()["status"], "FAILED");
  DeleteLeavesNothing();
}

TEST_F(PlrExtQuelmTest, ABadOvaIsRefusedBeforeAnythingIsDeployed) {
  struct Case {
    std::string manifest;
    int systems;
    std::string message;
    bool uploaded;
  };
  std::string two_networks = kQuelmManifest;
  const std::string one = "        - assignment: auto\n";
  two_networks.replace(two_networks.find(one), one.size(), one + one);
  // The order of the cases matters, because the fake keeps its catalog between them. The first is
  // refused before the upload and must find 0 items; the second is refused only once the template,
  // with its single network, can be compared with the manifest's two, and leaves 1 item. Swapped,
  // the count of 0 would fail.
  const Case cases[] = {
      {kQuelmManifest, 2, "Quelm 'vm' should contain a single virtual machine.", false},
      {two_networks, 1, "Quelm element vm have more networks than OVA", true},
  };
  Platform(kReady);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Folder(c.manifest, c.systems);
    RunResult r = Create();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Said(r.out + r.err, c.message)) << r.out << r.err;
    const json state = State();
    EXPECT_TRUE(state["quelms"].empty());
    EXPECT_EQ(state["catalogItems"].size(), c.uploaded ? 1u : 0u) << state["catalogItems"];
    EXPECT_EQ(state["quelms"].size(), 0u);
  }
}

TEST_F(PlrExtQuelmTest, WithoutTheLandingZoneNothingRuns) {
  // Platform is deliberately not called, so the fake has no landing zone.
  RunResult r = Create();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Said(r.out + r.err, "solutions landing zone is required by solution acme.db-1.0.0")) << r.err;
  EXPECT_TRUE(State()["quelms"].empty());
}

// The machine publishes guestinfo.ready, never "true": after the one minute of the definition the
// create fails, and the debug log names the property without its value.
TEST_F(PlrExtQuelmTest, AMachineThatNeverGetsReadyTimesOutWithoutShowingSecrets) {
  // An unusual value, so that finding it in the output or the log can only mean that the guest's
  // property leaked.
  constexpr char kGuestValue[] = "not-yet-7f3a";
  Platform({{"readyAfterPolls", 0}, {"extraConfig", {{"guestinfo.ready", kGuestValue}}}});
  testsupport::TempDir logs;
  RunResult r = Create({"--debug", "--no-progress", "--log-file", logs / "f.log"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Said(r.out + r.err, "timed out waiting for VM properties to become available")) << r.out << r.err;
  const std::string log = testsupport::ReadFile(logs / "f.log");
  EXPECT_NE(log.find("property 'guestinfo.ready' value expected 'true' but still '******'"), std::string::npos)
      << log;
  // Standard output, error output and the debug log are searched together, since a secret in any
  // of them counts.
  const std::string said = r.out + r.err + log;
  EXPECT_EQ(said.find(kAdminPassword), std::string::npos);
  EXPECT_EQ(said.find(kGuestValue), std::string::npos);
  // The machine stays recorded for its removal.
  EXPECT_EQ(Instance()["resources"].size(), 1u);
}

TEST_F(PlrExtQuelmTest, DeleteStopsAndDeletesTheQuelmAndKeepsTheTemplate) {
  Platform(kReady);
  ASSERT_EQ(Create().exit_code, 0);
  const std::string id = State()["quelms"].at(0)["id"];
  // The last 36 characters of the id are the UUID in text form: 32 hex digits and 4 hyphens.
  const std::string uuid = id.substr(id.size() - 36);

  RunResult r = Delete();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json state = State();
  EXPECT_TRUE(state["quelms"].empty()) << state["quelms"];
  EXPECT_TRUE(Instance().is_null());
  ASSERT_EQ(state["catalogItems"].size(), 1u);
  EXPECT_EQ(state["catalogItems"][0]["name"], "acme.db-1.0.0-vm");
  // Powered off before the deletion.
  std::vector<std::string> calls;
  for (const auto& sent : fake_.Journal()) {
    const std::string path = sent["path"];
    // The journal also holds the create's requests. Keeping only undeploy and DELETE calls on this
    // Quelm leaves two entries, and comparing them as a list checks their order as well as their
    // presence.
    if (path.find(uuid) == std::string::npos || !path.starts_with("/api/Quelm/")) continue;
    if (path.ends_with("/action/undeploy") || sent["method"] == "DELETE") calls.push_back(sent["method"].get<std::string>() + " " + path);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"POST /api/Quelm/quelm-" + uuid + "/action/undeploy",
                                             "DELETE /api/Quelm/quelm-" + uuid}));
}

TEST_F(PlrExtQuelmTest, ALostAnswerToTheInstantiationMakesNoSecondQuelmAndDeleteRemovesIt) {
  Platform(kReady);
  // Pellory makes the Quelm, and its answer never arrives.
  fake_.Control("POST", "/_fake/fault",
                {{"method", "POST"},
                 {"path", "/api/vdc/.*/action/instantiateQuelmTemplate"},
                 {"serve", true},
                 {"dropConnection", true},
                 {"times", 1}});
  RunResult r = Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(State()["quelms"].size(), 1u) << State()["quelms"];
  RunResult removed = Delete();
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_TRUE(State()["quelms"].empty()) << State()["quelms"];
}

TEST_F(PlrExtQuelmTest, DeleteWithoutTheLandingZoneKeepsTheQuelmAndItsRecord) {
  Platform(kReady);
  ASSERT_EQ(Create().exit_code, 0);
  const json org = State()["solutionsOrganizations"].at(0);
  // The landing zone is removed only after a successful create, so the instance has a live Quelm
  // that delete can no longer reach. Status 4 afterwards shows that it was not even powered off.
  fake_.Control("POST", "/_fake/remove", {{"entities", {org["id"]}}});

  RunResult r = Delete();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Said(r.out + r.err, "solutions landing zone is required")) << r.out << r.err;
  const json quelms = State()["quelms"];
  ASSERT_EQ(quelms.size(), 1u);
  EXPECT_EQ(quelms[0]["status"], 4);
  const json instance = Instance();
  ASSERT_EQ(instance["resources"].size(), 1u) << instance;
  EXPECT_EQ(instance["resources"][0]["ref"], quelms[0]["id"]);
}

// Killed while it waits for the machine: after the cancel, the next create removes that Quelm by
// its name and deploys a new one, which the delete removes.
TEST_F(PlrExtQuelmTest, AKilledCreateIsCancelledAndTheNextReplacesItsQuelm) {
  Platform({{"readyAfterPolls", -1}});
  std::string first;
  {
    testsupport::Background run(CreateArgv(), {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()});
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          json quelms = State()["quelms"];
          // The size is tested before the element is read. Status 4 means that the machine is
          // already running, so with readiness set to never the create can only be in its
          // readiness wait when it is killed.
          if (quelms.size() != 1 || quelms[0]["status"] != 4) return false;
          first = quelms[0]["id"];
          return true;
        },
        std::chrono::seconds(60)))
        << run.Err();
    // SIGKILL cannot be caught, so unlike after SIGINT the program records no end, and a cancel
    // has to come before the next create.
    EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
  }
  RunResult cancel = Cancel();
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;

  // Only the machine's behaviour is posted again; the test relies on the landing zone and the
  // template from Platform staying in force.
  fake_.Control("POST", "/_fake/config", {{"quelm", kReady}});
  RunResult again = Create();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  json quelms = State()["quelms"];
  ASSERT_EQ(quelms.size(), 1u) << quelms;
  // The name is the same as before, so only a different id shows that the Quelm was replaced and
  // not reused.
  EXPECT_NE(quelms[0]["id"], first);
  EXPECT_EQ(quelms[0]["name"], "acme.db-1.0.0-a1-vm");
  EXPECT_EQ(quelms[0]["status"], 4);
  EXPECT_EQ(Instance()["properties"]["vm.quelm.id"], quelms[0]["id"]);

  RunResult d = Delete();
  ASSERT_EQ(d.exit_code, 0) << d.out << d.err;
  EXPECT_TRUE(State()["quelms"].empty());
}

}  // namespace
}  // namespace yub::addon
