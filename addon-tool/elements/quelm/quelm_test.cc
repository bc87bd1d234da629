// The quelm element against the Pellory fake on virtual time: deployment from an OVA made at
// test time, the instantiation request, readiness, removal, clean-up and the repeated create
// after a crash.
#include "addon-tool/elements/quelm/quelm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "addon-tool/elements/quelm/quelm_stand.h"
#include "addon-tool/plr/quelm/quelm.h"

namespace yub::addon::elements::quelm {
namespace {

using namespace stand;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One full deployment, checked from the catalog upload through the instantiation request to the
// stored properties and the record. The numbers come from Spec() and the stand's template.
TEST_F(QuelmElementTest, CreateDeploysTheOvaAndStoresWhatTheMachinePublishes) {
  auto ctx = Ctx();
  auto done = Spec().Create(ctx);
  ASSERT_TRUE(done) << done.error().Plain();

  auto items = catalogs_.Items(catalog_);
  ASSERT_EQ(items.size(), 1u);
  // The template's name has vendor, name, version and element but not the instance, because
  // instances share it; the Quelm's name below adds "prod".
  EXPECT_EQ(items[0].name, "acme.db-1.0.0-vm");
  // The flag makes the test fail when no upload was sent at all; the check inside the loop alone
  // would then pass unnoticed.
  bool described = false;
  for (const auto& r : stand_.s.fake.https().Journal()) {
    if (r.method == "POST" && r.path.ends_with("/action/upload")) {
      EXPECT_EQ(json::parse(r.body)["description"], "Quelm template for element vm in Solution Add-On Acme DB (1.0.0)");
      described = true;
    }
  }
  EXPECT_TRUE(described);

  auto sent = quelms_.Instantiations();
  ASSERT_EQ(sent.size(), 1u);
  const json& body = sent[0];
  EXPECT_EQ(body["name"], "acme.db-1.0.0-prod-vm");
  // Instantiation leaves the machine off; powering on is a separate step of Create.
  EXPECT_EQ(body["powerOn"], false);
  const json& net = body["instantiationParams"]["section"][0]["networkConfig"][0];
  EXPECT_EQ(net["networkName"], "VM Network");
  // The whole configuration is compared, so anything left of the template's isolated setting would
  // fail. The parent reference consists of the id, name, address and type of net1.
  EXPECT_EQ(net["configuration"], json::parse(R"({"fenceMode": "bridged", "parentNetwork": {"id":
      "urn:nebrix:network:4e5f6a7b-0000-4000-8000-000000000001", "name": "net1", "href": ")" +
                                              stand_.s.fake.BaseUrl() +
                                              R"(/api/network/4e5f6a7b-0000-4000-8000-000000000001", "type":
      "application/vnd.halvek.nebrix.orgVdcNetwork+json"}})"));
  const json& item = body["sourcedItem"][0];
  EXPECT_EQ(item["vmGeneralParams"]["name"], "db-vm");
  // The policy's urn is turned into an API address: its final uuid follows
  // /api/vdcStorageProfile/.
  EXPECT_THAT(item["storageProfile"]["href"].get<std::string>(),
              ::testing::EndsWith("/api/vdcStorageProfile/5f6a7b8c-0000-4000-8000-000000000001"));
  const json& sections = item["instantiationParams"]["section"];
  // The order is fixed by the template: network connections, hardware, product properties, guest
  // settings. The indexes below rely on it.
  ASSERT_EQ(sections.size(), 4u);
  // The template said DHCP. "auto" becomes POOL here because net1 has an address range.
  EXPECT_EQ(sections[0]["networkConnection"][0]["ipAddressAllocationMode"], "POOL");
  const json& cpu = sections[1]["item"][0];
  // The text "4" was read as a number. Limit and weight are 1000 for each processor, so 4 gives
  // 4000, and the element name is rebuilt with the new count.
  EXPECT_EQ(cpu["virtualQuantity"]["value"], 4);
  EXPECT_EQ(cpu["limit"]["value"], 4000);
  EXPECT_EQ(cpu["weight"]["value"], 4000);
  EXPECT_EQ(cpu["allocationUnits"]["value"], "hertz * 10^6");
  EXPECT_EQ(cpu["elementName"]["value"], "4 virtual CPU(s)");
  const json& memory = sections[1]["item"][1];
  EXPECT_EQ(memory["virtualQuantity"]["value"], 8192);
  // The memory's weight is ten for each megabyte: 8192 gives 81920.
  EXPECT_EQ(memory["weight"]["value"], 81920);
  EXPECT_EQ(memory["allocationUnits"]["value"], "byte * 2^20");
  const json& disk = sections[1]["item"][2];
  // The disk's address on its parent is left out. In its host resource the profile address is
  // replaced and the override flag turned to "true", while the unrelated bus type stays.
  EXPECT_FALSE(disk.contains("addressOnParent"));
  const json& attrs = disk["hostResource"][0]["otherAttributes"];
  EXPECT_THAT(attrs["{http://www.halvek.com/nebrix/v1.5}storageProfileHref"].get<std::string>(),
              ::testing::EndsWith("/api/vdcStorageProfile/5f6a7b8c-0000-4000-8000-000000000001"));
  EXPECT_EQ(attrs["{http://www.halvek.com/nebrix/v1.5}storageProfileOverrideVmDefault"], "true");
  EXPECT_EQ(attrs["{http://www.halvek.com/nebrix/v1.5}busType"], "6");
  const json& props = sections[2]["categoryOrProperty"];
  // Values are matched by key. "untouched" is not in the definition, so it gets no value element
  // instead of an empty one.
  EXPECT_EQ(props[0]["valueElement"][0]["value"], "s1");
  EXPECT_FALSE(props[2].contains("valueElement"));
  // Without guest customization in the definition the template's settings are reused, yet the ids
  // of the template's machine must not be sent for the new one.
  EXPECT_EQ(sections[3]["computerName"], "from-template");
  EXPECT_NE(sections[3].value("virtualMachineId", ""), "vm-in-template");
  EXPECT_NE(sections[3].value("id", json()), "gc-1");

