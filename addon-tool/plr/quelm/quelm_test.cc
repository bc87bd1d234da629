/*
 * Drives the Quelm operations through a logged-in client against a Pellory fake, and checks both
 * ends: what a call returns, and what the fake received or changed. The fixture seeds one group;
 * the tests add the machines, query records or agent they need. Requests are read back by method
 * and path, and their exact counts hold because each test gets a fresh fixture. Two tests leave
 * the client's functions aside: one runs the plr-ext-lab program against the same fake, the other
 * decodes machines straight from JSON.
 */
#include "addon-tool/plr/quelm/quelm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "addon-tool/plr/test_client_stand.h"
#include "testing/pellory_agent.h"
#include "testing/pellory_query.h"
#include "testing/pellory_quelms.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::plr::quelm {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testsupport::FakeRequest;

// The UUIDs have the 36 characters to which ids are cut. kGroup and kVm are also written out in
// the JSON texts below, so a change here has to be made there too.
constexpr const char* kGroup = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
constexpr const char* kVm = "1c2d3e4f-5061-7283-94a5-b6c7d8e9f0a1";
constexpr const char* kVdc = "2d3e4f50-6172-8394-a5b6-c7d8e9f0a1b2";
// A URN on purpose of the find test: the tenant header must carry only its last part,
// 11111111-2222-3333-4444-555555555555.
constexpr const char* kOrg = "urn:vcloud:org:11111111-2222-3333-4444-555555555555";

std::string Urn(const char* kind, const char* uuid) { return std::string("urn:vcloud:") + kind + ":" + uuid; }

// Gives each test its own fake, a client logged in to it and one group in status 8. Nothing
// carries over between tests, so a test may delete or rename the group.
class QuelmTest : public ::testing::Test {
 protected:
  QuelmTest() {
    // The group holds one sample of each part that GetByUrnOrUuid reads back: a link, a task, a
    // network section and a child machine with an address. Tests that address kVm by its own path
    // add it with AddVm first.
    quelms_.AddGroup(kGroup, json::parse(R"({
      "id": "urn:vcloud:quelm:0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", "name": "acme-db", "status": 8,
      "deployed": false, "href": "https://p/api/Quelm/quelm-0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0",
      "type": "application/vnd.halvek.nebrix.quelm+json",
      "link": [{"rel": "up", "href": "https://p/api/vdc/1", "type": "t", "name": "vdc", "id": ""}],
      "tasks": {"task": [{"id": "urn:vcloud:task:1", "status": "running", "operation": "Deploying"}]},
      "section": [{"_type": "NetworkConfigSectionType", "info": {"value": "", "msgid": ""},
                   "networkConfig": [{"networkName": "net-a", "configuration": {"fenceMode": "bridged"}}]}],
      "children": {"vm": [{"id": "urn:vcloud:vm:1c2d3e4f-5061-7283-94a5-b6c7d8e9f0a1", "name": "vm1",
        "section": [{"_type": "NetworkConnectionSectionType", "networkConnection": [{"ipAddress": "10.0.0.7"}]}]}]}
    })"));
  }
  // Returns the matching requests since the fixture was built, not since the last call, so
  // repeating an operation in one test raises the count.
  std::vector<FakeRequest> Sent(const std::string& method, const std::string& path) {
    return fake_.pellory.https().Requests(method, path);
  }
  // body tells whether a Content-Type is expected, which is also the case for a DELETE. The tenant
  // header must be absent, because only the finds carry an organization.
  static void ExpectLegacyHeads(const FakeRequest& r, bool body) {
    EXPECT_THAT(r.Header("Accept"), ::testing::StartsWith("application/*+json;version=")) << r.path;
    EXPECT_EQ(r.Header("Content-Type"), body ? "application/*+json" : "") << r.path;
    EXPECT_EQ(r.Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "") << r.path;
  }

  // The order of these members matters: quelms_, query_ and client_ refer to parts of fake_, so it
  // must be built before them and destroyed after them.
  testsupport::PelloryTestClient fake_;
  testsupport::PelloryQuelms quelms_{fake_.pellory};
  testsupport::PelloryQuery query_{fake_.pellory};
  Client& client_ = fake_.client();
};

