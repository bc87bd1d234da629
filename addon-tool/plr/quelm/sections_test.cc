/*
 * Reads JSON into the section, machine, group and instantiation records and writes it back,
 * checking which keys survive, which record each section object becomes and what the search
 * functions find. Two helpers, Decode and Encode, carry most of the tests: fixture text is parsed,
 * decoded to a record, then examined or encoded again and compared as JSON. The fixtures are
 * constants shared between tests, so a change to one also moves the counts, indexes and values
 * that other tests expect. Failing reads call FromJson directly, because Decode would itself
 * report a test failure.
 */
#include "addon-tool/plr/quelm/sections.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace yub::addon::plr::quelm {
namespace {

using nlohmann::json;

// Reads v into a default-made T through the type description of T. A conversion error is recorded
// as a test failure with its text, and the partly filled value is still returned, so the caller
// carries on after the failure.
template <class T>
T Decode(const json& v) {
  T out;
  // DecodeJsonValue takes the target as a plain pointer next to a type description, so both must
  // name the same T. Keeping the pair in this one template guarantees that.
  auto ok = utils::DecodeJsonValue(v, utils::TypeOf<T>(), &out);
  EXPECT_TRUE(ok) << ok.error().Plain();
  return out;
}

// The reverse of Decode: writes v through the type description of T. An error is recorded as a
// test failure and a JSON null returned, which then also fails a comparison with an expected
// object or array.
template <class T>
json Encode(const T& v) {
  auto out = utils::EncodeJsonValue(utils::TypeOf<T>(), &v);
  EXPECT_TRUE(out) << out.error().Plain();
  // Dereferencing out is allowed only when it holds a value, hence the fallback to a default json,
  // which is null.
  return out ? *out : json();
}

// Written in the records' own form, so that each reads and writes back unchanged.
constexpr const char* kGroupSections = R"([
  {"_type": "NetworkConfigSectionType", "href": "https://p/api/x", "type": "application/x", "required": true,
   "info": {"value": "networks", "msgid": "m1"},
   "networkConfig": [{"networkName": "net-a", "description": "first", "isDeployed": true,
     "configuration": {"backwardCompatibilityMode": false,
       "ipScopes": {"ipScope": [{"isInherited": false, "gateway": "10.0.0.1", "netmask": "255.255.255.0",
         "subnetPrefixLength": 24, "dns1": "10.0.0.2", "dns2": "", "dnsSuffix": "corp", "isEnabled": true,
         "ipRanges": {"ipRange": [{"startAddress": "10.0.0.10", "endAddress": "10.0.0.20"}]},
         "allocatedIpAddresses": null, "subAllocations": {"n": 1}}]},
       "parentNetwork": {"id": "urn:vcloud:network:p", "name": "parent"}, "fenceMode": "bridged",
       "retainNetInfoAcrossDeployments": true, "features": {"dhcp": true}, "syslogServerSettings": {},
       "routerInfo": {"ip": "1"}, "subInterface": false, "distributedInterface": true,
       "serviceInterface": "x", "guestVlanAllowed": true, "connected": true, "dualStackNetwork": true}}]},
  {"_type": "NetworkSectionType", "info": {"value": "", "msgid": ""},
   "network": [{"name": "net-a", "description": {"value": "the network", "msgid": ""}}]},
  {"_type": "StartupSectionType", "info": {"value": "", "msgid": ""},
   "item": [{"id": "vm-1", "order": 1, "startDelay": 5, "waitingForGuest": true, "stopDelay": 2,
             "startAction": "powerOn", "stopAction": "powerOff"}]},
  {"_type": "LeaseSettingsSectionType", "info": {"value": "", "msgid": ""}, "deploymentLeaseInSeconds": 3600,
   "storageLeaseInSeconds": 7200, "deploymentLeaseExpiration": "2024-01-01T00:00:00Z",
   "storageLeaseExpiration": 12},
  {"_type": "CustomizationSectionType", "info": {"value": "custom", "msgid": ""}}
])";

