// The stand of the quelm element's tests: the Pellory fake with its catalog, query, Quelm and
// network families, a Solutions Organization with one data centre, the add-on acme/db 1.0.0 with
// an OVA made at test time under the element vm, and an element context over it all, on virtual
// time. Header only; the element's tests include it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "addon-tool/crypto/cipher.h"
#include "addon-tool/elements/element/context_stand.h"
#include "addon-tool/elements/quelm/quelm.h"
#include "testing/pellory_catalogs.h"
#include "testing/pellory_networks.h"
#include "testing/pellory_query.h"
#include "testing/pellory_quelms.h"
#include "testing/pellory_transfer.h"
#include "testing/temp_dir.h"
#include "testing/zip_files.h"

namespace yub::addon::elements::quelm::stand {

namespace org = solution::org;
using nlohmann::json;

// The three urn constants end in a 36-character uuid, and kNet1 and kNet2 are bare uuids that the
// constructor prefixes with "urn:nebrix:network:" where a full id is needed.
constexpr const char* kOrg = "urn:nebrix:org:0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
constexpr const char* kVdc = "urn:nebrix:vdc:1a2b3c4d-0000-4000-8000-000000000001";
constexpr const char* kNet1 = "4e5f6a7b-0000-4000-8000-000000000001";
constexpr const char* kNet2 = "4e5f6a7b-0000-4000-8000-000000000002";
constexpr const char* kPolicy = "urn:nebrix:vdcstorageProfile:5f6a7b8c-0000-4000-8000-000000000001";
constexpr const char* kProductProperty = "com.halvek.nebrix.api.rest.schema.ovf.ProductSectionProperty";
// Spec() repeats this text as the value of admin.password, so a change here has to be made there
// too; tests look for it in the bag and require it to be absent from the log.
constexpr const char* kPassword = "s3cr3t-Pa55";
constexpr const char* kGuestValue = "guest-published-7f3a";

// An OVF envelope with the given number of empty machines, named vm0, vm1 and so on. Zero or two
// lets a test reach the refusal of an OVA that does not hold exactly one machine. The file
// reference must match the disk1.vmdk that the tests pack beside the descriptor.
inline std::string Descriptor(int systems) {
  std::string out = R"(<Envelope xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1">
  <References><File ovf:href="disk1.vmdk"/></References>)";
  for (int i = 0; i < systems; ++i) out += "<VirtualSystem ovf:id=\"vm" + std::to_string(i) + "\"/>";
  return out + "</Envelope>";
}

inline json Value(json v) { return {{"value", std::move(v)}}; }

// The template Pellory makes of the OVA: one machine with its sections.
inline json TemplateContent(int ova_networks) {
  // The network settings start out different from what the tests expect in the request (isolated
  // fence, DHCP), so an expected value there shows that the element wrote it.
  json networks = json::array();
  json connections = json::array();
  // Names differ for up to two networks; a third would repeat "Backup Network", and networks are
  // matched by name.
  for (int i = 0; i < ova_networks; ++i) {
    std::string name = i == 0 ? "VM Network" : "Backup Network";
    networks.push_back({{"networkName", name},
                        {"description", "the " + name},
                        {"configuration", {{"fenceMode", "isolated"}}}});
    connections.push_back({{"network", name},
                           {"networkConnectionIndex", i},
                           {"isConnected", true},
                           {"ipAddressAllocationMode", "DHCP"},
                           {"networkAdapterType", "VMXNET3"}});
  }
  // Resource type 3 is the processor, 4 the memory and 17 the disk. The disk carries a parent
  // address and an old storage profile that the request must drop or replace, and a bus type that
  // it must keep.
  json hardware = {
      {"_type", "VirtualHardwareSectionType"},
      {"item",
       {{{"resourceType", Value("3")}, {"virtualQuantity", Value(1)}, {"elementName", Value("1 virtual CPU(s)")}},
        {{"resourceType", Value("4")}, {"virtualQuantity", Value(1024)}},
        {{"resourceType", Value("17")},
         {"addressOnParent", Value("0")},
         {"hostResource",
          {{{"value", ""},
            {"otherAttributes",
             {{"{http://www.halvek.com/nebrix/v1.5}storageProfileHref", "https://old/profile"},
              {"{http://www.halvek.com/nebrix/v1.5}storageProfileOverrideVmDefault", "false"},
              {"{http://www.halvek.com/nebrix/v1.5}busType", "6"}}}}}}}}}};
  // One property given a plain value by Spec(), one marked as a password, and one that Spec() does
  // not mention, which must reach the request without a value.
  json product = {{"_type", "ProductSectionType"},
                  {"categoryOrProperty",
                   {{{"_type", kProductProperty}, {"key", "site"}, {"type", "string"}},
                    {{"_type", kProductProperty}, {"key", "admin.password"}, {"type", "string"}, {"password", true}},
                    {{"_type", kProductProperty}, {"key", "untouched"}, {"type", "string"}}}}};
  // The two ids belong to the template's own machine. The request may copy the other settings,
  // such as the computer name, but must not carry these ids along.
  json guest = {{"_type", "GuestCustomizationSectionType"},
                {"id", "gc-1"},
                {"virtualMachineId", "vm-in-template"},
                {"enabled", false},
                {"computerName", "from-template"}};
  json vm = {{"id", "urn:nebrix:vm:6a7b8c9d-0000-4000-8000-000000000001"},
             {"name", "db-vm"},
             {"href", "https://pellory/api/Quelm/vm-6a7b8c9d-0000-4000-8000-000000000001"},
             {"type", "application/vnd.halvek.nebrix.vm+json"},
             {"section",
              {{{"_type", "NetworkConnectionSectionType"},
                {"primaryNetworkConnectionIndex", 0},
                {"networkConnection", connections}},
               hardware,
               product,
               guest}}};
  return {{"section", {{{"_type", "NetworkConfigSectionType"}, {"networkConfig", networks}}}},
          {"children", {{"vm", {vm}}}}};
}