TEST_F(QuelmTest, GetByUrnOrUuid) {
  const std::string path = std::string("/api/Quelm/quelm-") + kGroup;
  // Both spellings of the id must lead to the same path, which is why two requests are counted
  // there afterwards.
  for (const std::string& id : {Urn("quelm", kGroup), std::string(kGroup)}) {
    auto group = Get(client_, id);
    ASSERT_TRUE(group) << group.error().Plain();
    EXPECT_EQ(group->Ref.Name, "acme-db");
    EXPECT_EQ(group->Status, 8);
    ASSERT_EQ(group->Link.size(), 1u);
    EXPECT_EQ(group->Link[0].Rel, "up");
    ASSERT_EQ(group->Tasks.Task.size(), 1u);
    EXPECT_EQ(group->Tasks.Task[0].Operation, "Deploying");
    // An assertion and not an expectation, since the next line dereferences the section and must
    // not run without one.
    ASSERT_TRUE(group->Section.GetNetworkConfigSection());
    EXPECT_EQ(group->Section.GetNetworkConfigSection()->NetworkConfig[0].Configuration.FenceMode, "bridged");
    EXPECT_EQ(group->Children.Vm.ExtractPrimaryIp(), "10.0.0.7");
    EXPECT_EQ(group->ToReference().Id, Urn("quelm", kGroup));
  }
  auto sent = Sent("GET", path);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) ExpectLegacyHeads(r, false);

  auto missing = Get(client_, "urn:vcloud:quelm:ffffffff-4f50-6172-8394-a5b6c7d8e9f0");
  ASSERT_FALSE(missing);
  // The message names the bare UUID although a URN was asked for, which shows that the id was cut
  // before it went into the path.
  EXPECT_THAT(missing.error().Plain(), HasSubstr("Quelm ffffffff-4f50-6172-8394-a5b6c7d8e9f0 does not exist"));
}

TEST_F(QuelmTest, FindTellsAGoneGroupFromOneThatCannotBeRead) {
  auto found = Find(client_, Urn("quelm", kGroup));
  ASSERT_TRUE(found) << found.error().Plain();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->Ref.Name, "acme-db");

  auto gone = Find(client_, "urn:vcloud:quelm:ffffffff-4f50-6172-8394-a5b6c7d8e9f0");
  // The outer result succeeds and the optional inside it is empty; both have to be checked to tell
  // "gone" from "failed".
  ASSERT_TRUE(gone) << gone.error().Plain();
  EXPECT_FALSE(*gone);

  // The group still exists and only its reading fails. That has to come out as an error, because a
  // caller that got an empty optional would take the group for deleted.
  fake_.pellory.InjectFault("GET", std::string("/api/Quelm/quelm-") + kGroup, 1,
                            testsupport::PelloryFake::ErrorFault(500, "read broken"));
  auto broken = Find(client_, kGroup);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Plain(), HasSubstr("read broken"));
}

