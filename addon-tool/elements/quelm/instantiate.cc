// The instantiation request of the element's Quelm: the OVA's networks bridged to the resolved
// data-centre networks, and per machine its connections, hardware, product properties and guest
// customization. Sections the definition does not touch are not sent, so the OVA's own settings
// stay.
#include <map>

#include <fmt/format.h>

#include "addon-tool/elements/quelm/quelm.h"
#include "addon-tool/plr/network/network.h"

namespace yub::addon::elements::quelm {

namespace pq = plr::quelm;
using nlohmann::json;

namespace {

// Marks the entries of a product section that are properties; buildVmProductSection leaves entries
// of other types as they are.
constexpr const char* kProductPropertyType = "com.halvek.nebrix.api.rest.schema.ovf.ProductSectionProperty";
constexpr const char* kStorageProfileType = "application/vnd.halvek.nebrix.vdcStorageProfile+xml";

// Keeps the last 36 characters, the length of a UUID in text form, which strips a URN prefix from
// an id. An id of 36 characters or fewer comes back unchanged.
std::string Last36(const std::string& id) { return id.size() > 36 ? id.substr(id.size() - 36) : id; }

// The guest settings that the definition and the template's section both carry.
template <class From>
void CopyGuestSettings(const From& from, pq::VirtualMachineSectionGuestCustomization& out) {
  // Both source types must name these members alike. Type and Enabled are left to the caller,
  // since Enabled follows a different rule for each source. A setting added to the definition
  // reaches the request only if it is copied here too.
  out.ChangeSid = from.ChangeSid;
  out.JoinDomainEnabled = from.JoinDomainEnabled;
  out.UseOrgSettings = from.UseOrgSettings;
  out.DomainName = from.DomainName;
  out.DomainUserName = from.DomainUserName;
  out.DomainUserPassword = from.DomainUserPassword;
  out.MachineObjectOU = from.MachineObjectOU;
  out.AdminPasswordEnabled = from.AdminPasswordEnabled;
  out.AdminPasswordAuto = from.AdminPasswordAuto;
  out.AdminPassword = from.AdminPassword;
  out.AdminAutoLogonEnabled = from.AdminAutoLogonEnabled;
  out.AdminAutoLogonCount = from.AdminAutoLogonCount;
  out.ResetPasswordRequired = from.ResetPasswordRequired;
  out.CustomizationScript = from.CustomizationScript;
  out.ComputerName = from.ComputerName;
}

// An OVA network bound to a data-centre network.
struct instantiateQuelmNetwork {
  // The network as read from the platform; AllocationMode asks it for an IP range.
  plr::network::Network record;
  // The definition's entry for the same network, with its assignment, primary and disconnected
  // settings.
  quelm::Network spec;
};

// Builds the sections of one request. buildQuelmNetworkSection has to run first, because it fills
// networks_, which the connections of each machine are matched against. The machine methods then
// append to the item they are given, in any order. The builder keeps references only, so the
// context, definition, template and resources must outlive it.
class instantiateQuelmBuilder {
 public:
  instantiateQuelmBuilder(const element::Context& ctx, const SpecQuelm& spec,
                          const pq::VirtualApplicationTemplate& tpl, const orgResources& res)
      : ctx_(ctx), spec_(spec), tpl_(tpl), res_(res) {}