// Machine sections in written form. Keys such as "otherAttributes" appear only where they have
// content, while absent values like "fullVersion" stand as null. The category entry carries no
// property keys, yet the property entry must carry "value" and "msgid" as empty text, since both
// halves share one flat object. The last two objects, an undeclared kind and an empty object, both
// become base records; {} comes back as {} because that base leaves out an empty "_type" and "id".
constexpr const char* kMachineSections = R"([
  {"_type": "VmSpecSectionType", "id": "spec-1", "osType": "ubuntu64Guest", "numCpus": 2,
   "numCoresPerSocket": 1, "halvekToolsVersion": "12", "virtualCpuType": "VM64",
   "mediaSection": {"mediaSettings": [
     {"deviceId": "3002", "mediaType": "ISO", "mediaState": "CONNECTED",
      "mediaImage": {"id": "urn:vcloud:media:1", "name": "addon.iso"}},
     {"deviceId": "3003", "mediaType": "ISO", "mediaState": "DISCONNECTED", "mediaImage": null}]}},
  {"_type": "ProductSectionType", "info": {"value": "product", "otherAttributes": {"a": "b"}}, "required": false,
   "clazz": "c", "instance": "i", "product": {"value": "P"}, "vendor": {"value": "V"}, "version": {"value": 3},
   "fullVersion": null, "productUrl": null, "vendorUrl": null, "appUrl": null,
   "categoryOrProperty": [
     {"_type": "CategoryType", "value": "Settings", "msgid": "s"},
     {"_type": "PropertyType", "value": "", "msgid": "", "label": {"value": "Label"},
      "description": {"value": "d"}, "key": "admin.password", "type": "string", "valueAttrib": "x",
      "userConfigurable": true, "password": true, "valueElement": [{"value": "e"}]}]},
  {"_type": "VirtualHardwareSectionType", "transport": "iso", "info": null, "required": false,
   "system": {"virtualSystemType": "vmx-19"},
   "item": [
     {"resourceType": {"value": "3"}, "virtualQuantity": {"value": 2}, "elementName": {"value": "cpu"},
      "required": false},
     {"resourceType": {"value": 4}, "hostResource": [{"value": "h", "otherAttributes": {"k": "v"}}],
      "any": [{"x": 1}], "description": {"value": "mem"}, "instanceID": {"value": "2"},
      "resourceSubType": {"value": "s"}, "addressOnParent": {"value": "0"},
      "virtualQuantityUnits": {"value": "MB"}, "allocationUnits": {"value": "byte"},
      "weight": {"value": 0}, "limit": {"value": -1}, "reservation": {"value": 0}, "required": true}],
   "any": [{"_type": "ExtraConfigType", "key": "guestinfo.a", "value": "1"}]},
  {"_type": "NetworkConnectionSectionType", "primaryNetworkConnectionIndex": 1, "networkConnection": [
     {"network": "net-a", "needsCustomization": false, "networkConnectionIndex": 0, "ipAddress": "10.0.0.5",
      "isConnected": true, "ipAddressAllocationMode": "POOL", "networkAdapterType": "VMXNET3"},
     {"network": "net-b", "needsCustomization": true, "networkConnectionIndex": 1, "ipAddress": "10.0.1.5",
      "isConnected": true, "ipAddressAllocationMode": "DHCP", "networkAdapterType": "E1000"}]},
  {"_type": "GuestCustomizationSectionType", "required": false, "enabled": true, "changeSid": true,
   "virtualMachineId": "vm-1", "joinDomainEnabled": true, "useOrgSettings": false, "domainName": "corp",
   "domainUserName": "u", "domainUserPassword": "p", "machineObjectOU": "ou", "adminPasswordEnabled": true,
   "adminPasswordAuto": false, "adminPassword": "pw", "adminAutoLogonEnabled": true, "adminAutoLogonCount": 2,
   "resetPasswordRequired": true, "customizationScript": "echo", "computerName": "vm1"},
  {"_type": "OperatingSystemSectionType", "id": 7},
  {}
])";