  ASSERT_THAT(quelms_.GroupNames(), ::testing::ElementsAre("acme.db-1.0.0-prod-vm"));
  auto bag = ctx.Properties;
  std::string id = bag->Get("quelm.id")->get<std::string>();
  // The fake knows a Quelm by its bare uuid, the last 36 characters of the id. Status 4 is powered
  // on.
  EXPECT_EQ(quelms_.Group(id.substr(id.size() - 36)).value()["status"], 4);
  EXPECT_EQ(*bag->Get("quelm.name"), "acme.db-1.0.0-prod-vm");
  EXPECT_EQ(*bag->Get("vdc.id"), kVdc);
  EXPECT_EQ(*bag->Get("ip"), "10.0.0.5");
  EXPECT_EQ(*bag->Get("network0.subnet.mask"), "255.255.255.0");
  EXPECT_EQ(*bag->Get("network0.subnet.gateway"), "10.0.0.1");
  // The prefix length is the number 24 in the network's data and becomes text as a property.
  EXPECT_EQ(*bag->Get("network0.subnet.prefixLength"), "24");
  // Reads through the bag give the plain text even of values that are stored secure.
  EXPECT_EQ(*bag->Get("guestinfo.ready"), "true");
  EXPECT_EQ(*bag->Get("admin.password"), kPassword);

  // Plain and secure as stored in the instance.
  auto stored = bag->GetInnerMap();
  // The inner map shows the values as stored, with the element's prefix on the keys. "site" is
  // plain because the template does not mark it as a password, and the numa key because of its
  // prefix.
  EXPECT_EQ(stored["vm.site"], "s1");
  EXPECT_EQ(stored["vm.numa.nodeAffinity"], "0");
  // admin.password is secure through the template's password mark. The guestinfo keys are secure
  // because they have none of the plain prefixes, even where the value is just "true".
  for (const char* key : {"vm.admin.password", "vm.guestinfo.ready", "vm.guestinfo.token"}) {
    EXPECT_THAT(stored[key].get<std::string>(), ::testing::StartsWith("secure@")) << key;
  }
  auto records = ctx.GetResources();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->Ref, id);
  EXPECT_FALSE(records[0]->External);
  // The first try found the machine not ready yet; the reason shows no value.
  EXPECT_THAT(log_->All(), HasSubstr("Waiting for Quelm to boot"));
}