  // Pairs networks by position: the first definition entry takes the first OVA network, and so on.
  // With three OVA networks and two entries, the first two are bridged and the third keeps its own
  // configuration. An OVA without network configuration sends no section and leaves have_networks_
  // false, even if the definition lists networks.
  errors::Status buildQuelmNetworkSection(pq::InstantiateQuelmTemplateParams& params) {
    auto section = tpl_.Section.GetNetworkConfigSection();
    if (!section || section->NetworkConfig.empty()) return {};
    if (section->NetworkConfig.size() < spec_.Networks.size()) {
      return std::unexpected(errors::Newf("Quelm element {} have more networks than OVA", ctx_.ElementName));
    }
    json entries = json::array();
    for (std::size_t j = 0; j < section->NetworkConfig.size(); ++j) {
      const auto& ova_net = section->NetworkConfig[j];
      json entry = {{"networkName", ova_net.NetworkName}, {"description", ova_net.Description}};
      if (j < spec_.Networks.size()) {
        // The index is in range because resolveOrgResources adds one network for each definition
        // entry, in the same order, or fails.
        auto net = plr::network::GetNetwork(*ctx_.Client, res_.networks[j].Id, ctx_.Organization->Id);
        if (!net) return std::unexpected(net.error());
        plr::EntityReference ref = net->ToReference();
        auto parent = utils::EncodeJsonValue(utils::TypeOf<plr::EntityReference>(), &ref);
        if (!parent) return std::unexpected(parent.error());
        // This replaces the OVA's configuration of the network as a whole; nothing of it is merged
        // in.
        entry["configuration"] = {{"parentNetwork", *parent}, {"fenceMode", "bridged"}};
        // The key is the OVA's network name, not the data centre's, because the machines'
        // connections refer to the former.
        networks_[ova_net.NetworkName] = {.record = *net, .spec = spec_.Networks[j]};
      } else {
        auto kept = utils::EncodeJsonValue(utils::TypeOf<pq::QuelmSectionNetworkConfigConfiguration>(),
                                           &ova_net.Configuration);
        if (!kept) return std::unexpected(kept.error());
        entry["configuration"] = *kept;
      }
      entries.push_back(std::move(entry));
    }
    // Set once the section is complete, also when the definition binds no network. In that case
    // networks_ is empty and no machine gets a connection section.
    have_networks_ = true;
    params.InstantiationParams.Section.push_back(
        json{{"_type", pq::kNetworkConfigSectionType}, {"networkConfig", std::move(entries)}});
    return {};
  }

  // Rebuilds the machine's connection section from the connections whose network was bound.
  // Connections to other networks are left out of it, and if none remain no section is sent.
  void buildVmNetworkConnections(const pq::VirtualMachine& vm, pq::InstantiateVmTemplate& item) {
    if (!have_networks_) return;
    auto section = vm.Sections.GetNetworkConnectionSection();
    if (!section) return;
    auto out = std::make_shared<pq::VirtualMachineSectionNetworkConnection>();
    out->Type = section->Type;
    out->Id = section->Id;
    out->PrimaryNetworkConnectionIndex = section->PrimaryNetworkConnectionIndex;
    for (std::size_t k = 0; k < section->NetworkConnection.size(); ++k) {
      const auto& c = section->NetworkConnection[k];
      auto bound = networks_.find(c.Network);
      if (bound == networks_.end()) continue;
      const auto& n = bound->second;
      // The address stays empty and the allocation mode decides how one is obtained. A
      // Disconnected setting wins over the OVA in both directions: true gives IsConnected false,
      // false gives true, and when unset the OVA's own value is kept.
      pq::NetworkConnection conn{.Network = c.Network,
                                 .NeedsCustomization = c.NeedsCustomization,
                                 .NetworkConnectionIndex = c.NetworkConnectionIndex,
                                 .IpAddress = "",
                                 .IsConnected = n.spec.Disconnected ? !*n.spec.Disconnected : c.IsConnected,
                                 .IpAddressAllocationMode = AllocationMode(n),
                                 .NetworkAdapterType = c.NetworkAdapterType};
      out->NetworkConnection.push_back(std::move(conn));
      if (n.spec.Primary.value_or(false)) out->PrimaryNetworkConnectionIndex = static_cast<int64_t>(k);
    }
    if (!out->NetworkConnection.empty()) Sections(item).push_back(out);
  }