TEST_F(QuelmTest, ActionsSendTheirBodiesAndReturnTheTask) {
  const std::string base = std::string("/api/Quelm/quelm-") + kGroup;
  struct Case {
    const char* name;
    // The call is kept as a function so that it runs inside the loop, in table order. Each row
    // therefore meets the state left by the row before: power on leads to status 4, and power off
    // then brings it back to 8.
    std::function<errors::Result<task::Task>()> call;
    std::string path;
    // Compared as text, so it must be compact with its keys in alphabetical order, as nlohmann
    // writes them. Actions without a body send null.
    const char* body;
    int status_after;  // the fake's group status after the call; 0: unchanged
  };
  // Some rows pass this URN and others the bare UUID; the owner of the returned task must be the
  // URN in either case.
  const std::string urn = Urn("quelm", kGroup);
  const Case cases[] = {
      {"power on", [&] { return PowerOn(client_, urn); }, base + "/action/deploy",
       R"({"DeployQuelmParams":{"powerOn":true}})", 4},
      {"power off", [&] { return PowerOff(client_, urn); }, base + "/action/undeploy",
       R"({"UndeployQuelmParams":{"UndeployPowerAction":"powerOff"}})", 8},
      {"snapshot", [&] { return CreateShapshot(client_, urn, true, false); }, base + "/action/createSnapshot",
       R"({"memory":true,"quiesce":false})", 0},
      {"revert", [&] { return RevertToCurrentSnapshot(client_, kGroup); }, base + "/action/revertToCurrentSnapshot",
       "null", 0},
      {"remove snapshots", [&] { return RemoveAllSnapshots(client_, kGroup); },
       base + "/action/removeAllSnapshots", "null", 0},
      {"rename", [&] { return Update(client_, urn, {{"name", "acme-db-old"}}); }, base, R"({"name":"acme-db-old"})",
       0},
  };
  for (const auto& c : cases) {
    auto t = c.call();
    ASSERT_TRUE(t) << c.name << ": " << t.error().Plain();
    EXPECT_THAT(t->Id, ::testing::StartsWith("urn:nebrix:task:")) << c.name;
    EXPECT_EQ(t->Status, "running") << c.name;
    EXPECT_EQ(t->Owner.Id, urn) << c.name;
    // Only the rename goes to the group's own path, and it is a PUT; the actions are POSTs below
    // it. No path occurs twice in the table, so exactly one request is expected for each.
    auto sent = Sent(c.path == base ? "PUT" : "POST", c.path);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].body, c.body) << c.name;
    ExpectLegacyHeads(sent[0], true);
    if (c.status_after) {
      EXPECT_EQ((*quelms_.Group(kGroup))["status"], c.status_after) << c.name;
    }
  }
  EXPECT_EQ((*quelms_.Group(kGroup))["name"], "acme-db-old");

  // Only 202 counts: an action answered 200 fails, and nothing waits for the task.
  quelms_.SetActionStatus("revertToCurrentSnapshot", 200);
  EXPECT_FALSE(RevertToCurrentSnapshot(client_, urn));
  // rfind with position 0 can match only at the start, so this asserts that no request in the
  // whole journal has a path beginning with /api/task/.
  for (const auto& r : fake_.pellory.https().Journal()) EXPECT_EQ(r.path.rfind("/api/task/", 0), std::string::npos);

  auto deleted = Delete(client_, urn);
  ASSERT_TRUE(deleted) << deleted.error().Plain();
  auto sent = Sent("DELETE", base);
  ASSERT_EQ(sent.size(), 1u);
  ExpectLegacyHeads(sent[0], true);
  EXPECT_FALSE(quelms_.Group(kGroup));
  // An action on the deleted group has to fail at once and not hand out a task.
  auto gone = PowerOn(client_, urn);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Plain(), HasSubstr("does not exist"));
}

TEST_F(QuelmTest, FindsByFilterInTheTenantContext) {
  // Records 0 and 1 are named "other" and the remaining 148 "twin", so the first match is number
  // 2. The matches must be too many for one page yet fit in two, as the count of queries below
  // relies on it.
  for (int i = 0; i < 150; ++i) {
    query_.Add("Quelm", {{"id", "urn:vcloud:quelm:" + std::to_string(i)},
                         {"name", i < 2 ? "other" : "twin"},
                         {"href", "https://p/api/Quelm/quelm-" + std::to_string(i)},
                         {"type", "application/vnd.halvek.nebrix.quelm+json"}});
  }
  auto twin = FindQuelmRefByName(client_, "twin", kOrg);
  ASSERT_TRUE(twin) << twin.error().Plain();
  ASSERT_TRUE(twin->has_value());
  EXPECT_EQ((*twin)->Id, "urn:vcloud:quelm:2");
  auto queries = Sent("GET", "/api/query");
  ASSERT_EQ(queries.size(), 2u);  // two pages
  // The second page has to repeat the type, the filter and the tenant header of the first, or it
  // would list something else.
  for (const auto& q : queries) {
    EXPECT_EQ(q.Query("type"), "Quelm");
    EXPECT_EQ(q.Query("filter"), "name==twin");
    EXPECT_EQ(q.Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "11111111-2222-3333-4444-555555555555");
  }

  auto by_id = FindQuelmRefById(client_, "urn:vcloud:quelm:1", kOrg);
  ASSERT_TRUE(by_id);
  ASSERT_TRUE(by_id->has_value());
  // Number 1 is one of the two records named "other", so the name proves that the filter went by
  // id.
  EXPECT_EQ((*by_id)->Name, "other");
  EXPECT_EQ(Sent("GET", "/api/query").back().Query("filter"), "id==urn:vcloud:quelm:1");

  auto none = FindQuelmRefByName(client_, "nobody", kOrg);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The finds above have already left queries behind, so the refusal is shown by an unchanged
  // count rather than by zero. The comma in "a,b" is what gets refused.
  std::size_t before = Sent("GET", "/api/query").size();
  auto refused = FindQuelmRefByName(client_, "a,b", kOrg);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Plain(), HasSubstr("reserved character"));
  EXPECT_EQ(Sent("GET", "/api/query").size(), before);
}