// Each case breaks one precondition and expects the exact error, no Quelm and no record.
TEST_F(QuelmElementTest, CreateRefusesBeforeItDeploys) {
  struct Case {
    const char* name;
    int systems;
    const char* spec;
    bool landing_zone;
    const char* error;
  };
  // The stand's template has one network, so a definition with two is already too many. The empty
  // definition is enough for the other cases, which fail on the OVA or on the organization.
  const Case cases[] = {
      {"two machines", 2, R"({})", true, "Quelm 'vm' should contain a single virtual machine."},
      {"no machine", 0, R"({})", true, "Quelm 'vm' should contain a single virtual machine."},
      {"more networks", 1, R"({"networks": [{}, {}]})", true, "Quelm element vm have more networks than OVA"},
      {"no landing zone", 1, R"({})", false, "solutions landing zone is required"},
  };
  for (const auto& c : cases) {
    // Replaces the OVA of the previous case, so each case loads a descriptor with its own number
    // of machines.
    testsupport::WriteTar(dir_ / "vm/dist/db.ova", {{"db.ovf", Descriptor(c.systems)}, {"disk1.vmdk", "d"}});
    stand_.s.fake.https().ClearJournal();
    auto ctx = Ctx();
    if (!c.landing_zone) ctx.Organization = nullptr;
    auto spec = SpecQuelm::FromResolved(json::parse(c.spec));
    ASSERT_TRUE(spec);
    auto done = spec->Create(ctx);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().Plain(), c.error) << c.name;
    EXPECT_THAT(quelms_.GroupNames(), IsEmpty()) << c.name;
    EXPECT_TRUE(ctx.GetResources().empty()) << c.name;
    // A wrong machine count and a missing organization must be noticed before the first request.
    // The case with too many networks is left out of this check, as it compares with the networks
    // of the uploaded template.
    if (c.systems != 1 || !c.landing_zone) {
      EXPECT_TRUE(stand_.s.fake.https().Journal().empty()) << c.name;
    }
  }
}

// The wait fails on the value and not on a missing key, because that is the path where a log line
// could reveal what the machine published.
TEST_F(QuelmElementTest, AMachineThatNeverGetsReadyTimesOutWithoutShowingSecrets) {
  // The machine publishes at once, but guestinfo.ready holds another value than the expected
  // "true", so the condition stays unmet until the timeout.
  quelms_.SetMachine({.ready_after_polls = 0, .extra_config = {{"guestinfo.ready", kGuestValue}}});
  auto ctx = Ctx();
  auto before = stand_.s.clock.Elapsed();
  auto done = Spec().Create(ctx);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Plain(), "timed out waiting for VM properties to become available");
  auto waited = stand_.s.clock.Elapsed() - before;
  // The limit is the definition's one minute. The upper bound leaves room for the last poll and
  // the steps before the wait, and would catch a fallback to the default of five minutes.
  EXPECT_GE(waited, std::chrono::seconds(60));
  EXPECT_LT(waited, std::chrono::seconds(120));
  // The Quelm is recorded for a later removal.
  EXPECT_EQ(ctx.GetResources().size(), 1u);
  std::string log = log_->All();
  // The expected value comes from the definition and is shown; the value the machine published is
  // masked.
  EXPECT_THAT(log, HasSubstr("property 'guestinfo.ready' value expected 'true' but still '******'"));
  EXPECT_THAT(log, Not(HasSubstr(kGuestValue)));
  EXPECT_THAT(log, Not(HasSubstr(kPassword)));
}