  // Sends copies of the hardware items that change, and no others. Without a hardware
  // customization it returns at once, so the disk item is not touched either; the storage policy
  // then travels in the item's StorageProfile alone.
  void buildVmVirtualHardwareSection(const pq::VirtualMachine& vm, pq::InstantiateVmTemplate& item) {
    if (!spec_.HardwareCustomization) return;
    auto section = vm.Sections.GetVirtualHardwareSection();
    if (!section) return;
    // AsInt accepts numbers and text alike. A result below 1 means that the setting is left as the
    // OVA has it.
    int64_t n = AsInt(spec_.HardwareCustomization->NumberOfCpus);
    int64_t c = AsInt(spec_.HardwareCustomization->CoresPerSocket);
    int64_t m = AsInt(spec_.HardwareCustomization->MemorySize);
    auto text = [](std::string t) { return pq::VirtualMachineSectionValue{.Value = json(std::move(t))}; };
    auto number = [](int64_t v) { return pq::VirtualMachineSectionValue{.Value = json(v)}; };
    pq::VirtualMachineSectionHardwareItemList kept;
    // One of the two values is enough to send the item. With only the cores per socket set, the
    // CPU count, limit and weight stay those of the OVA.
    if (const auto* cpu = section->Item.GetResourceType("3"); cpu && (n >= 1 || c >= 1)) {
      auto copy = *cpu;
      // Limit and weight grow with the count: 4 CPUs give a quantity of 4 and a limit and weight
      // of 4000 each. The element name is rewritten so that it agrees with the quantity.
      if (n >= 1) {
        copy.ElementName = text(fmt::format("{} virtual CPU(s)", n));
        copy.VirtualQuantity = number(n);
        copy.Limit = number(n * 1000);
        copy.Weight = number(n * 1000);
        copy.AllocationUnits = text("hertz * 10^6");
      }
      // Replaces the extension elements of the copied item with this single one.
      if (c >= 1) copy.Any = {json{{"_type", "CoresPerSocketType"}, {"value", c}}};
      kept.push_back(std::move(copy));
    }
    // The size is in units of 2^20 bytes, as AllocationUnits states: 2048 gives a quantity of 2048
    // and a weight of 20480.
    if (const auto* mem = section->Item.GetResourceType("4"); mem && m >= 1) {
      auto copy = *mem;
      copy.ElementName = text(fmt::format("{} MB of memory", m));
      copy.VirtualQuantity = number(m);
      copy.Weight = number(m * 10);
      copy.AllocationUnits = text("byte * 2^20");
      kept.push_back(std::move(copy));
    }
    // A storage policy is optional in the resolved resources, and the profile is written into
    // existing host resource attributes, so without either there is nothing to change.
    if (const auto* disk = section->Item.GetResourceType("17");
        disk && res_.storagePolicy && !disk->HostResource.empty()) {
      auto copy = *disk;
      for (auto& value : copy.HostResource) {
        for (auto& [name, attr] : value.OtherAttributes) {
          // Matched by its ending, so that a namespace in front of the attribute name does not
          // matter.
          if (name.ends_with("storageProfileHref")) {
            attr = ctx_.Client->Url(fmt::format("/api/vdcStorageProfile/{}", Last36(res_.storagePolicy->Id)));
          } else if (name.ends_with("storageProfileOverrideVmDefault")) {
            attr = "true";
          }
        }
      }
      copy.AddressOnParent.reset();
      kept.push_back(std::move(copy));
    }
    // An empty item list is not sent; the machine then keeps the hardware of the OVA.
    if (kept.empty()) return;
    auto out = std::make_shared<pq::VirtualMachineSectionHardware>();
    // The section's own fields are carried over unchanged, and only the item list is replaced.
    out->Type = section->Type;
    out->Id = section->Id;
    out->Transport = section->Transport;
    out->Info = section->Info;
    out->Required = section->Required;
    out->System = section->System;
    out->Any = section->Any;
    out->Item = std::move(kept);
    Sections(item).push_back(out);
  }

  // Once a single property matches, copies of all the machine's product sections are sent, with
  // unmatched properties as they were. If no key matches, none is sent.
  void buildVmProductSection(const pq::VirtualMachine& vm, pq::InstantiateVmTemplate& item) {
    if (spec_.OvfProperties.empty()) return;
    auto sections = vm.Sections.GetProductSections();
    if (sections.empty()) return;
    std::map<std::string, json> values;
    // A key listed twice keeps its last value.
    for (const auto& p : spec_.OvfProperties) values[p.Key] = p.Value;
    std::vector<std::shared_ptr<pq::VirtualMachineSectionProduct>> copies;
    bool any = false;
    for (const auto& s : sections) {
      // Values go into a copy, because Create reads the template's sections again afterwards to
      // find the password properties.
      auto copy = std::make_shared<pq::VirtualMachineSectionProduct>(*s);
      for (auto& entry : copy->CategoryOrProperty) {
        if (entry.Type != kProductPropertyType) continue;
        auto v = values.find(entry.Property.Key);
        if (v == values.end()) continue;
        // Replaces whatever values the property had with one, written as text: the number 8080
        // becomes "8080" and true becomes "true".
        entry.Property.ValueElement = {pq::VirtualMachineSectionValue{.Value = json(ValueText(v->second))}};
        any = true;
      }
      copies.push_back(std::move(copy));
    }
    if (!any) return;
    for (auto& c : copies) Sections(item).push_back(std::move(c));
  }