// Keeps the text of each message and drops its level and fields, so that tests can search for a
// phrase or prove that a secret was not written.
class CapturedLog : public logging::LogProvider {
 public:
  void Log(logging::LogLevel, const logging::Fields&, const std::string& text) override {
    std::lock_guard lock(mu_);
    all_ += text + "\n";
  }
  // Returns a copy made under the lock, so the text stays valid while another thread goes on
  // logging.
  std::string All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

// Each test gets its own fakes, organization, manifest and temporary folder. The constructor sets
// up a deployment that succeeds, and a test then changes the one thing it is about.
class QuelmElementTest : public ::testing::Test {
 protected:
  QuelmElementTest() {
    quelms_.AttachQuery(query_);
    catalog_ = catalogs_.AddCatalog("solutions");
    // Applies to templates uploaded from here on, so a test that needs two OVA networks must call
    // this again before its first upload.
    catalogs_.SetNewTemplates({.content = TemplateContent(1)});
    for (const char* uuid : {kNet1, kNet2}) {
      std::string id = std::string("urn:nebrix:network:") + uuid;
      json ranges = uuid == std::string(kNet1) ? json::array({{{"startAddress", "10.0.0.10"}, {"endAddress", "10.0.0.99"}}})
                                               : json::array();
      networks_.AddNetwork(uuid, {{"id", id},
                                  {"name", uuid == std::string(kNet1) ? "net1" : "net2"},
                                  {"href", stand_.s.fake.BaseUrl() + "/api/network/" + uuid},
                                  {"type", "application/vnd.halvek.nebrix.orgVdcNetwork+json"},
                                  {"configuration", {{"ipScopes", {{"ipScope", {{{"ipRanges", {{"ipRange", ranges}}}}}}}}}}});
      networks_.AddOrgVdcNetwork(id, {{"id", id},
                                      {"name", "net"},
                                      {"subnets",
                                       {{"values",
                                         {{{"gateway", "10.0.0.1"},
                                           {"prefixLength", 24},
                                           {"dnsServer1", "10.0.0.2"},
                                           {"dnsServer2", "10.0.0.3"}}}}}}});
    }
    // The organization is filled in by hand. Its data centre and catalog carry "db", the
    // manifest's capability below; without that match the resources would not resolve.
    org_.Id = kOrg;
    org_.Name = "solutions-org";
    org::DataCenter vdc;
    vdc.Resource = {.Id = kVdc, .Name = "vdc1", .Capabilities = {"db"}};
    // net1 has no capabilities and stands first, so a definition network that asks for none gets
    // it; net2 is reached by asking for "backup".
    vdc.Networks = {{.Id = std::string("urn:nebrix:network:") + kNet1, .Name = "net1"},
                    {.Id = std::string("urn:nebrix:network:") + kNet2, .Name = "net2", .Capabilities = {"backup"}}};
    vdc.StoragePolicies = {{.Id = kPolicy, .Name = "gold", .Capabilities = {"fast"}}};
    org_.DataCenters = {vdc};
    org_.Catalogs = {{.Id = "urn:nebrix:catalog:" + catalog_, .Name = "solutions", .Capabilities = {"db"}}};
    auto m = std::make_shared<solution::Manifest>();
    m->Vendor = "acme";
    m->Name = "db";
    m->Version = "1.0.0";
    m->FriendlyName = "Acme DB";
    m->Capabilities = {"db"};
    manifest_ = m;
    // The OVA lies one folder below the artifact directory, so loading it also exercises the
    // search through subfolders.
    std::filesystem::create_directories(dir_ / "vm/dist");
    testsupport::WriteTar(dir_ / "vm/dist/db.ova", {{"db.ovf", Descriptor(1)}, {"disk1.vmdk", std::string(500, 'd')}});
    // The machine is not ready at the first poll, which makes the readiness wait go round at least
    // once. The keys cover the condition, a value that must be stored secure, and one with a plain
    // prefix.
    quelms_.SetMachine({.ready_after_polls = 1, .extra_config = {{"guestinfo.ready", "true"},
                                                                 {"guestinfo.token", kGuestValue},
                                                                 {"numa.nodeAffinity", "0"}}});
    // The template's import poll runs beside the descriptor's transfer: on virtual time its
    // 300 s would pass before a loaded machine gets the transfer on, so its sleeps wait for it.
    stand_.s.clock.HoldSleepsUntil([this] {
      // Sleeps are held while some template in the catalog still lacks its descriptor. With no
      // template there is nothing to wait for and time may pass.
      for (const auto& item : catalogs_.Items(catalog_)) {
        if (item.kind == "template" && !transfer_.Complete(item.entity, "descriptor.ovf")) return false;
      }
      return true;
    });
    // Drops the requests made during set-up, so tests that count or forbid requests see just their
    // own.
    stand_.s.fake.https().ClearJournal();
  }