// Calls the readiness wait directly on Quelms made without the element's Create, so that power
// state and published values can be chosen freely.
TEST_F(QuelmElementTest, ReadinessConditionsAndPowerStates) {
  struct Case {
    const char* name;
    int ready_after;
    json extra;
    std::map<std::string, std::string> condition;
    bool powered_on;
    const char* error;  // empty: ready
  };
  // A machine with -1 does not get ready, yet with no condition to meet the wait succeeds. An
  // empty expected value accepts a non-empty text such as "x" but not an empty one. Status 8 is
  // powered off, which fails with its own error and not with the timeout.
  const Case cases[] = {
      {"no condition", -1, json::object(), {}, true, ""},
      {"set to any value", 0, {{"guestinfo.ip", "x"}}, {{"guestinfo.ip", ""}}, true, ""},
      {"empty value is not set", 0, {{"guestinfo.ip", ""}}, {{"guestinfo.ip", ""}}, true,
       "timed out waiting for VM properties to become available"},
      {"powered off", 0, json::object(), {}, false, "Quelm is not powered on: status 8"},
  };
  for (const auto& c : cases) {
    quelms_.SetMachine({.ready_after_polls = c.ready_after, .extra_config = c.extra});
    auto ctx = Ctx();
    SpecQuelm spec = Spec();
    spec.ReadyCondition = c.condition;
    auto res = spec.resolveOrgResources(ctx);
    ASSERT_TRUE(res);
    // The count taken before shows that this case's request added exactly one instantiation;
    // earlier cases leave theirs in the fake.
    auto q = quelms_.Instantiations().size();
    plr::quelm::InstantiateQuelmTemplateParams params{.Name = c.name};
    // One machine is included so that the wait has something to read its properties from.
    params.SourcedItem = std::vector<plr::quelm::InstantiateVmTemplate>{
        {.VmGeneralParams = plr::quelm::InstantiateVmTemplateGeneralParams{.Name = "m"}}};
    auto made = plr::quelm::InstantiateQuelmTemplate(*ctx.Client, kVdc, params);
    ASSERT_TRUE(made) << made.error().Plain();
    ASSERT_EQ(quelms_.Instantiations().size(), q + 1);
    if (c.powered_on) {
      ASSERT_TRUE(spec.powerOnQuelm(ctx, made->Ref.Id));
    }
    auto done = spec.waitForVmProperties(ctx, made->Ref.Id, *res);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().Plain();
      // The subnet data of the first network is stored as well, even when the definition has no
      // condition.
      EXPECT_EQ(*ctx.Properties->Get("network0.subnet.dnsServer2"), "10.0.0.3") << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error().Plain(), c.error) << c.name;
    }
  }
}