// A machine with each of its own fields present. Its spec section shows empty texts and a null
// "mediaSection" being written, so those keys have to stay in the fixture for the comparison to
// hold.
constexpr const char* kMachine = R"({
  "id": "urn:vcloud:vm:0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", "href": "https://p/api/Quelm/vm-1",
  "type": "application/vnd.halvek.nebrix.vm+json", "name": "vm1", "description": "", "status": 4,
  "deployed": true, "encrypted": false, "needsCustomization": true, "nestedHypervisorEnabled": false,
  "storageProfile": {"id": "urn:vcloud:sp:1", "name": "gold"}, "vdcComputePolicy": {"id": "urn:cp"},
  "files": {"file": [{"name": "disk1.vmdk", "size": 10,
    "link": [{"id": "", "href": "https://p/transfer/1/disk1.vmdk", "name": "", "type": "", "rel": "upload:default"}]}]},
  "section": [{"_type": "VmSpecSectionType", "osType": "", "numCpus": 1, "numCoresPerSocket": 1,
               "halvekToolsVersion": "", "virtualCpuType": "", "mediaSection": null}]
})";

// The two "section" lists here are read differently. The outer one holds raw JSON objects, so its
// network configuration passes through as it stands, without "info". The one under "sourcedItem"
// is a list of machine sections, read into records: its connection section omits
// "primaryNetworkConnectionIndex", which is zero and so left out on writing, but must show the
// empty "ipAddress".
constexpr const char* kInstantiation = R"({
  "name": "acme-db", "description": "the group", "powerOn": true,
  "source": {"id": "urn:vcloud:vapptemplate:1", "name": "tpl"}, "isSourceDelete": false,
  "instantiationParams": {"section": [{"_type": "NetworkConfigSectionType", "networkConfig": [
     {"networkName": "net-a", "configuration": {"parentNetwork": {"id": "urn:vcloud:network:p"},
      "fenceMode": "bridged"}}]}]},
  "sourcedItem": [{"source": {"id": "urn:vcloud:vm:t1"}, "vmGeneralParams": {"name": "vm1"},
    "storageProfile": {"id": "urn:vcloud:sp:1"}, "computePolicy": {"id": "urn:cp"},
    "instantiationParams": {"section": [{"_type": "NetworkConnectionSectionType",
      "networkConnection": [{"network": "net-a", "needsCustomization": false, "networkConnectionIndex": 0,
        "ipAddress": "", "isConnected": true, "ipAddressAllocationMode": "POOL",
        "networkAdapterType": "VMXNET3"}]}]}}]
})";

// A whole group, nesting files, tasks, group sections and a child machine. The lease section lists
// no lease keys because zero and null ones are left out. The child has no "storageProfile",
// "vdcComputePolicy" or "files", which are left out when absent, but its empty "section" must
// appear as [].
constexpr const char* kGroupRecord = R"({
  "id": "urn:vcloud:quelm:0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", "href": "https://p/api/Quelm/quelm-1",
  "name": "acme-db", "type": "application/vnd.halvek.nebrix.quelm+json",
  "link": [{"id": "", "href": "https://p/api/vdc/1", "name": "vdc", "type": "t", "rel": "up"}],
  "deployed": true, "status": 4,
  "files": {"file": [{"name": "descriptor.ovf", "id": "f1", "size": 0, "link": []}]},
  "tasks": {"task": [{"id": "urn:vcloud:task:1", "href": "https://p/api/task/1", "operation": "Deploying",
    "operationName": "quelmDeploy", "status": "running", "owner": {"id": "urn:vcloud:quelm:1"},
    "error": {"message": ""}, "progress": 10,
    "result": {"resultContent": "", "resultReference": {"href": "", "id": "", "type": "", "name": ""}}}]},
  "section": [{"_type": "LeaseSettingsSectionType", "info": {"value": "", "msgid": ""}}],
  "children": {"vm": [{"id": "urn:vcloud:vm:1", "href": "", "type": "", "name": "vm1", "description": "",
    "status": 4, "deployed": true, "encrypted": false, "needsCustomization": false,
    "nestedHypervisorEnabled": false, "section": []}]}
})";