TEST_F(QuelmTest, InstantiateSendsTheParametersAndReadsTheNewGroup) {
  InstantiateQuelmTemplateParams params{
      .Name = "acme-db-2",
      .PowerOn = true,
      .Source = {.Id = "urn:vcloud:vapptemplate:1"},
      .InstantiationParams = {.Section = {json{{"_type", "NetworkConfigSectionType"},
                                               {"networkConfig", json::array({{{"networkName", "net-a"}}})}}}},
      .SourcedItem = std::vector<InstantiateVmTemplate>{
          {.Source = {.Id = "urn:vcloud:vm:t1"}, .VmGeneralParams = InstantiateVmTemplateGeneralParams{.Name = "vm1"}}},
  };
  auto group = InstantiateQuelmTemplate(client_, Urn("vdc", kVdc), params);
  ASSERT_TRUE(group) << group.error().Plain();
  EXPECT_EQ(group->Ref.Name, "acme-db-2");
  // The running task arrives inside the group, since instantiation returns the group and not a
  // task.
  ASSERT_EQ(group->Tasks.Task.size(), 1u);
  EXPECT_EQ(group->Tasks.Task[0].Status, "running");
  ASSERT_TRUE(group->Section.GetNetworkConfigSection());
  EXPECT_EQ(group->Section.GetNetworkConfigSection()->NetworkConfig[0].NetworkName, "net-a");

  auto kept = quelms_.Instantiations();
  ASSERT_EQ(kept.size(), 1u);
  // Compares what the fake received with the same type description that wrote the request. A key
  // misnamed in that description would pass here, so the next check uses literal JSON.
  EXPECT_EQ(kept[0], *utils::EncodeJsonValue(utils::TypeOf<InstantiateQuelmTemplateParams>(), &params));
  // The exact match also shows that fields left unset in the machine's parameters are not written.
  EXPECT_EQ(kept[0]["sourcedItem"][0], json::parse(R"({"source":{"id":"urn:vcloud:vm:t1"},"vmGeneralParams":{"name":"vm1"}})"));
  auto sent = Sent("POST", std::string("/api/vdc/") + kVdc + "/action/instantiateQuelmTemplate");
  ASSERT_EQ(sent.size(), 1u);
  ExpectLegacyHeads(sent[0], true);
}

TEST_F(QuelmTest, MachineHardwareSectionGoesBackWhole) {
  // The section mixes an empty text, false, numbers of both kinds, nested arrays and a key named
  // "undeclared". A round trip through a typed record could lose or change some of these, a plain
  // object must not.
  json hardware = json::parse(R"({"_type": "VirtualHardwareSectionType", "transport": "", "required": false,
    "info": {"value": "Virtual hardware", "otherAttributes": {}}, "undeclared": {"kept": [1, 2.5, "x"]},
    "item": [{"resourceType": {"value": "3"}, "virtualQuantity": {"value": 2}}],
    "any": [{"_type": "ExtraConfigType", "key": "guestinfo.addon", "value": "old", "required": false},
            {"_type": "ExtraConfigType", "key": "other", "value": "same", "required": true}]})");
  quelms_.AddVm(kVm, json::parse(R"({"id": "urn:vcloud:vm:1c2d3e4f-5061-7283-94a5-b6c7d8e9f0a1", "name": "vm1"})"),
                hardware);
  auto section = GetVmHardwareSection(client_, Urn("vm", kVm));
  ASSERT_TRUE(section) << section.error().Plain();
  (*section)["any"][0]["value"] = "new";
  auto t = UpdateVmHardwareSection(client_, Urn("vm", kVm), *section);
  ASSERT_TRUE(t) << t.error().Plain();
  // Built from the original document and not from the copy that was read, so a key lost while
  // reading would show up as a difference.
  json want = hardware;
  want["any"][0]["value"] = "new";
  EXPECT_EQ(*quelms_.HardwareSection(kVm), want);
  auto put = Sent("PUT", std::string("/api/Quelm/vm-") + kVm + "/virtualHardwareSection");
  ASSERT_EQ(put.size(), 1u);
  ExpectLegacyHeads(put[0], true);
  // at(0) throws when no read was made, which fails the test instead of reading past an empty
  // list.
  ExpectLegacyHeads(Sent("GET", std::string("/api/Quelm/vm-") + kVm + "/virtualHardwareSection").at(0), false);
}

