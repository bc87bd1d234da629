/*
 * Maps the records of machine groups, single machines and instantiation requests to JSON, and
 * reads and writes their lists of mixed section kinds. On reading, a list's FromJson runs
 * ReadSections, which hands each object's "_type" to a chooser that picks the record class, and
 * Append converts the object and stores it as a shared pointer. On writing, WriteSections asks
 * each section for its own JSON, and EncodeRecord builds that from the fields the class lists in
 * Describe. The getters search a finished list through First and All, which test both the kind's
 * name and the C++ class, so chooser and getter have to agree on both.
 */
#include "addon-tool/plr/quelm/sections.h"

#include <fmt/format.h>

#include "addon-tool/utils/json.h"

namespace yub::addon::plr::quelm {

namespace {

// Encodes by the static type T, so each section class calls it from its own ToJson with *this. One
// shared call in a base class would deduce the base as T and leave out the derived fields. The
// output is assigned only on success and stays untouched on an error.
template <class T>
errors::Status EncodeRecord(const T& record, nlohmann::json* out) {
  // The type description and the untyped address travel separately, so both must come from the
  // same T.
  auto v = utils::EncodeJsonValue(utils::TypeOf<T>(), &record);
  if (!v) return std::unexpected(v.error());
  *out = std::move(*v);
  return {};
}

// Reads an array of sections: each object into the record that make() gives for its "_type".
template <class List, class Make>
errors::Status ReadSections(const nlohmann::json& value, std::string_view list_name, List* target,
                            Make make) {
  // Clearing comes before the checks, so a failed read never leaves old sections behind. What
  // remains after an error is the part read so far: if the second of three objects fails, the
  // target holds just the first.
  target->clear();
  // A JSON null is not an array either. For a group list it gives "json: cannot unmarshal null
  // into value of type QuelmSectionList".
  if (!value.is_array()) {
    return std::unexpected(errors::Wrap(errors::Foreign(
        fmt::format("json: cannot unmarshal {} into value of type {}", value.type_name(), list_name))));
  }
  for (const auto& object : value) {
    // One element of the wrong shape, null included, ends the whole read, unlike an unknown
    // "_type", which only changes the record class.
    if (!object.is_object()) {
      return std::unexpected(errors::Wrap(errors::Foreign(fmt::format(
          "json: cannot unmarshal {} into value of type {} element", object.type_name(), list_name))));
    }
    auto kind = object.find("_type");
    if (kind != object.end() && !kind->is_string()) {
      // An odd kind reads as a base section without one, not as a failure of the whole list.
      nlohmann::json plain = object;
      // The input is const, so the key is removed from a copy. Left in, the odd value would go on
      // to the record conversion inside make. For example {"_type": 7, "info": "x"} reaches make
      // as an empty kind with {"info": "x"}.
      plain.erase("_type");
      if (auto ok = make("", plain); !ok) return ok;
      continue;
    }
    // A missing "_type" yields the same empty kind as the odd one above, so both end in the same
    // record class.
    std::string type = kind != object.end() ? kind->template get<std::string>() : "";
    // The first conversion error stops the loop and is passed up unchanged. Sections appended
    // before it stay in the target.
    if (auto ok = make(type, object); !ok) return ok;
  }
  return {};
}

// Converts into a fresh T and adds it only once the conversion has worked, so a half-filled
// section never enters the list. List must hold shared pointers that a shared pointer to T
// converts to, which means T derives from the list's element class.
template <class T, class List>
errors::Status Append(const nlohmann::json& object, List* target) {
  auto section = std::make_shared<T>();
  if (auto ok = utils::ConvertJsonStructs(object, section.get()); !ok) return ok;
  target->push_back(std::move(section));
  return {};
}

// Counterpart of ReadSections, keeping the list order. The output is set to an array first, so an
// empty list is written as [] and not as null. After an error it holds the sections encoded so
// far.
template <class List>
errors::Status WriteSections(const List& list, nlohmann::json* out) {
  *out = nlohmann::json::array();
  for (const auto& section : list) {
    nlohmann::json v;  // null for a missing section
    if (section) {
      // The section encodes itself, because only its own class knows the full set of fields; here
      // just the element class of the list is known.
      if (auto ok = section->ToJson(&v); !ok) return ok;
    }
    out->push_back(std::move(v));
  }
  return {};
}

// The first section of the list that is of kind T under that name.
template <class T, class List>
std::shared_ptr<T> First(const List& list, std::string_view type) {
  for (const auto& section : list) {
    // Null entries are passed over before GetType is called on them. The name is compared first,
    // which spares the cast for sections of another kind.
    if (!section || section->GetType() != type) continue;
    // The name alone does not prove the class, since a base section can carry the same name. Such
    // an entry is skipped and the search goes on, so a later section of the right class is still
    // found.
    if (auto typed = std::dynamic_pointer_cast<T>(section)) return typed;
  }
  // No match is a normal outcome and not an error, so callers of the getters built on this have to
  // check for null.
  return nullptr;
}

// Uses the same two tests as First but keeps every match, in list order. The pointers share
// ownership with the list: they stay valid after the list is gone, and a change made through one
// shows in the list's section too. The result never holds null, and it is empty when nothing
// matches.
template <class T, class List>
std::vector<std::shared_ptr<T>> All(const List& list, std::string_view type) {
  std::vector<std::shared_ptr<T>> out;
  for (const auto& section : list) {
    if (!section || section->GetType() != type) continue;
    if (auto typed = std::dynamic_pointer_cast<T>(section)) out.push_back(std::move(typed));
  }
  return out;
}

}  // namespace

// ---- Group sections ----

void QuelmSectionInfo::Describe(utils::RecordBuilder<QuelmSectionInfo>& r) {
  // The first argument is the member's name and the raw string is a tag in the style of Go struct
  // tags. It holds the JSON key and, in many records below, omitempty, which in Go leaves an empty
  // value out of the output. The key is the wire format, so renaming a member must not change it.
  r.Field("Value", &QuelmSectionInfo::Value, R"(json:"value")");
  r.Field("Msgid", &QuelmSectionInfo::Msgid, R"(json:"msgid")");
}

// Sections of a kind the chooser does not know are held as this base class, so they are written
// back with just the fields the base describes.
errors::Status QuelmSectionBase::ToJson(nlohmann::json* out) const { return EncodeRecord(*this, out); }

void QuelmSectionNetworkConfigIpRange::Describe(utils::RecordBuilder<QuelmSectionNetworkConfigIpRange>& r) {
  r.Field("StartAddress", &QuelmSectionNetworkConfigIpRange::StartAddress, R"(json:"startAddress")");
  r.Field("EndAddress", &QuelmSectionNetworkConfigIpRange::EndAddress, R"(json:"endAddress")");
}

// Wrapper object with a single key, which adds a level to the JSON: the addresses sit below
// ipRanges and then ipRange. IpScopes with ipScope follows the same pattern.
void QuelmSectionNetworkConfigIpRanges::Describe(utils::RecordBuilder<QuelmSectionNetworkConfigIpRanges>& r) {
  r.Field("IpRange", &QuelmSectionNetworkConfigIpRanges::IpRange, R"(json:"ipRange")");
}

void QuelmSectionNetworkConfigIpScope::Describe(utils::RecordBuilder<QuelmSectionNetworkConfigIpScope>& r) {
  using S = QuelmSectionNetworkConfigIpScope;
  r.Field("IsInherited", &S::IsInherited, R"(json:"isInherited")");
  r.Field("Gateway", &S::Gateway, R"(json:"gateway")");
  r.Field("Netmask", &S::Netmask, R"(json:"netmask")");
  r.Field("SubnetPrefixLength", &S::SubnetPrefixLength, R"(json:"subnetPrefixLength")");
  r.Field("Dns1", &S::Dns1, R"(json:"dns1")");
  r.Field("Dns2", &S::Dns2, R"(json:"dns2")");
  r.Field("DnsSuffix", &S::DnsSuffix, R"(json:"dnsSuffix")");
  r.Field("IsEnabled", &S::IsEnabled, R"(json:"isEnabled")");
  r.Field("IpRanges", &S::IpRanges, R"(json:"ipRanges")");
  r.Field("AllocatedIpAddresses", &S::AllocatedIpAddresses, R"(json:"allocatedIpAddresses")");
  r.Field("SubAllocations", &S::SubAllocations, R"(json:"subAllocations")");
}

void QuelmSectionNetworkConfigIpScopes::Describe(utils::RecordBuilder<QuelmSectionNetworkConfigIpScopes>& r) {
  r.Field("IpScope", &QuelmSectionNetworkConfigIpScopes::IpScope, R"(json:"ipScope")");
}

void QuelmSectionNetworkConfigConfiguration::Describe(
    utils::RecordBuilder<QuelmSectionNetworkConfigConfiguration>& r) {
  using C = QuelmSectionNetworkConfigConfiguration;
  r.Field("BackwardCompatibilityMode", &C::BackwardCompatibilityMode,
          R"(json:"backwardCompatibilityMode,omitempty")");
  r.Field("IpScopes", &C::IpScopes, R"(json:"ipScopes,omitempty")");
  // The one key in this record without omitempty, so by that convention parentNetwork is written
  // even when there is no parent, while the other settings drop out when empty.
  r.Field("ParentNetwork", &C::ParentNetwork, R"(json:"parentNetwork")");
  r.Field("FenceMode", &C::FenceMode, R"(json:"fenceMode,omitempty")");
  r.Field("RetainNetInfoAcrossDeployments", &C::RetainNetInfoAcrossDeployments,
          R"(json:"retainNetInfoAcrossDeployments,omitempty")");
  r.Field("Features", &C::Features, R"(json:"features,omitempty")");
  r.Field("SyslogServerSettings", &C::SyslogServerSettings, R"(json:"syslogServerSettings,omitempty")");
  r.Field("RouterInfo", &C::RouterInfo, R"(json:"routerInfo,omitempty")");
  r.Field("SubInterface", &C::SubInterface, R"(json:"subInterface,omitempty")");
  r.Field("DistributedInterface", &C::DistributedInterface, R"(json:"distributedInterface,omitempty")");
  r.Field("ServiceInterface", &C::ServiceInterface, R"(json:"serviceInterface,omitempty")");
  r.Field("GuestVlanAllowed", &C::GuestVlanAllowed, R"(json:"guestVlanAllowed,omitempty")");
  r.Field("Connected", &C::Connected, R"(json:"connected,omitempty")");
  r.Field("DualStackNetwork", &C::DualStackNetwork, R"(json:"dualStackNetwork,omitempty")");
}

void QuelmSectionNetworkConfigNetwork::Describe(utils::RecordBuilder<QuelmSectionNetworkConfigNetwork>& r) {
  using N = QuelmSectionNetworkConfigNetwork;
  r.Field("NetworkName", &N::NetworkName, R"(json:"networkName")");
  r.Field("Description", &N::Description, R"(json:"description,omitempty")");
  r.Field("IsDeployed", &N::IsDeployed, R"(json:"isDeployed,omitempty")");
  r.Field("Configuration", &N::Configuration, R"(json:"configuration")");
}

errors::Status QuelmSectionNetworkConfig::ToJson(nlohmann::json* out) const { return EncodeRecord(*this, out); }

void QuelmSectionNetworkConfig::Describe(utils::RecordBuilder<QuelmSectionNetworkConfig>& r) {
  // Adds the fields common to all group sections to this record, at the same level as its own.
  // Without the call the record would know only networkConfig, and the common fields would be lost
  // both on reading and on writing.
  DescribeBase(r);
  r.Field("NetworkConfig", &QuelmSectionNetworkConfig::NetworkConfig, R"(json:"networkConfig,omitempty")");
}

void QuelmSectionNetworkItem::Describe(utils::RecordBuilder<QuelmSectionNetworkItem>& r) {
  r.Field("Name", &QuelmSectionNetworkItem::Name, R"(json:"name")");
  r.Field("Description", &QuelmSectionNetworkItem::Description, R"(json:"description")");
}

errors::Status QuelmSectionNetwork::ToJson(nlohmann::json* out) const { return EncodeRecord(*this, out); }

void QuelmSectionNetwork::Describe(utils::RecordBuilder<QuelmSectionNetwork>& r) {
  DescribeBase(r);
  r.Field("Network", &QuelmSectionNetwork::Network, R"(json:"network,omitempty")");
}

void QuelmSectionStartupItem::Describe(utils::RecordBuilder<QuelmSectionStartupItem>& r) {
  using I = QuelmSectionStartupItem;
  // All keys of a startup item carry omitempty. Under that rule a plain zero, such as a start
  // delay of 0, is not written, and the receiver sees it as not given.
  r.Field("Id", &I::Id, R"(json:"id,omitempty")");
  r.Field("Order", &I::Order, R"(json:"order,omitempty")");
  r.Field("StartDelay", &I::StartDelay, R"(json:"startDelay,omitempty")");
  r.Field("WaitingForGuest", &I::WaitingForGuest, R"(json:"waitingForGuest,omitempty")");
  r.Field("StopDelay", &I::StopDelay, R"(json:"stopDelay,omitempty")");
  r.Field("StartAction", &I::StartAction, R"(json:"startAction,omitempty")");
  r.Field("StopAction", &I::StopAction, R"(json:"stopAction,omitempty")");
}

errors::Status QuelmSectionStartup::ToJson(nlohmann::json* out) const { return EncodeRecord(*this, out); }

void QuelmSectionStartup::Describe(utils::RecordBuilder<QuelmSectionStartup>& r) {
  DescribeBase(r);
  r.Field("Item", &QuelmSectionStartup::Item, R"(json:"item,omitempty")");
}

errors::Status QuelmSectionLeaseSettings::ToJson(nlohmann::json* out) const { return EncodeRecord(*this, out); }

void QuelmSectionLeaseSettings::Describe(utils::RecordBuilder<QuelmSectionLeaseSettings>& r) {
  using L = QuelmSectionLeaseSettings;
  DescribeBase(r);
  // Both lease lengths are counted in seconds, so a lease of seven days is 604800. The expiration
  // fields are separate values that nothing here computes from them.
  r.Field("DeploymentLeaseInSeconds", &L::DeploymentLeaseInSeconds, R"(json:"deploymentLeaseInSeconds,omitempty")");
  r.Field("StorageLeaseInSeconds", &L::StorageLeaseInSeconds, R"(json:"storageLeaseInSeconds,omitempty")");
  r.Field("DeploymentLeaseExpiration", &L::DeploymentLeaseExpiration,
          R"(json:"deploymentLeaseExpiration,omitempty")");
  r.Field("StorageLeaseExpiration", &L::StorageLeaseExpiration, R"(json:"storageLeaseExpiration,omitempty")");
}

// Returns the first network configuration section, or null if the group has none. The pointer
// shares the section with the list, so editing through it edits the group.
std::shared_ptr<QuelmSectionNetworkConfig> QuelmSectionList::GetNetworkConfigSection() const {
  return First<QuelmSectionNetworkConfig>(*this, kNetworkConfigSectionType);
}

// Replaces the content of the target with the sections in the array. A new kind needs a line in
// this chooser: without one it is read as a base section, and a getter that asks for the derived
// class will not find it, even though the name matches.
errors::Status QuelmSectionList::FromJson(const nlohmann::json& value, QuelmSectionList* target) {
  // The lambda appends to the same list that ReadSections clears. That works because the clearing
  // happens before the first call and the loop runs over the JSON array, not over the target.
  return ReadSections(value, "QuelmSectionList", target, [target](const std::string& type, const nlohmann::json& o) {
    if (type == kNetworkConfigSectionType) return Append<QuelmSectionNetworkConfig>(o, target);
    if (type == kNetworkSectionType) return Append<QuelmSectionNetwork>(o, target);
    if (type == kStartupSectionType) return Append<QuelmSectionStartup>(o, target);
    if (type == kLeaseSettingsSectionType) return Append<QuelmSectionLeaseSettings>(o, target);
    // Unknown and missing kinds land here, so a section type that is new on the server does not
    // make the whole group unreadable.
    return Append<QuelmSectionBase>(o, target);
  });
}

errors::Status QuelmSectionList::ToJson(nlohmann::json* out) const { return WriteSections(*this, out); }

// ---- Machine sections ----

void VirtualMachineSectionValue::Describe(utils::RecordBuilder<VirtualMachineSectionValue>& r) {
  r.Field("Value", &VirtualMachineSectionValue::Value, R"(json:"value")");
  r.Field("OtherAttributes", &VirtualMachineSectionValue::OtherAttributes, R"(json:"otherAttributes,omitempty")");
}

errors::Status VirtualMachineSectionBase::ToJson(nlohmann::json* out) const { return EncodeRecord(*this, out); }

void VirtualMachineSectionSpecMediaSettings::Describe(
    utils::RecordBuilder<VirtualMachineSectionSpecMediaSettings>& r) {
  using M = VirtualMachineSectionSpecMediaSettings;
  r.Field("DeviceId", &M::DeviceId, R"(json:"deviceId")");
  r.Field("MediaType", &M::MediaType, R"(json:"mediaType")");
  r.Field("MediaState", &M::MediaState, R"(json:"mediaState")");
  r.Field("MediaImage", &M::MediaImage, R"(json:"mediaImage")");
}

void VirtualMachineSectionSpecMedia::Describe(utils::RecordBuilder<VirtualMachineSectionSpecMedia>& r) {
  // Another single-key level: the devices of a machine spec sit below mediaSection and then
  // mediaSettings.
  r.Field("MediaSettings", &VirtualMachineSectionSpecMedia::MediaSettings, R"(json:"mediaSettings")");
}

errors::Status VirtualMachineSectionSpec::ToJson(nlohmann::json* out) const { return EncodeRecord(*this, out); }

void VirtualMachineSectionSpec::Describe(utils::RecordBuilder<VirtualMachineSectionSpec>& r) {
  using S = VirtualMachineSectionSpec;
  DescribeBase(r);
  r.Field("OsType", &S::OsType, R"(json:"osType")");
  r.Field("NumCpus", &S::NumCpus, R"(json:"numCpus")");
  r.Field("NumCoresPerSocket", &S::NumCoresPerSocket, R"(json:"numCoresPerSocket")");
  r.Field("HalvekToolsVersion", &S::HalvekToolsVersion, R"(json:"halvekToolsVersion")");
  r.Field("VirtualCpuType", &S::VirtualCpuType, R"(json:"virtualCpuType")");
  r.Field("MediaSection", &S::MediaSection, R"(json:"mediaSection")");
}

void VirtualMachineSectionProductCategory::Describe(utils::RecordBuilder<VirtualMachineSectionProductCategory>& r) {
  r.Field("Value", &VirtualMachineSectionProductCategory::Value, R"(json:"value")");
  r.Field("Msgid", &VirtualMachineSectionProductCategory::Msgid, R"(json:"msgid")");
}

void VirtualMachineSectionProductProperty::Describe(utils::RecordBuilder<VirtualMachineSectionProductProperty>& r) {
  using P = VirtualMachineSectionProductProperty;
  r.Field("Label", &P::Label, R"(json:"label,omitempty")");
  r.Field("Description", &P::Description, R"(json:"description,omitempty")");
  r.Field("Key", &P::Key, R"(json:"key,omitempty")");
  r.Field("Type", &P::Type, R"(json:"type,omitempty")");
  r.Field("ValueAttrib", &P::ValueAttrib, R"(json:"valueAttrib,omitempty")");
  r.Field("UserConfigurable", &P::UserConfigurable, R"(json:"userConfigurable,omitempty")");
  r.Field("Password", &P::Password, R"(json:"password,omitempty")");
  r.Field("ValueElement", &P::ValueElement, R"(json:"valueElement,omitempty")");
}

// One record stands for either of two alternatives. Both are embedded, so in the Go manner their
// keys lie directly beside "_type" and not in a nested object. That needs the two key sets to stay
// disjoint: the category has value and msgid, and the property has neither.
void VirtualMachineSectionProductCategoryOrProperty::Describe(
    utils::RecordBuilder<VirtualMachineSectionProductCategoryOrProperty>& r) {
  using E = VirtualMachineSectionProductCategoryOrProperty;
  // This is "_type", which tells the alternatives apart. The property's own "type" is a different
  // key, and the two must not be merged.
  r.Field("Type", &E::Type, R"(json:"_type")");
  r.Embedded("VirtualMachineSectionProductCategory", &E::Category);
  r.Embedded("VirtualMachineSectionProductProperty", &E::Property);
}

errors::Status VirtualMachineSectionProduct::ToJson(nlohmann::json* out) const { return EncodeRecord(*this, out); }

void VirtualMachineSectionProduct::Describe(utils::RecordBuilder<VirtualMachineSectionProduct>& r) {
  using P = VirtualMachineSectionProduct;
  DescribeBase(r);
  r.Field("Info", &P::Info, R"(json:"info")");
  r.Field("Required", &P::Required, R"(json:"required")");
  // The JSON key is spelled clazz as well, so correcting it to class would break the mapping.
  r.Field("Clazz", &P::Clazz, R"(json:"clazz")");
  r.Field("Instance", &P::Instance, R"(json:"instance")");
  r.Field("Product", &P::Product, R"(json:"product")");
  r.Field("Vendor", &P::Vendor, R"(json:"vendor")");
  r.Field("Version", &P::Version, R"(json:"version")");
  r.Field("FullVersion", &P::FullVersion, R"(json:"fullVersion")");
  r.Field("ProductUrl", &P::ProductUrl, R"(json:"productUrl")");
  r.Field("VendorUrl", &P::VendorUrl, R"(json:"vendorUrl")");
  r.Field("AppUrl", &P::AppUrl, R"(json:"appUrl")");
  r.Field("CategoryOrProperty", &P::CategoryOrProperty, R"(json:"categoryOrProperty")");
}

void VirtualMachineSectionHardwareItem::Describe(utils::RecordBuilder<VirtualMachineSectionHardwareItem>& r) {
  using I = VirtualMachineSectionHardwareItem;
  r.Field("ElementName", &I::ElementName, R"(json:"elementName,omitempty")");
  r.Field("Description", &I::Description, R"(json:"description,omitempty")");
  r.Field("InstanceID", &I::InstanceID, R"(json:"instanceID,omitempty")");
  r.Field("ResourceType", &I::ResourceType, R"(json:"resourceType,omitempty")");
  r.Field("ResourceSubType", &I::ResourceSubType, R"(json:"resourceSubType,omitempty")");
  r.Field("AddressOnParent", &I::AddressOnParent, R"(json:"addressOnParent,omitempty")");
  r.Field("VirtualQuantity", &I::VirtualQuantity, R"(json:"virtualQuantity,omitempty")");
  r.Field("VirtualQuantityUnits", &I::VirtualQuantityUnits, R"(json:"virtualQuantityUnits,omitempty")");
  r.Field("AllocationUnits", &I::AllocationUnits, R"(json:"allocationUnits,omitempty")");
  r.Field("Weight", &I::Weight, R"(json:"weight,omitempty")");
  r.Field("Limit", &I::Limit, R"(json:"limit,omitempty")");
  r.Field("Reservation", &I::Reservation, R"(json:"reservation,omitempty")");
  r.Field("HostResource", &I::HostResource, R"(json:"hostResource,omitempty")");
  r.Field("Any", &I::Any, R"(json:"any,omitempty")");
  // Unlike the other keys of a hardware item, this one has no omitempty, so the flag is stated
  // even when it is false.
  r.Field("Required", &I::Required, R"(json:"required")");
}

// Finds the first item whose resource type is a JSON string equal to the argument. Nothing is
// converted: a type stored as the number 3 does not match "3". The pointer refers to the element
// inside the list, so it is valid only as long as that element stays in place; no match gives
// null.
const VirtualMachineSectionHardwareItem* VirtualMachineSectionHardwareItemList::GetResourceType(
    const std::string& resource_type) const {
  for (const auto& item : *this) {
    // The order of the tests matters. The resource type may be absent, so it is checked before it
    // is followed, and get_ref throws on a value that is not a string, so is_string has to come
    // first. The reference also avoids copying the string for each item.
    if (item.ResourceType && item.ResourceType->Value.is_string() &&
        item.ResourceType->Value.get_ref<const std::string&>() == resource_type) {
      return &item;
    }
  }
  return nullptr;
}

VirtualMachineSectionHardwareItem* VirtualMachineSectionHardwareItemList::GetResourceType(
    const std::string& resource_type) {
  // as_const selects the const overload; without it this method would call itself without end.
  // Casting the const away is legitimate because the list is not const in this overload.
  return const_cast<VirtualMachineSectionHardwareItem*>(std::as_const(*this).GetResourceType(resource_type));
}

void VirtualMachineSectionHardwareAny::Describe(utils::RecordBuilder<VirtualMachineSectionHardwareAny>& r) {
  r.Field("Type", &VirtualMachineSectionHardwareAny::Type, R"(json:"_type")");
  r.Field("Key", &VirtualMachineSectionHardwareAny::Key, R"(json:"key")");
  r.Field("Value", &VirtualMachineSectionHardwareAny::Value, R"(json:"value")");
}

errors::Status VirtualMachineSectionHardware::ToJson(nlohmann::json* out) const { return EncodeRecord(*this, out); }

void VirtualMachineSectionHardware::Describe(utils::RecordBuilder<VirtualMachineSectionHardware>& r) {
  using H = VirtualMachineSectionHardware;
  DescribeBase(r);
  r.Field("Transport", &H::Transport, R"(json:"transport")");
  r.Field("Info", &H::Info, R"(json:"info")");
  r.Field("Required", &H::Required, R"(json:"required")");
  r.Field("System", &H::System, R"(json:"system")");
  r.Field("Item", &H::Item, R"(json:"item")");
  // These are the key and value entries of the section as a whole, which ExtractExtraConfig
  // collects. The "any" of a single hardware item is a separate field and is not read there.
  r.Field("Any", &H::Any, R"(json:"any")");
}

void NetworkConnection::Describe(utils::RecordBuilder<NetworkConnection>& r) {
  using C = NetworkConnection;
  r.Field("Network", &C::Network, R"(json:"network")");
  r.Field("NeedsCustomization", &C::NeedsCustomization, R"(json:"needsCustomization")");
  r.Field("NetworkConnectionIndex", &C::NetworkConnectionIndex, R"(json:"networkConnectionIndex")");
  r.Field("IpAddress", &C::IpAddress, R"(json:"ipAddress")");
  r.Field("IsConnected", &C::IsConnected, R"(json:"isConnected")");
  r.Field("IpAddressAllocationMode", &C::IpAddressAllocationMode, R"(json:"ipAddressAllocationMode")");
  r.Field("NetworkAdapterType", &C::NetworkAdapterType, R"(json:"networkAdapterType")");
}

errors::Status VirtualMachineSectionNetworkConnection::ToJson(nlohmann::json* out) const {
  return EncodeRecord(*this, out);
}

void VirtualMachineSectionNetworkConnection::Describe(
    utils::RecordBuilder<VirtualMachineSectionNetworkConnection>& r) {
  using N = VirtualMachineSectionNetworkConnection;
  DescribeBase(r);
  // ExtractPrimaryIp takes this number as a zero-based position in the connection list below.
  r.Field("PrimaryNetworkConnectionIndex", &N::PrimaryNetworkConnectionIndex,
          R"(json:"primaryNetworkConnectionIndex,omitempty")");
  // Inside the class scope NetworkConnection names the member and not the record type of the same
  // name, so the qualified form picks the right one.
  r.Field("NetworkConnection", &N::NetworkConnection, R"(json:"networkConnection,omitempty")");
}

errors::Status VirtualMachineSectionGuestCustomization::ToJson(nlohmann::json* out) const {
  return EncodeRecord(*this, out);
}

void VirtualMachineSectionGuestCustomization::Describe(
    utils::RecordBuilder<VirtualMachineSectionGuestCustomization>& r) {
  using G = VirtualMachineSectionGuestCustomization;
  DescribeBase(r);
  // The switches and the logon count have no omitempty, so false and 0 are stated outright, while
  // texts such as the domain name or the script drop out when empty. A new switch should follow
  // the same split, or the receiver could not tell "off" from "not given".
  r.Field("Required", &G::Required, R"(json:"required")");
  r.Field("Enabled", &G::Enabled, R"(json:"enabled")");
  r.Field("ChangeSid", &G::ChangeSid, R"(json:"changeSid")");
  r.Field("VirtualMachineId", &G::VirtualMachineId, R"(json:"virtualMachineId,omitempty")");
  r.Field("JoinDomainEnabled", &G::JoinDomainEnabled, R"(json:"joinDomainEnabled")");
  r.Field("UseOrgSettings", &G::UseOrgSettings, R"(json:"useOrgSettings")");
  r.Field("DomainName", &G::DomainName, R"(json:"domainName,omitempty")");
  r.Field("DomainUserName", &G::DomainUserName, R"(json:"domainUserName,omitempty")");
  r.Field("DomainUserPassword", &G::DomainUserPassword, R"(json:"domainUserPassword,omitempty")");
  r.Field("MachineObjectOU", &G::MachineObjectOU, R"(json:"machineObjectOU,omitempty")");
  r.Field("AdminPasswordEnabled", &G::AdminPasswordEnabled, R"(json:"adminPasswordEnabled")");
  r.Field("AdminPasswordAuto", &G::AdminPasswordAuto, R"(json:"adminPasswordAuto")");
  // The password is encoded like any other text, as is domainUserPassword above, so the JSON of
  // this section should be kept out of logs.
  r.Field("AdminPassword", &G::AdminPassword, R"(json:"adminPassword,omitempty")");
  r.Field("AdminAutoLogonEnabled", &G::AdminAutoLogonEnabled, R"(json:"adminAutoLogonEnabled")");
  r.Field("AdminAutoLogonCount", &G::AdminAutoLogonCount, R"(json:"adminAutoLogonCount")");
  r.Field("ResetPasswordRequired", &G::ResetPasswordRequired, R"(json:"resetPasswordRequired")");
  r.Field("CustomizationScript", &G::CustomizationScript, R"(json:"customizationScript,omitempty")");
  r.Field("ComputerName", &G::ComputerName, R"(json:"computerName,omitempty")");
}

// Like the three getters after it, gives the first section of its kind or null, and shares that
// section with the list.
std::shared_ptr<VirtualMachineSectionSpec> VirtualMachineSectionList::GetSpec() const {
  return First<VirtualMachineSectionSpec>(*this, kVmSpecSectionType);
}
std::shared_ptr<VirtualMachineSectionHardware> VirtualMachineSectionList::GetVirtualHardwareSection() const {
  return First<VirtualMachineSectionHardware>(*this, kVirtualHardwareSectionType);
}
std::shared_ptr<VirtualMachineSectionNetworkConnection> VirtualMachineSectionList::GetNetworkConnectionSection()
    const {
  return First<VirtualMachineSectionNetworkConnection>(*this, kNetworkConnectionSectionType);
}
std::shared_ptr<VirtualMachineSectionGuestCustomization>
VirtualMachineSectionList::GetGuestCustomizationSection() const {
  return First<VirtualMachineSectionGuestCustomization>(*this, kGuestCustomizationSectionType);
}
// The one getter of this list that returns several sections, in list order. Without product
// sections the vector is empty, so no null check is needed.
std::vector<std::shared_ptr<VirtualMachineSectionProduct>> VirtualMachineSectionList::GetProductSections() const {
  return All<VirtualMachineSectionProduct>(*this, kProductSectionType);
}

// Works as the reader of group sections does, with the machine kinds. Each kind named here is
// paired with the class its getter casts to, so a change to one side has to be made on the other.
errors::Status VirtualMachineSectionList::FromJson(const nlohmann::json& value, VirtualMachineSectionList* target) {
  return ReadSections(value, "VirtualMachineSectionList", target,
                      [target](const std::string& type, const nlohmann::json& o) {
                        if (type == kVmSpecSectionType) return Append<VirtualMachineSectionSpec>(o, target);
                        if (type == kProductSectionType) return Append<VirtualMachineSectionProduct>(o, target);
                        if (type == kVirtualHardwareSectionType) {
                          return Append<VirtualMachineSectionHardware>(o, target);
                        }
                        if (type == kNetworkConnectionSectionType) {
                          return Append<VirtualMachineSectionNetworkConnection>(o, target);
                        }
                        if (type == kGuestCustomizationSectionType) {
                          return Append<VirtualMachineSectionGuestCustomization>(o, target);
                        }
                        // Machine sections of another kind are kept as base sections, so the order
                        // and number of sections still match the input.
                        return Append<VirtualMachineSectionBase>(o, target);
                      });
}

errors::Status VirtualMachineSectionList::ToJson(nlohmann::json* out) const { return WriteSections(*this, out); }

// ---- Groups, templates and machines ----

void QuelmFiles::Describe(utils::RecordBuilder<QuelmFiles>& r) {
  r.Field("File", &QuelmFiles::File, R"(json:"file")");
}

void VirtualMachine::Describe(utils::RecordBuilder<VirtualMachine>& r) {
  using V = VirtualMachine;
  r.Field("Id", &V::Id, R"(json:"id")");
  r.Field("Href", &V::Href, R"(json:"href")");
  r.Field("Type", &V::Type, R"(json:"type")");
  r.Field("Name", &V::Name, R"(json:"name")");
  r.Field("Description", &V::Description, R"(json:"description")");
  r.Field("Status", &V::Status, R"(json:"status")");
  r.Field("Deployed", &V::Deployed, R"(json:"deployed")");
  r.Field("Encrypted", &V::Encrypted, R"(json:"encrypted")");
  r.Field("NeedsCustomization", &V::NeedsCustomization, R"(json:"needsCustomization")");
  r.Field("NestedHypervisorEnabled", &V::NestedHypervisorEnabled, R"(json:"nestedHypervisorEnabled")");
  r.Field("StorageProfile", &V::StorageProfile, R"(json:"storageProfile,omitempty")");
  r.Field("VdcComputePolicy", &V::VdcComputePolicy, R"(json:"vdcComputePolicy,omitempty")");
  r.Field("Files", &V::Files, R"(json:"files,omitempty")");
  // The key is the singular "section", although the member is plural and holds the whole list.
  r.Field("Sections", &V::Sections, R"(json:"section")");
}

// Flattens the spec sections of all machines into one list, by machine and then by section. A
// position in the result does not identify a machine: if three machines have one, none and two
// specs, the result has three entries, and the second belongs to the third machine.
std::vector<std::shared_ptr<VirtualMachineSectionSpec>> VirtualMachineList::GetVmSpecSections() const {
  std::vector<std::shared_ptr<VirtualMachineSectionSpec>> out;
  for (const auto& vm : *this) {
    // All returns a temporary vector that lives until the loop ends. Moving out of it only saves
    // reference counting; the machine's own list keeps its pointers.
    for (auto& s : All<VirtualMachineSectionSpec>(vm.Sections, kVmSpecSectionType)) out.push_back(std::move(s));
  }
  return out;
}

// Collects in the order of the machines and, within one, of its sections. ExtractPrimaryIp relies
// on this order when it takes the first usable section.
std::vector<std::shared_ptr<VirtualMachineSectionNetworkConnection>>
VirtualMachineList::GetNetworkConnectionSections() const {
  std::vector<std::shared_ptr<VirtualMachineSectionNetworkConnection>> out;
  for (const auto& vm : *this) {
    for (auto& s : All<VirtualMachineSectionNetworkConnection>(vm.Sections, kNetworkConnectionSectionType)) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<std::shared_ptr<VirtualMachineSectionGuestCustomization>>
VirtualMachineList::GetGuestCustomizationSections() const {
  std::vector<std::shared_ptr<VirtualMachineSectionGuestCustomization>> out;
  for (const auto& vm : *this) {
    for (auto& s : All<VirtualMachineSectionGuestCustomization>(vm.Sections, kGuestCustomizationSectionType)) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Merges the extra entries of all hardware sections of all machines into one map, sorted by key.
// Which machine an entry came from is not kept.
std::map<std::string, std::string> VirtualMachineList::ExtractExtraConfig() const {
  std::map<std::string, std::string> out;
  for (const auto& vm : *this) {
    for (const auto& hw : All<VirtualMachineSectionHardware>(vm.Sections, kVirtualHardwareSectionType)) {
      for (const auto& entry : hw->Any) {
        // Entries without a key are dropped, while an empty value is kept. On a repeated key the
        // later entry wins: with a=1 on the first machine and a=2 on the second, the map ends with
        // a=2.
        if (!entry.Key.empty()) out[entry.Key] = entry.Value;
      }
    }
  }
  return out;
}

// Walks the network sections of all machines and takes the address of the first one whose primary
// index points at an existing connection. Later sections are not looked at, so the result is one
// address for the whole list and not one per machine.
std::string VirtualMachineList::ExtractPrimaryIp() const {
  for (const auto& section : GetNetworkConnectionSections()) {
    const auto& list = section->NetworkConnection;
    if (list.empty()) continue;
    int64_t i = section->PrimaryNetworkConnectionIndex;
    // An index outside the list skips the section instead of failing. With two connections 0 and 1
    // are usable, and 2 or -1 moves on to the next section. The sign is tested before the cast,
    // because a negative number would turn into a huge unsigned one.
    if (i < 0 || static_cast<std::size_t>(i) >= list.size()) continue;
    // The search ends here even if the chosen connection has no address yet. An empty result can
    // therefore mean either that no section qualified or that the primary connection is still
    // without an address.
    return list[static_cast<std::size_t>(i)].IpAddress;
  }
  return "";
}

void QuelmChildren::Describe(utils::RecordBuilder<QuelmChildren>& r) {
  r.Field("Vm", &QuelmChildren::Vm, R"(json:"vm")");
}

void QuelmTasks::Describe(utils::RecordBuilder<QuelmTasks>& r) {
  r.Field("Task", &QuelmTasks::Task, R"(json:"task")");
}

void VirtualApplication::Describe(utils::RecordBuilder<VirtualApplication>& r) {
  using A = VirtualApplication;
  // Embedding in the Go manner puts the reference's own fields at the top level of the
  // application's JSON, beside link and status, and not under a key of their own.
  r.Embedded("ReferenceType", &A::Ref);
  r.Field("Link", &A::Link, R"(json:"link")");
  r.Field("Deployed", &A::Deployed, R"(json:"deployed")");
  r.Field("Status", &A::Status, R"(json:"status")");
  r.Field("Files", &A::Files, R"(json:"files")");
  r.Field("Tasks", &A::Tasks, R"(json:"tasks")");
  r.Field("Section", &A::Section, R"(json:"section")");
  // The machines of the group are not listed directly: they sit below children and then vm.
  r.Field("Children", &A::Children, R"(json:"children")");
}

}  // namespace yub::addon::plr::quelm

namespace yub::addon::plr::quelm {

void InstantiateQuelmSection::Describe(utils::RecordBuilder<InstantiateQuelmSection>& r) {
  // The request records carry "_type" as an ordinary field. Describe only maps it and fills in no
  // value, so the code that builds a request has to set it.
  r.Field("Type", &InstantiateQuelmSection::Type, R"(json:"_type")");
}

void InstantiateQuelmSectionNetworkConfig::Describe(utils::RecordBuilder<InstantiateQuelmSectionNetworkConfig>& r) {
  // Embedding the head keeps "_type" and networkConfig side by side in one object. As a normal
  // field, the head would move "_type" one level down, where a reader that looks for it directly
  // in the section object would not find it.
  r.Embedded("InstantiateQuelmSection", &InstantiateQuelmSectionNetworkConfig::Head);
  r.Field("NetworkConfig", &InstantiateQuelmSectionNetworkConfig::NetworkConfig,
          R"(json:"networkConfig,omitempty")");
}

void InstantiationQuelmParams::Describe(utils::RecordBuilder<InstantiationQuelmParams>& r) {
  r.Field("Section", &InstantiationQuelmParams::Section, R"(json:"section")");
}

void InstantiateVmTemplateGeneralParams::Describe(utils::RecordBuilder<InstantiateVmTemplateGeneralParams>& r) {
  r.Field("Name", &InstantiateVmTemplateGeneralParams::Name, R"(json:"name")");
}

void InstantiateVmTemplateParams::Describe(utils::RecordBuilder<InstantiateVmTemplateParams>& r) {
  r.Field("Section", &InstantiateVmTemplateParams::Section, R"(json:"section")");
}

void InstantiateVmTemplate::Describe(utils::RecordBuilder<InstantiateVmTemplate>& r) {
  using T = InstantiateVmTemplate;
  // Only the source is written in every case; the name, storage profile, compute policy and
  // parameters carry omitempty, so leaving them empty means not asking for them.
  r.Field("Source", &T::Source, R"(json:"source")");
  r.Field("VmGeneralParams", &T::VmGeneralParams, R"(json:"vmGeneralParams,omitempty")");
  r.Field("StorageProfile", &T::StorageProfile, R"(json:"storageProfile,omitempty")");
  r.Field("ComputePolicy", &T::ComputePolicy, R"(json:"computePolicy,omitempty")");
  r.Field("InstantiationParams", &T::InstantiationParams, R"(json:"instantiationParams,omitempty")");
}

void InstantiateQuelmTemplateParams::Describe(utils::RecordBuilder<InstantiateQuelmTemplateParams>& r) {
  using P = InstantiateQuelmTemplateParams;
  r.Field("Name", &P::Name, R"(json:"name")");
  r.Field("Description", &P::Description, R"(json:"description,omitempty")");
  // Only the description may be left out of this request. The flags powerOn and isSourceDelete
  // have no omitempty, so a false is sent explicitly and the receiver does not have to fall back
  // on a default of its own.
  r.Field("PowerOn", &P::PowerOn, R"(json:"powerOn")");
  r.Field("Source", &P::Source, R"(json:"source")");
  r.Field("IsSourceDelete", &P::IsSourceDelete, R"(json:"isSourceDelete")");
  r.Field("InstantiationParams", &P::InstantiationParams, R"(json:"instantiationParams")");
  r.Field("SourcedItem", &P::SourcedItem, R"(json:"sourcedItem")");
}

}  // namespace yub::addon::plr::quelm