// Runs each fixture through its record type twice, once as it stands and once with an extra key,
// and expects the same fixture both times. A new field whose key is written when empty will fail
// here until the fixtures that reach its record include that key.
TEST(QuelmRecords, RoundTripUnchanged) {
  struct Case {
    const char* name;
    const char* fixture;
    // Hides the record type behind a JSON-to-JSON function, so that one table can hold cases for
    // different types.
    std::function<json(const json&)> round_trip;
  };
  // The argument is an empty tag whose sole use is to carry a type: std::type_identity<X>{} lets
  // the lambda deduce X without needing X itself to be built. The returned lambda captures
  // nothing, so it may outlive this call.
  auto through = [](auto tag) {
    using T = typename decltype(tag)::type;
    return [](const json& v) { return Encode(Decode<T>(v)); };
  };
  const Case cases[] = {
      {"group sections", kGroupSections, through(std::type_identity<QuelmSectionList>{})},
      {"machine sections", kMachineSections, through(std::type_identity<VirtualMachineSectionList>{})},
      {"machine", kMachine, through(std::type_identity<VirtualMachine>{})},
      {"instantiation", kInstantiation, through(std::type_identity<InstantiateQuelmTemplateParams>{})},
      {"group", kGroupRecord, through(std::type_identity<VirtualApplication>{})},
  };
  for (const auto& c : cases) {
    json fixture = json::parse(c.fixture);
    EXPECT_EQ(c.round_trip(fixture), fixture) << c.name;
    // Keys a record does not declare are dropped at every depth.
    json extra = fixture;
    // A JSON array has no keys, and indexing it with a text would throw, so the list fixtures take
    // the extra key in each of their objects. The {} at the end of the machine sections thereby
    // becomes {"undeclared":1} and must still come back as {}.
    if (extra.is_array()) {
      for (auto& o : extra) o["undeclared"] = 1;
    } else {
      extra["undeclared"] = 1;
    }
    // Compared with the untouched fixture, not with extra: the added key has to be gone while all
    // else remains.
    EXPECT_EQ(c.round_trip(extra), fixture) << c.name;
  }
}

// Follows the group fixture by position: network configuration at 0, network at 1, startup at 2,
// lease settings at 3 and an undeclared kind at 4. Reordering the fixture breaks these indexes.
TEST(QuelmSectionList, ReadsEachKindIntoItsRecord) {
  auto list = Decode<QuelmSectionList>(json::parse(kGroupSections));
  ASSERT_EQ(list.size(), 5u);
  auto config = list.GetNetworkConfigSection();
  ASSERT_TRUE(config);
  // Compares addresses, so an equal copy of the section would not pass.
  EXPECT_EQ(config.get(), list[0].get());
  ASSERT_EQ(config->NetworkConfig.size(), 1u);
  const auto& conf = config->NetworkConfig[0].Configuration;
  EXPECT_EQ(conf.ParentNetwork.Name, "parent");
  // Both optionals are checked before the next line reaches through them; the order inside the
  // condition matters too, as IpScopes must hold a value before its first scope is read.
  ASSERT_TRUE(conf.IpScopes && conf.IpScopes->IpScope[0].IpRanges);
  EXPECT_EQ(conf.IpScopes->IpScope[0].IpRanges->IpRange[0].EndAddress, "10.0.0.20");
  EXPECT_TRUE(std::dynamic_pointer_cast<QuelmSectionNetwork>(list[1]));
  EXPECT_EQ(std::dynamic_pointer_cast<QuelmSectionStartup>(list[2])->Item[0].StartDelay, 5);
  EXPECT_EQ(std::dynamic_pointer_cast<QuelmSectionLeaseSettings>(list[3])->StorageLeaseInSeconds, 7200);
  EXPECT_EQ(list[4]->GetType(), "CustomizationSectionType");
  // typeid of the dereferenced pointer gives the object's exact class. A dynamic cast to
  // QuelmSectionBase would prove nothing, because the declared kinds derive from it and would pass
  // as well.
  EXPECT_EQ(typeid(*list[4]), typeid(QuelmSectionBase));
  // The getter hands out the section itself.
  config->NetworkConfig[0].NetworkName = "renamed";
  // The rename was made through config, yet the list writes it, since both pointers share one
  // section.
  EXPECT_EQ(Encode(list)[0]["networkConfig"][0]["networkName"], "renamed");
}