TEST_F(QuelmTest, MachineAndMedia) {
  // The image sits in the first media setting, the one that IsMediaMountedToVm looks at.
  quelms_.AddVm(kVm, json::parse(R"({"id": "urn:vcloud:vm:1c2d3e4f-5061-7283-94a5-b6c7d8e9f0a1", "name": "vm1",
    "status": 4, "section": [{"_type": "VmSpecSectionType", "mediaSection": {"mediaSettings": [
      {"deviceId": "3002", "mediaImage": {"id": "urn:vcloud:media:1", "name": "addon.iso"}}]}}]})"));
  auto vm = GetVm(client_, kVm);
  ASSERT_TRUE(vm) << vm.error().Plain();
  EXPECT_EQ(vm->Name, "vm1");
  EXPECT_EQ(vm->Status, 4);
  EXPECT_TRUE(IsMediaMountedToVm(*vm));

  const std::string media_uuid = "3e4f5061-7283-94a5-b6c7-d8e9f0a1b2c3";
  // Both ids are URNs here; the machine's is cut for the path and the media's for the address in
  // the body. The media already mounted does not hold the request back.
  auto t = InsertMediaToVm(client_, Urn("vm", kVm), {.Id = Urn("media", media_uuid.c_str()), .Name = "addon.iso"});
  ASSERT_TRUE(t) << t.error().Plain();
  auto sent = Sent("POST", std::string("/api/Quelm/vm-") + kVm + "/media/action/insertMedia");
  ASSERT_EQ(sent.size(), 1u);
  ExpectLegacyHeads(sent[0], true);
  // Parsed before comparing, so the order of keys is free, but the four keys must be present, the
  // empty id among them. The address is absolute and starts with the fake's own base address.
  EXPECT_EQ(json::parse(sent[0].body),
            (json{{"media",
                   {{"id", ""},
                    {"href", fake_.pellory.BaseUrl() + "/api/media/" + media_uuid},
                    {"name", "addon.iso"},
                    {"type", "application/vnd.halvek.nebrix.media+json"}}}}));

  // GetVm has no counterpart to Find: an unknown machine is an error.
  auto missing = GetVm(client_, "ffffffff-5061-7283-94a5-b6c7d8e9f0a1");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Plain(), HasSubstr("does not exist"));
}