// The first part breaks one resource at a time and checks the error text; the second covers what
// is chosen when several would do, and the Quelm's name.
TEST_F(QuelmElementTest, ResolutionOfOrganizationResources) {
  struct Case {
    const char* name;
    std::function<void(org::Organization&, std::vector<std::string>&, SpecQuelm&)> change;
    const char* error;
  };
  // A resource must carry the whole list of wanted capabilities: a data centre with "db" does not
  // serve "db, gpu". The last case asks for no capabilities and still fails, with a different
  // message, because the data centre has no network at all.
  const Case cases[] = {
      {"no data centres", [](auto& o, auto&, auto&) { o.DataCenters.clear(); },
       "organization solutions-org does not have Data Centers"},
      {"no data centre with the capabilities", [](auto&, auto& caps, auto&) { caps = {"db", "gpu"}; },
       "organization solutions-org does not have a VDC with the following capabilitis: db, gpu"},
      {"no catalog", [](auto& o, auto&, auto&) { o.Catalogs[0].Capabilities = {}; },
       "organization solutions-org does not have a Catalog with the following capabilitis: db"},
      {"no storage policy", [](auto&, auto&, auto& s) { s.Storage->Capabilities = {"slow"}; },
       "vdc vdc1 does not have a Storage Policy with the following capabilitis: slow"},
      {"no network with capabilities", [](auto&, auto&, auto& s) { s.Networks[0].Capabilities = {"x", "y"}; },
       "vdc vdc1 does not have a Network with the following capabilitis: x, y"},
      {"no network", [](auto& o, auto&, auto&) { o.DataCenters[0].Networks.clear(); },
       "vdc vdc1 does not have a configured Network"},
  };
  for (const auto& c : cases) {
    // Organization, capabilities and definition are made anew for each case, so one change does
    // not reach the next. The context keeps just a pointer to the organization, which therefore
    // has to live until the end of the loop body.
    org::Organization o = org_;
    std::vector<std::string> caps = {"db"};
    SpecQuelm spec = Spec();
    c.change(o, caps, spec);
    // The fixture's manifest is const and shared, so the changed capabilities go into a copy.
    auto m = std::make_shared<solution::Manifest>(*manifest_);
    m->Capabilities = caps;
    auto ctx = Ctx();
    ctx.Organization = &o;
    ctx.Manifest = m;
    auto res = spec.resolveOrgResources(ctx);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Plain(), c.error) << c.name;
  }

  // Capabilities pick the network; two networks of the definition may share one; no storage policy
  // is fine.
  auto ctx = Ctx();
  SpecQuelm spec = Spec();
  // The first network asks for "backup" and gets net2. The other two ask for nothing and both get
  // net1, the first in the data centre; results keep the definition's order.
  spec.Networks = {{.Capabilities = {"backup"}}, {}, {}};
  spec.Storage.reset();
  // With the policies gone as well as the request for one, the result has no policy. The context
  // made above sees this change, since it points at org_.
  org_.DataCenters[0].StoragePolicies.clear();
  auto res = spec.resolveOrgResources(ctx);
  ASSERT_TRUE(res) << res.error().Plain();
  ASSERT_EQ(res->networks.size(), 3u);
  EXPECT_EQ(res->networks[0].Name, "net2");
  EXPECT_EQ(res->networks[1].Name, "net1");
  EXPECT_EQ(res->networks[2].Name, "net1");
  EXPECT_FALSE(res->storagePolicy);
  // The definition has no name here, so the element's name "vm" closes the Quelm's name; once a
  // name is set, it takes that place.
  EXPECT_EQ(spec.getQuelmName(ctx), "acme.db-1.0.0-prod-vm");
  spec.Name = "main";
  EXPECT_EQ(spec.getQuelmName(ctx), "acme.db-1.0.0-prod-main");

  // The agent add-on names its Quelm by the definition's name alone, only for the solutions
  // service account.
  stand_.s.fake.AddUser("service-account-solutions-system-user@system", "pw");
  auto agent = ctx.Client->WithCredentials("service-account-solutions-system-user", "pw", "system");
  ASSERT_TRUE(agent) << agent.error().Plain();
  auto am = std::make_shared<solution::Manifest>(*manifest_);
  am->Name = "solutions-agent";
  am->Vendor = "halvek";
  auto actx = ctx;
  actx.Manifest = am;
  // The agent's manifest alone is not enough: with the ordinary client the name still has the
  // general form.
  EXPECT_EQ(spec.getQuelmName(actx), "halvek.solutions-agent-1.0.0-prod-main");
  actx.Client = *agent;
  EXPECT_EQ(spec.getQuelmName(actx), "main");
  // The general form does not depend on the account, so it stays available beside the short name.
  EXPECT_EQ(spec.generalQuelmName(actx), "halvek.solutions-agent-1.0.0-prod-main");
  // An agent run names its machine after its target and itself.
  actx.RunId = "0f1e2d3c-4b5a-4000-8000-000000000001";
  // The run adds the instance and the first eight characters of its id: "main", "prod" and
  // "0f1e2d3c".
  EXPECT_EQ(spec.getQuelmName(actx), "main-prod-0f1e2d3c");
}