// Checks the choice of record by exact class, object by object, including objects whose "_type" is
// missing, numeric, empty or in another letter case.
TEST(QuelmSectionList, KindsAreTakenOnlyFromAnExactTextType) {
  struct Case {
    const char* name;
    json objects;
    std::vector<std::string> want;  // the record chosen for each object
  };
  // The text that name() returns depends on the compiler, so the expected names are taken from
  // typeid as well and not spelled out.
  const std::string base = typeid(QuelmSectionBase).name();
  const std::string network = typeid(QuelmSectionNetwork).name();
  const std::string config = typeid(QuelmSectionNetworkConfig).name();
  const Case cases[] = {
      {"typed, unknown, typed",
       json::parse(R"([{"_type":"NetworkSectionType"},{"_type":"Unknown"},{"_type":"NetworkConfigSectionType"}])"),
       {network, base, config}},
      {"other letter case", json::parse(R"([{"_type":"networkSectionType"}])"), {base}},
      {"no type, a number, empty", json::parse(R"([{"info":{"value":"x"}},{"_type":5},{"_type":""}])"),
       {base, base, base}},
      {"empty", json::array(), {}},
  };
  for (const auto& c : cases) {
    auto list = Decode<QuelmSectionList>(c.objects);
    std::vector<std::string> got;
    for (const auto& s : list) got.push_back(typeid(*s).name());
    EXPECT_EQ(got, c.want) << c.name;
  }
  auto three = Decode<QuelmSectionList>(cases[0].objects);
  // The base record keeps the kind's text as read, so an undeclared kind still reports its own
  // name.
  EXPECT_EQ(three[1]->GetType(), "Unknown");
  // The search passes over the network section and the undeclared one before it reaches index 2.
  EXPECT_EQ(three.GetNetworkConfigSection().get(), three[2].get());
  EXPECT_FALSE(Decode<QuelmSectionList>(cases[1].objects).GetNetworkConfigSection());
  EXPECT_FALSE(QuelmSectionList().GetNetworkConfigSection());
  // A section changed to another kind name no longer counts as its old kind.
  three[2] = std::make_shared<QuelmSectionBase>();
  // The replacement is a plain base record with an empty Type, so neither its class nor its kind
  // name matches a network configuration.
  EXPECT_FALSE(three.GetNetworkConfigSection());
}

// Looks up each kind in the machine fixture, then repeats the lookups on an empty list, where
// single getters give null and the product getter gives an empty vector.
TEST(VirtualMachineSectionList, GettersAndEmptyLists) {
  auto list = Decode<VirtualMachineSectionList>(json::parse(kMachineSections));
  ASSERT_EQ(list.size(), 7u);
  ASSERT_TRUE(list.GetSpec());
  EXPECT_EQ(list.GetSpec()->NumCpus, 2);
  ASSERT_TRUE(list.GetVirtualHardwareSection());
  EXPECT_EQ(list.GetVirtualHardwareSection()->Any[0].Key, "guestinfo.a");
  ASSERT_TRUE(list.GetNetworkConnectionSection());
  EXPECT_EQ(list.GetNetworkConnectionSection()->NetworkConnection[1].IpAddressAllocationMode, "DHCP");
  ASSERT_TRUE(list.GetGuestCustomizationSection());
  EXPECT_EQ(list.GetGuestCustomizationSection()->AdminAutoLogonCount, 2);
  auto products = list.GetProductSections();
  ASSERT_EQ(products.size(), 1u);
  const auto& entries = products[0]->CategoryOrProperty;
  // Stops the test here if the count is off, because the next lines index both entries.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Category.Value, "Settings");
  // Both halves of an entry are read from the same flat object: the category's "value" lands in
  // Category and the property's "key" in Property, with "_type" telling which half is meant.
  EXPECT_EQ(entries[1].Property.Key, "admin.password");
  EXPECT_EQ(typeid(*list[5]), typeid(VirtualMachineSectionBase));
  EXPECT_EQ(list[5]->GetType(), "OperatingSystemSectionType");
  // An object without "_type" is kept as a section with an empty kind, not dropped, which is why
  // the list counts seven.
  EXPECT_EQ(list[6]->GetType(), "");

  auto empty = Decode<VirtualMachineSectionList>(json::array());
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.GetSpec());
  EXPECT_FALSE(empty.GetVirtualHardwareSection());
  EXPECT_FALSE(empty.GetNetworkConnectionSection());
  EXPECT_FALSE(empty.GetGuestCustomizationSection());
  EXPECT_TRUE(empty.GetProductSections().empty());
}