  // Unlike the other sections, this one is sent whenever the template has it. A definition
  // switches customization on and replaces the settings as a whole, so a field it leaves out goes
  // out with its default and not with the template's value. Without a definition the template's
  // settings are repeated.
  void buildVmGuestCustomizationSection(const pq::VirtualMachine& vm, pq::InstantiateVmTemplate& item) {
    auto section = vm.Sections.GetGuestCustomizationSection();
    if (!section) return;
    auto out = std::make_shared<pq::VirtualMachineSectionGuestCustomization>();
    out->Type = section->Type;
    if (spec_.GuestCustomization) {
      out->Enabled = true;
      CopyGuestSettings(*spec_.GuestCustomization, *out);
    } else {
      out->Enabled = section->Enabled;
      CopyGuestSettings(*section, *out);
    }
    Sections(item).push_back(out);
  }

 private:
  // Creates the parameters on first use, so a machine that gets no section is sent without them.
  static pq::VirtualMachineSectionList& Sections(pq::InstantiateVmTemplate& item) {
    if (!item.InstantiationParams) item.InstantiationParams.emplace();
    return item.InstantiationParams->Section;
  }

  // Maps the definition's word to the platform's mode. "auto" or an empty value depends on the
  // network: POOL if it has an IP range, otherwise DHCP. Any unlisted word, such as "manual",
  // gives NONE.
  static plr::network::AllocationMode AllocationMode(const instantiateQuelmNetwork& n) {
    const auto& a = n.spec.Assignment;
    if (a == "static") return "POOL";
    if (a == "dynamic") return "DHCP";
    if (a == "auto" || a.empty()) return n.record.HasIpRange() ? "POOL" : "DHCP";
    return "NONE";
  }

  const element::Context& ctx_;
  const SpecQuelm& spec_;
  const pq::VirtualApplicationTemplate& tpl_;
  const orgResources& res_;
  // Bound networks by OVA network name; networks beyond the definition's entries are absent.
  std::map<std::string, instantiateQuelmNetwork> networks_;
  // Tells whether a network section was built; while it is false the machines' connections are
  // left alone.
  bool have_networks_ = false;
};

}  // namespace

// Turns the template and the resolved resources into the request, with one item per machine of the
// template. PowerOn is false because Create first registers the Quelm and clears old readiness
// values, and then starts it itself.
errors::Result<pq::InstantiateQuelmTemplateParams> SpecQuelm::buildInstantiateParams(
    const element::Context& ctx, const std::string& name, const pq::VirtualApplicationTemplate& tpl,
    const orgResources& res) const {
  pq::InstantiateQuelmTemplateParams params{.Name = name, .PowerOn = false, .Source = tpl.ToReference()};
  // One builder serves all machines, since they share the networks bound in the first step.
  instantiateQuelmBuilder b(ctx, *this, tpl, res);
  if (auto s = b.buildQuelmNetworkSection(params); !s) return std::unexpected(s.error());
  std::vector<pq::InstantiateVmTemplate> items;
  for (const auto& vm : tpl.Children.Vm) {
    pq::InstantiateVmTemplate item{.Source = {.Id = vm.Id, .Href = vm.Href, .Type = vm.Type},
                                   .VmGeneralParams = pq::InstantiateVmTemplateGeneralParams{.Name = vm.Name}};
    // Without a storage policy the field stays unset. The short id is used both as the reference's
    // id and in its address.
    if (res.storagePolicy) {
      std::string id = Last36(res.storagePolicy->Id);
      item.StorageProfile = plr::EntityReference{.Id = id,
                                                 .Name = res.storagePolicy->Name,
                                                 .Href = ctx.Client->Url(fmt::format("/api/vdcStorageProfile/{}", id)),
                                                 .Type = kStorageProfileType};
    }
    b.buildVmNetworkConnections(vm, item);
    b.buildVmVirtualHardwareSection(vm, item);
    b.buildVmProductSection(vm, item);
    b.buildVmGuestCustomizationSection(vm, item);
    items.push_back(std::move(item));
  }
  params.SourcedItem = std::move(items);
  return params;
}

}  // namespace yub::addon::elements::quelm