// Builds the request without sending it, from a template with two networks. The cases look at
// which sections and values appear, since parts that the definition does not touch may have to be
// left out.
TEST_F(QuelmElementTest, InstantiationRequestFollowsTheSpec) {
  // Has to come before the first createQuelmTemplate call, because the template is uploaded once
  // and then reused by the later cases.
  catalogs_.SetNewTemplates({.content = TemplateContent(2)});
  auto ctx = Ctx();
  auto appliance = loadApplianceFromDir(ctx.ArtifactDirectory, ctx.Client->FileEnv());
  ASSERT_TRUE(appliance);
  struct Case {
    const char* name;
    const char* spec;
    std::function<void(const json& body)> check;
  };
  const Case cases[] = {
      {"one of two OVA networks", R"({"networks": [{"assignment": "static"}]})",
       [](const json& b) {
         const json& nets = b["instantiationParams"]["section"][0]["networkConfig"];
         // The request configures both OVA networks: the one the definition covers is bridged, the
         // other keeps its isolated setting.
         ASSERT_EQ(nets.size(), 2u);
         EXPECT_EQ(nets[0]["configuration"]["fenceMode"], "bridged");
         EXPECT_EQ(nets[1]["configuration"]["fenceMode"], "isolated");
         const json& conns = b["sourcedItem"][0]["instantiationParams"]["section"][0]["networkConnection"];
         // The machine's connections are cut down to the networks of the definition, so the second
         // adapter disappears.
         ASSERT_EQ(conns.size(), 1u);
         EXPECT_EQ(conns[0]["network"], "VM Network");
         EXPECT_EQ(conns[0]["ipAddressAllocationMode"], "POOL");
       }},
      {"assignments and primary",
       R"({"networks": [{"assignment": "Auto", "disconnected": true},
                        {"assignment": "auto", "capabilities": ["backup"], "primary": true}]})",
       [](const json& b) {
         const json& s = b["sourcedItem"][0]["instantiationParams"]["section"][0];
         // The template's primary connection was 0; the definition marks its second network, index
         // 1.
         EXPECT_EQ(s["primaryNetworkConnectionIndex"], 1);
         // The disconnected network gets no address, which the mode NONE expresses together with
         // isConnected false.
         EXPECT_EQ(s["networkConnection"][0]["ipAddressAllocationMode"], "NONE");
         EXPECT_EQ(s["networkConnection"][0]["isConnected"], false);
         // "backup" leads to net2, which has no address range, so "auto" falls back to DHCP.
         EXPECT_EQ(s["networkConnection"][1]["ipAddressAllocationMode"], "DHCP");
         EXPECT_EQ(s["networkConnection"][1]["isConnected"], true);
       }},
      {"cores only, no networks, no matching property, own guest settings",
       R"({"hardwareCustomization": {"coresPerSocket": 2}, "ovfProperties": [{"key": "nothing", "value": 1}],
           "guestCustomization": {"computerName": "db1", "adminPasswordAuto": true}})",
       [](const json& b) {
         // Even without networks in the definition the request keeps a section at the Quelm level.
         EXPECT_FALSE(b["instantiationParams"]["section"].empty());
         const json& s = b["sourcedItem"][0]["instantiationParams"]["section"];
         // Hardware and guest settings remain. No networks means no connection section, and a
         // property key unknown to the template means no product section.
         ASSERT_EQ(s.size(), 2u);
         ASSERT_EQ(s[0]["item"].size(), 2u);  // the processor, and the disk for the storage policy
         // The processor count was not given, so the template's 1 stays, while the cores per
         // socket are added as an extra element. The memory item is left out because its size was
         // not given.
         EXPECT_EQ(s[0]["item"][0]["virtualQuantity"]["value"], 1);
         EXPECT_EQ(s[0]["item"][0]["any"], json::parse(R"([{"_type": "CoresPerSocketType", "value": 2}])"));
         // The template's guest section was disabled; settings in the definition turn it on and
         // replace the computer name.
         EXPECT_EQ(s[1]["enabled"], true);
         EXPECT_EQ(s[1]["computerName"], "db1");
         EXPECT_EQ(s[1]["adminPasswordAuto"], true);
       }},
      {"no hardware customization keeps the disk", R"({"ovfProperties": [{"key": "site", "value": 7}]})",
       [](const json& b) {
         const json& item = b["sourcedItem"][0];
         // The definition names no storage, yet a policy is still chosen and set on the machine,
         // without a hardware section.
         EXPECT_TRUE(item.contains("storageProfile"));
         const json& s = item["instantiationParams"]["section"];
         ASSERT_EQ(s.size(), 2u);
         // The number 7 is sent as the text "7".
         EXPECT_EQ(s[0]["categoryOrProperty"][0]["valueElement"][0]["value"], "7");
         EXPECT_EQ(s[1]["computerName"], "from-template");
       }},
  };
  for (const auto& c : cases) {
    auto spec = SpecQuelm::FromResolved(json::parse(c.spec));
    ASSERT_TRUE(spec) << c.name;
    auto res = spec->resolveOrgResources(ctx);
    ASSERT_TRUE(res) << c.name << ": " << res.error().Plain();
    auto tpl = spec->createQuelmTemplate(ctx, **appliance, *res);
    ASSERT_TRUE(tpl) << c.name << ": " << tpl.error().Plain();
    auto params = spec->buildInstantiateParams(ctx, "n", *tpl, *res);
    ASSERT_TRUE(params) << c.name << ": " << params.error().Plain();
    // The checks run on the encoded JSON, so they also cover how the request type is mapped to
    // field names.
    auto body = utils::EncodeJsonValue(utils::TypeOf<plr::quelm::InstantiateQuelmTemplateParams>(), &*params);
    ASSERT_TRUE(body);
    // A failed ASSERT in a check leaves just that lambda. The trace adds the case's name to its
    // message, and the loop goes on.
    SCOPED_TRACE(c.name);
    c.check(*body);
  }
}