// The machines of an instantiated group answer on their own routes, and act as agent machines
// while the agent is active: the public key published beside what the machine publishes, the
// arguments taken with "-1", "-2" while running, then the configured end (or a power-off).
TEST_F(QuelmTest, AnInstantiatedGroupsMachineActsAsTheAgentMachine) {
  testsupport::PelloryAgent agent;
  quelms_.AttachAgent(agent);
  // With no polls to wait for, the first read of the group after power-on already finds
  // guestinfo.ready.
  quelms_.SetMachine({.ready_after_polls = 0, .extra_config = {{"guestinfo.ready", "true"}}});
  // runningPolls 1 grants one read that still shows "-2" before the end with exit code "1" and
  // message ERROR_X. Configure answers with a text that must be empty.
  ASSERT_EQ(agent.Configure({{"exitcode", "1"},
                             {"exitmsg", "ERROR_X"},
                             {"log", json::array({{{"level", "error"}, {"msg", "boom"}}})},
                             {"runningPolls", 1}}),
            "");
  InstantiateQuelmTemplateParams params{
      .Name = "agent",
      .Source = {.Id = "urn:vcloud:vapptemplate:1"},
      .SourcedItem = std::vector<InstantiateVmTemplate>{
          {.Source = {.Id = "urn:vcloud:vm:t1"}, .VmGeneralParams = InstantiateVmTemplateGeneralParams{.Name = "vm1"}}},
  };
  auto group = InstantiateQuelmTemplate(client_, Urn("vdc", kVdc), params);
  ASSERT_TRUE(group) << group.error().Plain();
  // The new group has an id of its own, taken from the answer; kGroup is not involved in this
  // test.
  ASSERT_TRUE(PowerOn(client_, group->Ref.Id));
  auto on = Get(client_, group->Ref.Id);
  ASSERT_TRUE(on);
  auto published = on->Children.Vm.ExtractExtraConfig();
  EXPECT_EQ(published["guestinfo.ready"], "true");
  EXPECT_EQ(published["guestinfo.solution.key.public"], agent.PublicKeyPem());
  // The machine's id is given out on instantiation, so it has to be read from the group before the
  // machine's own path can be used.
  const std::string vm_id = on->Children.Vm.at(0).Id;

  auto vm = GetVm(client_, vm_id);
  ASSERT_TRUE(vm) << vm.error().Plain();
  EXPECT_EQ(vm->Status, 4);
  EXPECT_FALSE(IsMediaMountedToVm(*vm));
  ASSERT_TRUE(InsertMediaToVm(client_, vm_id, {.Id = "urn:vcloud:media:3e4f5061-7283-94a5-b6c7-d8e9f0a1b2c3",
                                               .Name = "db.iso"}));
  // The earlier copy would still show no image, so the machine is fetched again after the
  // insertion.
  vm = GetVm(client_, vm_id);
  ASSERT_TRUE(vm);
  EXPECT_TRUE(IsMediaMountedToVm(*vm));

  auto section = GetVmHardwareSection(client_, vm_id);
  ASSERT_TRUE(section) << section.error().Plain();
  // A reference into section, so the two entries added here are part of the copy that is written
  // now and once more near the end of the test.
  json& any = (*section)["any"];
  any.push_back({{"_type", "ExtraConfigType"}, {"key", "guestinfo.solution.operation.arguments"}, {"value", "00"}});
  // Writing the exit code "-1" beside the arguments is what makes the machine take them up and
  // begin a run.
  any.push_back({{"_type", "ExtraConfigType"}, {"key", "guestinfo.solution.operation.exitcode"}, {"value", "-1"}});
  ASSERT_TRUE(UpdateVmHardwareSection(client_, vm_id, *section));
  // Each call reads the section anew, and reading moves the run forward, so the order of the
  // checks below is part of the test. The check inside is an EXPECT because ASSERT macros return
  // without a value and cannot be used in a function that returns one.
  auto value = [&](const std::string& key) {
    auto read = GetVmHardwareSection(client_, vm_id);
    EXPECT_TRUE(read);
    return testsupport::ExtraConfigValue(read ? (*read)["any"] : json(), key);
  };
  // The same question gets two answers: the first read falls into the running phase and gives
  // "-2", the second finds the configured end and gives "1".
  EXPECT_EQ(value("guestinfo.solution.operation.exitcode"), "-2");
  EXPECT_EQ(value("guestinfo.solution.operation.exitcode"), "1");
  EXPECT_EQ(value("guestinfo.solution.operation.exitmsg"), "ERROR_X");
  EXPECT_FALSE(value("guestinfo.solution.operation.output1").empty());
  // What the machine was given stays beside what it publishes.
  ASSERT_TRUE(Get(client_, group->Ref.Id));
  // The arguments were written by the client and guestinfo.ready comes from the machine; finding
  // both shows that neither replaced the other.
  EXPECT_EQ(value("guestinfo.solution.operation.arguments"), "00");
  EXPECT_EQ(value("guestinfo.ready"), "true");
  const json runs = agent.Runs();
  ASSERT_EQ(runs.size(), 1u);
  // The media inserted earlier must be the one the run saw, which ties the insertion to the later
  // write of the section.
  EXPECT_EQ(runs[0]["media"]["name"], "db.iso");
  EXPECT_NE(runs[0]["error"], "");  // "00" is no cipher text

  // A machine that powers off instead of ending.
  ASSERT_EQ(agent.Configure({{"powerOff", true}}), "");
  // The same copy again, which still holds the exit code "-1" as added above and so begins another
  // run.
  ASSERT_TRUE(UpdateVmHardwareSection(client_, vm_id, *section));
  // This run too is seen as running once; after that the machine is found in status 8 with no exit
  // code to read.
  EXPECT_EQ(value("guestinfo.solution.operation.exitcode"), "-2");
  vm = GetVm(client_, vm_id);
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->Status, 8);
}