  // A new context for the element vm. It points at org_ itself, so later changes to that member
  // show through; the cipher is shared by the contexts of one test.
  element::Context Ctx() {
    auto c = stand_.Make("vm");
    c.Organization = &org_;
    c.Manifest = manifest_;
    c.ArtifactDirectory = dir_ / "vm";
    // Secure values are encrypted in the instance and keys get the prefix there: the element's
    // "site" is stored as "vm.site".
    c.Properties = c.Properties->WithNewEncryption(cipher_)->WithPrefix("vm.");
    c.Logger = logging::Logger(log_, {{"element", "vm"}}, logging::LogLevel::kDebug);
    return c;
  }

  // The usual definition. The processor count is given as text on purpose, since hardware values
  // may be any JSON value, and the one-minute timeout bounds the readiness wait on virtual time.
  static SpecQuelm Spec() {
    auto s = SpecQuelm::FromResolved(json::parse(R"({
      "networks": [{"assignment": "auto"}],
      "hardwareCustomization": {"numberOfCpus": "4", "memorySize": 8192},
      "ovfProperties": [{"key": "site", "value": "s1"}, {"key": "admin.password", "value": "s3cr3t-Pa55"}],
      "storage": {"capabilities": ["fast"]},
      "readyCondition": {"guestinfo.ready": "true"},
      "timeoutMinutes": 1})"));
    EXPECT_TRUE(s) << s.error().Plain();
    return *s;
  }

  // Counts the journal's requests of one method whose path begins with the prefix; each match adds
  // one, as true converts to 1.
  std::size_t Sent(const std::string& method, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : stand_.s.fake.https().Journal()) n += r.method == method && r.path.starts_with(prefix);
    return n;
  }

  // The order of these members matters. The fakes are built on stand_.s.fake, and catalogs_ also
  // takes transfer_ and query_, so each must be declared after what it uses; destruction then runs
  // in reverse.
  element::ContextStand stand_;
  testsupport::PelloryTransfer transfer_{stand_.s.fake};
  testsupport::PelloryQuery query_{stand_.s.fake};
  testsupport::PelloryCatalogs catalogs_{stand_.s.fake, transfer_, query_};
  testsupport::PelloryQuelms quelms_{stand_.s.fake};
  testsupport::PelloryNetworks networks_{stand_.s.fake};
  testsupport::TempDir dir_;
  std::string catalog_;
  org::Organization org_;
  std::shared_ptr<const solution::Manifest> manifest_;
  std::shared_ptr<const crypto::Cipher> cipher_ = crypto::NewCipher("instance-key");
  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
};

}  // namespace yub::addon::elements::quelm::stand