// Removal is tried first without and then with the organization, and afterwards again when nothing
// is recorded.
TEST_F(QuelmElementTest, RemoveStopsAndDeletesAndNeedsTheLandingZone) {
  auto ctx = Ctx();
  ASSERT_TRUE(Spec().Create(ctx));
  ASSERT_EQ(ctx.GetResources().size(), 1u);

  // Without the landing zone the Quelm and its record stay.
  auto no_zone = ctx;
  no_zone.Organization = nullptr;
  auto refused = Spec().Remove(no_zone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "solutions landing zone is required");
  EXPECT_EQ(ctx.GetResources().size(), 1u);
  EXPECT_EQ(quelms_.GroupNames().size(), 1u);

  // Forgets the requests of the creation, so the counts below belong to the removal.
  stand_.s.fake.https().ClearJournal();
  auto removed = Spec().Remove(ctx);
  ASSERT_TRUE(removed) << removed.error().Plain();
  // The path prefix leaves out requests to machines, whose paths begin with /api/Quelm/vm-.
  EXPECT_EQ(Sent("POST", "/api/Quelm/quelm-"), 1u);  // the power-off
  EXPECT_EQ(Sent("DELETE", "/api/Quelm/quelm-"), 1u);
  EXPECT_THAT(quelms_.GroupNames(), IsEmpty());
  EXPECT_TRUE(ctx.GetResources().empty());
  // The catalog template survives, because other instances of the same add-on version may use it.
  EXPECT_EQ(catalogs_.Items(catalog_).size(), 1u);

  // Nothing recorded: nothing to do, with or without the landing zone.
  EXPECT_TRUE(Spec().Remove(ctx));
  // The organization is needed once there is a record, so an element without records can be
  // removed even when it is missing.
  EXPECT_TRUE(Spec().Remove(no_zone));
}

// Goes through three states that an interrupted run can leave: an unready Quelm of the same name,
// a record whose Quelm is gone, and a Quelm without a record.
TEST_F(QuelmElementTest, CreateAgainAfterACrashReplacesTheQuelmAndCleanFindsUnrecordedOnes) {
  // The first run ends in the readiness wait, as a killed run would leave it.
  quelms_.SetMachine({.ready_after_polls = -1});
  auto ctx = Ctx();
  ASSERT_FALSE(Spec().Create(ctx));
  // Kept to show below that the second run made a new Quelm instead of adopting the old one.
  auto old_id = ctx.Properties->Get("quelm.id")->get<std::string>();

  quelms_.SetMachine({.ready_after_polls = 0, .extra_config = {{"guestinfo.ready", "true"}}});
  // From here the journal holds just the second run, which must not post anything to the catalog.
  stand_.s.fake.https().ClearJournal();
  auto again = Spec().Create(ctx);
  ASSERT_TRUE(again) << again.error().Plain();
  EXPECT_THAT(log_->All(), HasSubstr("The Quelm 'acme.db-1.0.0-prod-vm' is in irreversible state and will be recreated."));
  // The old Quelm was deleted first; its successor has the same name, so one is left and the id
  // tells them apart.
  EXPECT_EQ(quelms_.GroupNames().size(), 1u);
  EXPECT_NE(ctx.Properties->Get("quelm.id")->get<std::string>(), old_id);
  EXPECT_EQ(catalogs_.Items(catalog_).size(), 1u);  // the template is reused
  EXPECT_EQ(Sent("POST", "/api/catalog/"), 0u);
  // The removed Quelm's record stays until Remove, which drops it as gone.
  EXPECT_EQ(ctx.GetResources().size(), 2u);
  auto removed = Spec().Remove(ctx);
  ASSERT_TRUE(removed) << removed.error().Plain();
  // Lists each record that was left behind by id and name; an empty list adds no failure.
  for (auto* r : ctx.GetResources()) ADD_FAILURE() << r->Ref << " " << r->Name;
  EXPECT_THAT(quelms_.GroupNames(), IsEmpty());

  // Clean also removes a Quelm of the instance's name that was never recorded.
  ASSERT_TRUE(Spec().Create(ctx));
  // Drops the records but leaves the Quelm itself, so Clean can find it just by the computed name.
  ASSERT_TRUE(ctx.RemoveAllResource());
  auto cleaned = Spec().Clean(ctx);
  ASSERT_TRUE(cleaned) << cleaned.error().Plain();
  EXPECT_THAT(quelms_.GroupNames(), IsEmpty());
}