// Pins which keys appear when a record is empty or nearly so. Changing a field's omitempty mark,
// or turning a value into an optional, shows up here.
TEST(QuelmRecords, WrittenFormOfEmptyParts) {
  VirtualMachineSectionSpec spec;
  spec.Type = kVmSpecSectionType;
  // The zero counts and the null media section are written, while the unset "id" is left out.
  EXPECT_EQ(Encode(spec), json::parse(R"({"_type":"VmSpecSectionType","osType":"","numCpus":0,
      "numCoresPerSocket":0,"halvekToolsVersion":"","virtualCpuType":"","mediaSection":null})"));
  // Empty "description" and false "isDeployed" vanish, but the configuration is held by value and
  // stays, reduced to its equally by-value "parentNetwork".
  EXPECT_EQ(Encode(QuelmSectionNetworkConfigNetwork{.NetworkName = "n"}),
            json::parse(R"({"networkName":"n","configuration":{"parentNetwork":{}}})"));
  // Unlike the machine sections' base, the group base writes "_type" and "info" even when they are
  // empty.
  EXPECT_EQ(Encode(QuelmSectionBase{}), json::parse(R"({"_type":"","info":{"value":"","msgid":""}})"));
  // An absent "sourcedItem" is written as null, whereas the empty "description" is left out and
  // the empty section list stays as [].
  EXPECT_EQ(Encode(InstantiateQuelmTemplateParams{.Name = "g"}),
            json::parse(R"({"name":"g","powerOn":false,"source":{},"isSourceDelete":false,
                            "instantiationParams":{"section":[]},"sourcedItem":null})"));
  // Head adds no level of its own: its "_type" sits directly in the section object. The empty
  // network list is left out.
  EXPECT_EQ(Encode(InstantiateQuelmSectionNetworkConfig{.Head = {.Type = kNetworkConfigSectionType}}),
            json::parse(R"({"_type":"NetworkConfigSectionType"})"));
  // Here the absent optionals are left out altogether, in contrast to "sourcedItem" above.
  EXPECT_EQ(Encode(InstantiateVmTemplate{}), json::parse(R"({"source":{}})"));
}

TEST(QuelmSectionList, ReadFailures) {
  // An object, a text, and an array holding a number: the first two are not arrays, and the third
  // has an element that is not an object.
  for (const char* text : {R"({"_type":"NetworkSectionType"})", R"("sections")", R"([1])"}) {
    QuelmSectionList list;
    auto failed = QuelmSectionList::FromJson(json::parse(text), &list);
    ASSERT_FALSE(failed) << text;
    EXPECT_NE(failed.error().Plain().find("cannot unmarshal"), std::string::npos) << failed.error().Plain();
  }
  // A section that does not convert ends the read; the sections before it stay.
  VirtualMachineSectionList list;
  // The second of three sections has a text where a number belongs. The third would convert, but
  // the read has ended by then, so the list keeps one section.
  auto failed = VirtualMachineSectionList::FromJson(
      json::parse(R"([{"_type":"VmSpecSectionType","numCpus":2},{"_type":"VmSpecSectionType","numCpus":"two"},
                      {"_type":"VmSpecSectionType"}])"),
      &list);
  ASSERT_FALSE(failed);
  // The error has to name the offending key, so that a bad value can be traced to its field.
  EXPECT_NE(failed.error().Plain().find("numCpus"), std::string::npos) << failed.error().Plain();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.GetSpec()->NumCpus, 2);
  // Inside a record, a null list reads as an empty one.
  auto vm = Decode<VirtualMachine>(json::parse(R"({"section":null})"));
  EXPECT_TRUE(vm.Sections.empty());
}

// Builds a machine from its sections' JSON text alone; its other fields keep their defaults.
VirtualMachine Machine(const char* sections) {
  return Decode<VirtualMachine>(json{{"section", json::parse(sections)}});
}