// Runs the plr-ext-lab program as its users would, with the fake as its endpoint, and judges it by
// exit code, output and the requests it caused.
TEST_F(QuelmTest, LabProgram) {
  // The seeded group lists this machine only as a child; it is added here so that it can be
  // addressed on its own path.
  quelms_.AddVm(kVm, json::parse(R"({"name": "vm1"})"));
  testsupport::TempDir dir;
  std::string ca = dir / "ca.pem";
  // The program takes the root certificate as a file, whereas the fixture's client gets the text
  // itself.
  testsupport::WriteFile(ca, fake_.pellory.https().ca().cert_pem);
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::Bin("plr-ext-lab"));
    args.insert(args.end(), {"--host", "127.0.0.1", "--port", std::to_string(fake_.pellory.https().port()),
                             "--user", "admin", "--password", "secret-pw", "--ca-file", ca});
    return testsupport::RunProgram(args);
  };
  auto off = run({"quelm-power-off", Urn("quelm", kGroup)});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  // The program prints the returned task as JSON on its standard output, without waiting for it to
  // end.
  EXPECT_EQ(json::parse(off.out)["owner"]["id"], Urn("quelm", kGroup));
  EXPECT_EQ((*quelms_.Group(kGroup))["status"], 8);

  auto inserted = run({"vm-insert-media", kVm, "urn:vcloud:media:3e4f5061-7283-94a5-b6c7-d8e9f0a1b2c3", "addon.iso"});
  ASSERT_EQ(inserted.exit_code, 0) << inserted.err;
  EXPECT_EQ(json::parse(inserted.out)["status"], "running");
  auto sent = Sent("POST", std::string("/api/Quelm/vm-") + kVm + "/media/action/insertMedia");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body)["media"]["name"], "addon.iso");

  auto missing = run({"quelm-power-off", "ffffffff-4f50-6172-8394-a5b6c7d8e9f0"});
  // A failed operation gives exit code 1, with the reason on the error output.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("does not exist"));
}

TEST(IsMediaMountedToVm, OnlyTheFirstSettingCounts) {
  struct Case {
    const char* name;
    const char* sections;
    bool want;
  };
  // The rows follow the function's conditions in order: no section of that type, a null media
  // section, an empty list, a first setting without an image, and at last one with an image.
  const Case cases[] = {
      {"no spec section", R"([{"_type":"VirtualHardwareSectionType"}])", false},
      {"no media section", R"([{"_type":"VmSpecSectionType","mediaSection":null}])", false},
      {"no settings", R"([{"_type":"VmSpecSectionType","mediaSection":{"mediaSettings":[]}}])", false},
      {"image in the second setting only",
       R"([{"_type":"VmSpecSectionType","mediaSection":{"mediaSettings":[{"mediaImage":null},
           {"mediaImage":{"id":"urn:vcloud:media:1"}}]}}])",
       false},
      {"image in the first setting",
       R"([{"_type":"VmSpecSectionType","mediaSection":{"mediaSettings":[{"mediaImage":{"name":"a"}}]}}])", true},
  };
  for (const auto& c : cases) {
    VirtualMachine vm;
    // Decoding has to be asserted by itself: a machine left empty by a failed decode would also
    // give false, and four of the five rows would pass for the wrong reason.
    ASSERT_TRUE(utils::DecodeJsonValue(json{{"section", json::parse(c.sections)}}, utils::TypeOf<VirtualMachine>(), &vm))
        << c.name;
    EXPECT_EQ(IsMediaMountedToVm(vm), c.want) << c.name;
  }
}

}  // namespace
}  // namespace yub::addon::plr::quelm