TEST_F(QuelmElementTest, RemovalCancelsRunningTasksAndReportsAQuelmThatStays) {
  // Keeps the instantiation's task running over many reads, so the Quelm fetched below still lists
  // it as running.
  quelms_.SetTaskRunningReads(100);
  plr::quelm::InstantiateQuelmTemplateParams params{.Name = "busy"};
  auto ctx = Ctx();
  auto made = plr::quelm::InstantiateQuelmTemplate(*ctx.Client, kVdc, params);
  ASSERT_TRUE(made);
  // removeQuelm works on this record: the task to cancel is taken from it, which is why it is
  // fetched while the task still runs.
  auto q = plr::quelm::Get(*ctx.Client, made->Ref.Id);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->Tasks.Task.size(), 1u);
  // Tasks no longer stay running from here on, so the waits inside the removal can come to an end.
  quelms_.SetTaskRunningReads(0);
  quelms_.SetActionStatus("delete", 202);  // accepted, but the Quelm stays
  auto failed = removeQuelm(*ctx.Client, *q, kOrg);
  // An accepted delete request is not enough for success; a Quelm that is still there afterwards
  // is reported by name.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Plain(), "failed to delete Quelm busy");
  EXPECT_EQ(Sent("POST", "/api/task/"), 1u);  // the cancel
  // The fake counts cancels by the task's bare uuid, the last 36 characters of its id.
  EXPECT_EQ(stand_.s.fake.tasks().Cancels(q->Tasks.Task[0].Id.substr(q->Tasks.Task[0].Id.size() - 36)), 1);
}

// The small conversions, checked without the fake and mostly at the edges of their ranges.
TEST(QuelmValuesTest, MasksNumbersAndPrefixes) {
  struct Case {
    const char* length;
    const char* mask;
  };
  // A length of 20 fills two octets and the upper four bits of the third: 128 + 64 + 32 + 16 =
  // 240. The lengths 0 and 32 are the ends of the range, where a plain 32-bit shift by 32 would be
  // undefined.
  for (const auto& c : {Case{"24", "255.255.255.0"}, Case{"0", "0.0.0.0"}, Case{"32", "255.255.255.255"},
                        Case{"20", "255.255.240.0"}}) {
    auto m = PrefixMask(c.length);
    ASSERT_TRUE(m) << c.length;
    EXPECT_EQ(*m, c.mask);
  }
  EXPECT_FALSE(PrefixMask("33"));
  EXPECT_FALSE(PrefixMask("-1"));
  EXPECT_EQ(AsInt(json("4")), 4);
  // The fraction is cut off, not rounded: 8192.7 gives 8192.
  EXPECT_EQ(AsInt(json(8192.7)), 8192);
  EXPECT_EQ(AsInt(json("x")), 0);
  // A boolean is read through its printed form "true", which is no decimal number and so gives 0,
  // not 1.
  EXPECT_EQ(AsInt(json(true)), 0);
  // A floating-point value without a fraction loses its ".0", so 7.0 becomes "7".
  EXPECT_EQ(ValueText(json(7.0)), "7");
  EXPECT_EQ(ValueText(json(true)), "true");
  // The plain prefix is the longer "guestinfo.halvektools."; other guestinfo keys stay secure, as
  // the third check shows.
  EXPECT_TRUE(IsPlainExtraConfigKey("guestinfo.halvektools.version"));
  EXPECT_TRUE(IsPlainExtraConfigKey("numa.x"));
  EXPECT_FALSE(IsPlainExtraConfigKey("guestinfo.ready"));
  // Prefixes are compared with their case, so "Numa.x" counts as secure.
  EXPECT_FALSE(IsPlainExtraConfigKey("Numa.x"));
}

}  // namespace
}  // namespace yub::addon::elements::quelm