// Covers the searches that run across machines, where the order of machines and of sections within
// them decides the result.
TEST(VirtualMachineList, ExtraConfigAndPrimaryIp) {
  VirtualMachineList vms{
      Machine(R"([{"_type":"VirtualHardwareSectionType","any":[
          {"_type":"ExtraConfigType","key":"a","value":"1"},{"key":"","value":"skipped"},{"key":"b","value":"x"}]},
        {"_type":"NetworkConnectionSectionType","networkConnection":[]}])"),
      Machine(R"([{"_type":"VirtualHardwareSectionType","any":[{"_type":"Other","key":"a","value":"2"}]},
        {"_type":"NetworkConnectionSectionType","primaryNetworkConnectionIndex":5,
         "networkConnection":[{"ipAddress":"10.9.9.9"}]},
        {"_type":"NetworkConnectionSectionType","primaryNetworkConnectionIndex":1,
         "networkConnection":[{"ipAddress":"10.0.0.1"},{"ipAddress":"10.0.0.2"}]}])"),
      Machine(R"([{"_type":"NetworkConnectionSectionType","networkConnection":[{"ipAddress":"10.1.1.1"}]}])"),
  };
  // Key "a" is "1" in the first machine and "2" in the second, so "2" stays. That later entry has
  // the type "Other", which shows that an entry's "_type" plays no part; the entry with an empty
  // key is skipped.
  EXPECT_EQ(vms.ExtractExtraConfig(), (std::map<std::string, std::string>{{"a", "2"}, {"b", "x"}}));
  // The empty list and the index 5 are passed over; index 1 of the next section picks the second
  // address, 10.0.0.2.
  EXPECT_EQ(vms.ExtractPrimaryIp(), "10.0.0.2");
  // One section from the first machine, two from the second and one from the third: sections
  // unusable for the address search are still collected.
  EXPECT_EQ(vms.GetNetworkConnectionSections().size(), 4u);

  struct Case {
    const char* name;
    VirtualMachineList vms;
    std::string want;
  };
  const Case cases[] = {
      {"no machines", {}, ""},
      {"index out of range only", {Machine(R"([{"_type":"NetworkConnectionSectionType",
           "primaryNetworkConnectionIndex":1,"networkConnection":[{"ipAddress":"10.0.0.1"}]}])")}, ""},
      {"an empty address is the answer",
       {Machine(R"([{"_type":"NetworkConnectionSectionType","networkConnection":[{"ipAddress":""}]}])"),
        Machine(R"([{"_type":"NetworkConnectionSectionType","networkConnection":[{"ipAddress":"10.0.0.3"}]}])")},
       ""},
      {"other case of the kind is not the kind",
       {Machine(R"([{"_type":"networkConnectionSectionType","networkConnection":[{"ipAddress":"10.0.0.4"}]}])")},
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.vms.ExtractPrimaryIp(), c.want) << c.name;

  VirtualMachineList two{Machine(kMachineSections), Machine(kMachineSections)};
  // Each copy of the fixture holds one spec section, so two machines give two.
  EXPECT_EQ(two.GetVmSpecSections().size(), 2u);
  EXPECT_EQ(two.GetGuestCustomizationSections().size(), 2u);
}

TEST(VirtualMachineSectionHardwareItemList, GetResourceTypeMatchesTextsOnly) {
  // Decodes the hardware record directly, so the missing "_type" does not matter: the kind picks a
  // record only when a list is read.
  auto hw = Decode<VirtualMachineSectionHardware>(json::parse(R"({"item":[
      {"elementName":{"value":"no type"}},
      {"elementName":{"value":"number"},"resourceType":{"value":3}},
      {"elementName":{"value":"text"},"resourceType":{"value":"3"}},
      {"elementName":{"value":"second text"},"resourceType":{"value":"3"}}]})"));
  // The search for "3" passes the item without a resource type and the one holding the number 3,
  // then stops at the first item holding the text "3", before "second text".
  const auto* cpu = hw.Item.GetResourceType("3");
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(cpu->ElementName->Value, "text");
  EXPECT_EQ(hw.Item.GetResourceType("4"), nullptr);
  EXPECT_EQ(VirtualMachineSectionHardwareItemList().GetResourceType("3"), nullptr);
}

}  // namespace
}  // namespace yub::addon::plr::quelm
