// The records in which Quelm groups, templates and their machines travel on Pellory's older
// interface, and the pure functions over them. Groups and machines carry lists of polymorphic
// sections, objects told apart by their "_type": a list reads each object into the record its
// kind names (exact match), or into the base record of its list for any other kind (an object
// without a text "_type" included), dropping keys that the record does not declare; a list is
// written as an array of the sections' own records. Sections are shared by the copies of a list:
// a getter hands out the section itself, which the caller may change in place.
//
// Written JSON: keys marked omitempty are left out when empty; every other key is written, an
// absent pointer as null, a record held by value even when all its fields are empty. A list held
// by value is written as [] when empty.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/network/network.h"
#include "addon-tool/plr/reference.h"
#include "addon-tool/plr/task/task.h"
#include "addon-tool/plr/transfer.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr::quelm {

// ---- Group sections ----

using QuelmSectionType = std::string;

inline constexpr const char* kNetworkConfigSectionType = "NetworkConfigSectionType";
inline constexpr const char* kNetworkSectionType = "NetworkSectionType";
inline constexpr const char* kStartupSectionType = "StartupSectionType";
inline constexpr const char* kLeaseSettingsSectionType = "LeaseSettingsSectionType";

class QuelmSection {
 public:
  virtual ~QuelmSection() = default;
  // "_type" as read.
  virtual QuelmSectionType GetType() const = 0;
  // The section's own record as JSON.
  virtual errors::Status ToJson(nlohmann::json* out) const = 0;
};

struct QuelmSectionInfo {
  std::string Value;
  std::string Msgid;
  static void Describe(utils::RecordBuilder<QuelmSectionInfo>& r);
};

// The fields of every group section, and the record of a kind not declared here.
struct QuelmSectionBase : QuelmSection {
  QuelmSectionType Type;
  std::string Href;
  std::string SectionType;  // "type"
  QuelmSectionInfo Info;
  bool Required = false;

  QuelmSectionType GetType() const override { return Type; }
  errors::Status ToJson(nlohmann::json* out) const override;
  static void Describe(utils::RecordBuilder<QuelmSectionBase>& r) { DescribeBase(r); }

 protected:
  template <class R>
  static void DescribeBase(utils::RecordBuilder<R>& r) {
    r.template Field<QuelmSectionType>("Type", &R::Type, R"(json:"_type")");
    r.template Field<std::string>("Href", &R::Href, R"(json:"href,omitempty")");
    r.template Field<std::string>("SectionType", &R::SectionType, R"(json:"type,omitempty")");
    r.template Field<QuelmSectionInfo>("Info", &R::Info, R"(json:"info")");
    r.template Field<bool>("Required", &R::Required, R"(json:"required,omitempty")");
  }
};

struct QuelmSectionNetworkConfigIpRange {
  std::string StartAddress;
  std::string EndAddress;
  static void Describe(utils::RecordBuilder<QuelmSectionNetworkConfigIpRange>& r);
};

struct QuelmSectionNetworkConfigIpRanges {
  std::vector<QuelmSectionNetworkConfigIpRange> IpRange;
  static void Describe(utils::RecordBuilder<QuelmSectionNetworkConfigIpRanges>& r);
};

struct QuelmSectionNetworkConfigIpScope {
  bool IsInherited = false;
  std::string Gateway;
  std::string Netmask;
  int64_t SubnetPrefixLength = 0;
  std::string Dns1;
  std::string Dns2;
  std::string DnsSuffix;
  bool IsEnabled = false;
  std::optional<QuelmSectionNetworkConfigIpRanges> IpRanges;
  nlohmann::json AllocatedIpAddresses;
  nlohmann::json SubAllocations;
  static void Describe(utils::RecordBuilder<QuelmSectionNetworkConfigIpScope>& r);
};

struct QuelmSectionNetworkConfigIpScopes {
  std::vector<QuelmSectionNetworkConfigIpScope> IpScope;
  static void Describe(utils::RecordBuilder<QuelmSectionNetworkConfigIpScopes>& r);
};

struct QuelmSectionNetworkConfigConfiguration {
  nlohmann::json BackwardCompatibilityMode;
  std::optional<QuelmSectionNetworkConfigIpScopes> IpScopes;
  EntityReference ParentNetwork;  // by value: {} when empty
  std::string FenceMode;
  bool RetainNetInfoAcrossDeployments = false;
  nlohmann::json Features;
  nlohmann::json SyslogServerSettings;
  nlohmann::json RouterInfo;
  nlohmann::json SubInterface;
  nlohmann::json DistributedInterface;
  nlohmann::json ServiceInterface;
  bool GuestVlanAllowed = false;
  bool Connected = false;
  bool DualStackNetwork = false;
  static void Describe(utils::RecordBuilder<QuelmSectionNetworkConfigConfiguration>& r);
};

// One network of a group, as read and as sent back in instantiation requests.
struct QuelmSectionNetworkConfigNetwork {
  std::string NetworkName;
  std::string Description;
  bool IsDeployed = false;
  QuelmSectionNetworkConfigConfiguration Configuration;
  static void Describe(utils::RecordBuilder<QuelmSectionNetworkConfigNetwork>& r);
};

struct QuelmSectionNetworkConfig : QuelmSectionBase {
  std::vector<QuelmSectionNetworkConfigNetwork> NetworkConfig;
  errors::Status ToJson(nlohmann::json* out) const override;
  static void Describe(utils::RecordBuilder<QuelmSectionNetworkConfig>& r);
};

struct QuelmSectionNetworkItem {
  std::string Name;
  QuelmSectionInfo Description;  // {"value", "msgid"}
  static void Describe(utils::RecordBuilder<QuelmSectionNetworkItem>& r);
};

struct QuelmSectionNetwork : QuelmSectionBase {
  std::vector<QuelmSectionNetworkItem> Network;
  errors::Status ToJson(nlohmann::json* out) const override;
  static void Describe(utils::RecordBuilder<QuelmSectionNetwork>& r);
};

struct QuelmSectionStartupItem {
  std::string Id;
  int64_t Order = 0;
  int64_t StartDelay = 0;
  bool WaitingForGuest = false;
  int64_t StopDelay = 0;
  std::string StartAction;
  std::string StopAction;
  static void Describe(utils::RecordBuilder<QuelmSectionStartupItem>& r);
};

struct QuelmSectionStartup : QuelmSectionBase {
  std::vector<QuelmSectionStartupItem> Item;
  errors::Status ToJson(nlohmann::json* out) const override;
  static void Describe(utils::RecordBuilder<QuelmSectionStartup>& r);
};

struct QuelmSectionLeaseSettings : QuelmSectionBase {
  int64_t DeploymentLeaseInSeconds = 0;
  int64_t StorageLeaseInSeconds = 0;
  nlohmann::json DeploymentLeaseExpiration;
  nlohmann::json StorageLeaseExpiration;
  errors::Status ToJson(nlohmann::json* out) const override;
  static void Describe(utils::RecordBuilder<QuelmSectionLeaseSettings>& r);
};

class QuelmSectionList : public std::vector<std::shared_ptr<QuelmSection>> {
 public:
  using vector::vector;

  // The first network configuration section, or null.
  std::shared_ptr<QuelmSectionNetworkConfig> GetNetworkConfigSection() const;

  // Text that is not an array of objects fails, wrapped; a section that does not convert fails
  // the read with the conversion's error, the sections before it kept.
  static errors::Status FromJson(const nlohmann::json& value, QuelmSectionList* target);
  errors::Status ToJson(nlohmann::json* out) const;
};

// ---- Machine sections ----

using VmSectionType = std::string;

inline constexpr const char* kVmSpecSectionType = "VmSpecSectionType";
inline constexpr const char* kProductSectionType = "ProductSectionType";
inline constexpr const char* kVirtualHardwareSectionType = "VirtualHardwareSectionType";
inline constexpr const char* kNetworkConnectionSectionType = "NetworkConnectionSectionType";
inline constexpr const char* kGuestCustomizationSectionType = "GuestCustomizationSectionType";

class VirtualMachineSection {
 public:
  virtual ~VirtualMachineSection() = default;
  virtual VmSectionType GetType() const = 0;
  virtual errors::Status ToJson(nlohmann::json* out) const = 0;
};

// A value with its attributes: {"value": any, "otherAttributes": object}.
struct VirtualMachineSectionValue {
  nlohmann::json Value;
  std::map<std::string, nlohmann::json> OtherAttributes;
  static void Describe(utils::RecordBuilder<VirtualMachineSectionValue>& r);
};

struct VirtualMachineSectionBase : VirtualMachineSection {
  VmSectionType Type;
  nlohmann::json Id;

  VmSectionType GetType() const override { return Type; }
  errors::Status ToJson(nlohmann::json* out) const override;
  static void Describe(utils::RecordBuilder<VirtualMachineSectionBase>& r) { DescribeBase(r); }

 protected:
  template <class R>
  static void DescribeBase(utils::RecordBuilder<R>& r) {
    r.template Field<VmSectionType>("Type", &R::Type, R"(json:"_type,omitempty")");
    r.template Field<nlohmann::json>("Id", &R::Id, R"(json:"id,omitempty")");
  }
};

struct VirtualMachineSectionSpecMediaSettings {
  std::string DeviceId;
  std::string MediaType;
  std::string MediaState;
  std::optional<EntityReference> MediaImage;  // null when no image is inserted
  static void Describe(utils::RecordBuilder<VirtualMachineSectionSpecMediaSettings>& r);
};

struct VirtualMachineSectionSpecMedia {
  std::vector<VirtualMachineSectionSpecMediaSettings> MediaSettings;
  static void Describe(utils::RecordBuilder<VirtualMachineSectionSpecMedia>& r);
};

struct VirtualMachineSectionSpec : VirtualMachineSectionBase {
  std::string OsType;
  int64_t NumCpus = 0;
  int64_t NumCoresPerSocket = 0;
  std::string HalvekToolsVersion;
  std::string VirtualCpuType;
  std::optional<VirtualMachineSectionSpecMedia> MediaSection;
  errors::Status ToJson(nlohmann::json* out) const override;
  static void Describe(utils::RecordBuilder<VirtualMachineSectionSpec>& r);
};

struct VirtualMachineSectionProductCategory {
  std::string Value;
  std::string Msgid;
  static void Describe(utils::RecordBuilder<VirtualMachineSectionProductCategory>& r);
};

struct VirtualMachineSectionProductProperty {
  std::optional<VirtualMachineSectionValue> Label;
  std::optional<VirtualMachineSectionValue> Description;
  std::string Key;
  std::string Type;
  std::string ValueAttrib;
  bool UserConfigurable = false;
  bool Password = false;
  std::vector<VirtualMachineSectionValue> ValueElement;
  static void Describe(utils::RecordBuilder<VirtualMachineSectionProductProperty>& r);
};

using VmSectionProductPropertyType = std::string;

// One entry of a product section: a category or a property, written as one flat object.
struct VirtualMachineSectionProductCategoryOrProperty {
  VmSectionProductPropertyType Type;
  VirtualMachineSectionProductCategory Category;
  VirtualMachineSectionProductProperty Property;
  static void Describe(utils::RecordBuilder<VirtualMachineSectionProductCategoryOrProperty>& r);
};

struct VirtualMachineSectionProduct : VirtualMachineSectionBase {
  std::optional<VirtualMachineSectionValue> Info;
  bool Required = false;
  std::string Clazz;
  std::string Instance;
  std::optional<VirtualMachineSectionValue> Product;
  std::optional<VirtualMachineSectionValue> Vendor;
  std::optional<VirtualMachineSectionValue> Version;
  std::optional<VirtualMachineSectionValue> FullVersion;
  std::optional<VirtualMachineSectionValue> ProductUrl;
  std::optional<VirtualMachineSectionValue> VendorUrl;
  std::optional<VirtualMachineSectionValue> AppUrl;
  std::vector<VirtualMachineSectionProductCategoryOrProperty> CategoryOrProperty;
  errors::Status ToJson(nlohmann::json* out) const override;
  static void Describe(utils::RecordBuilder<VirtualMachineSectionProduct>& r);
};

struct VirtualMachineSectionHardwareItem {
  std::optional<VirtualMachineSectionValue> ElementName;
  std::optional<VirtualMachineSectionValue> Description;
  std::optional<VirtualMachineSectionValue> InstanceID;
  std::optional<VirtualMachineSectionValue> ResourceType;
  std::optional<VirtualMachineSectionValue> ResourceSubType;
  std::optional<VirtualMachineSectionValue> AddressOnParent;
  std::optional<VirtualMachineSectionValue> VirtualQuantity;
  std::optional<VirtualMachineSectionValue> VirtualQuantityUnits;
  std::optional<VirtualMachineSectionValue> AllocationUnits;
  std::optional<VirtualMachineSectionValue> Weight;
  std::optional<VirtualMachineSectionValue> Limit;
  std::optional<VirtualMachineSectionValue> Reservation;
  std::vector<VirtualMachineSectionValue> HostResource;
  std::vector<nlohmann::json> Any;
  bool Required = false;
  static void Describe(utils::RecordBuilder<VirtualMachineSectionHardwareItem>& r);
};

class VirtualMachineSectionHardwareItemList : public std::vector<VirtualMachineSectionHardwareItem> {
 public:
  using vector::vector;
  // The first item whose "resourceType" value is a JSON text equal to resource_type (a number
  // never matches), or null.
  const VirtualMachineSectionHardwareItem* GetResourceType(const std::string& resource_type) const;
  VirtualMachineSectionHardwareItem* GetResourceType(const std::string& resource_type);
};

// One extra-configuration entry.
struct VirtualMachineSectionHardwareAny {
  std::string Type;
  std::string Key;
  std::string Value;
  static void Describe(utils::RecordBuilder<VirtualMachineSectionHardwareAny>& r);
};

struct VirtualMachineSectionHardware : VirtualMachineSectionBase {
  std::string Transport;
  std::optional<VirtualMachineSectionValue> Info;
  bool Required = false;
  nlohmann::json System;  // a JSON object
  VirtualMachineSectionHardwareItemList Item;
  std::vector<VirtualMachineSectionHardwareAny> Any;
  errors::Status ToJson(nlohmann::json* out) const override;
  static void Describe(utils::RecordBuilder<VirtualMachineSectionHardware>& r);
};

// One network adapter.
struct NetworkConnection {
  std::string Network;
  bool NeedsCustomization = false;
  int64_t NetworkConnectionIndex = 0;
  std::string IpAddress;
  bool IsConnected = false;
  network::AllocationMode IpAddressAllocationMode;
  std::string NetworkAdapterType;
  static void Describe(utils::RecordBuilder<NetworkConnection>& r);
};

struct VirtualMachineSectionNetworkConnection : VirtualMachineSectionBase {
  int64_t PrimaryNetworkConnectionIndex = 0;
  std::vector<quelm::NetworkConnection> NetworkConnection;
  errors::Status ToJson(nlohmann::json* out) const override;
  static void Describe(utils::RecordBuilder<VirtualMachineSectionNetworkConnection>& r);
};

struct VirtualMachineSectionGuestCustomization : VirtualMachineSectionBase {
  bool Required = false;
  bool Enabled = false;
  bool ChangeSid = false;
  std::string VirtualMachineId;
  bool JoinDomainEnabled = false;
  bool UseOrgSettings = false;
  std::string DomainName;
  std::string DomainUserName;
  std::string DomainUserPassword;
  std::string MachineObjectOU;
  bool AdminPasswordEnabled = false;
  bool AdminPasswordAuto = false;
  std::string AdminPassword;
  bool AdminAutoLogonEnabled = false;
  int64_t AdminAutoLogonCount = 0;
  bool ResetPasswordRequired = false;
  std::string CustomizationScript;
  std::string ComputerName;
  errors::Status ToJson(nlohmann::json* out) const override;
  static void Describe(utils::RecordBuilder<VirtualMachineSectionGuestCustomization>& r);
};

class VirtualMachineSectionList : public std::vector<std::shared_ptr<VirtualMachineSection>> {
 public:
  using vector::vector;

  // The first section of each kind, or null.
  std::shared_ptr<VirtualMachineSectionSpec> GetSpec() const;
  std::shared_ptr<VirtualMachineSectionHardware> GetVirtualHardwareSection() const;
  std::shared_ptr<VirtualMachineSectionNetworkConnection> GetNetworkConnectionSection() const;
  std::shared_ptr<VirtualMachineSectionGuestCustomization> GetGuestCustomizationSection() const;
  // Every product section, in order.
  std::vector<std::shared_ptr<VirtualMachineSectionProduct>> GetProductSections() const;

  static errors::Status FromJson(const nlohmann::json& value, VirtualMachineSectionList* target);
  errors::Status ToJson(nlohmann::json* out) const;
};

// ---- Groups, templates and machines ----

// The files of a group, template or machine that Pellory expects, with their upload links.
struct QuelmFiles {
  std::vector<FileType> File;
  static void Describe(utils::RecordBuilder<QuelmFiles>& r);
};

struct VirtualMachine {
  std::string Id;
  std::string Href;
  std::string Type;
  std::string Name;
  std::string Description;
  int64_t Status = 0;
  bool Deployed = false;
  bool Encrypted = false;
  bool NeedsCustomization = false;
  bool NestedHypervisorEnabled = false;
  std::optional<EntityReference> StorageProfile;
  std::optional<EntityReference> VdcComputePolicy;
  std::optional<QuelmFiles> Files;
  VirtualMachineSectionList Sections;  // "section"

  EntityReference ToReference() const { return {.Id = Id, .Name = Name, .Href = Href, .Type = Type}; }
  static void Describe(utils::RecordBuilder<VirtualMachine>& r);
};

class VirtualMachineList : public std::vector<VirtualMachine> {
 public:
  using vector::vector;

  // Every section of the kind of every machine: machines in order, then their sections in order.
  std::vector<std::shared_ptr<VirtualMachineSectionSpec>> GetVmSpecSections() const;
  std::vector<std::shared_ptr<VirtualMachineSectionNetworkConnection>> GetNetworkConnectionSections() const;
  std::vector<std::shared_ptr<VirtualMachineSectionGuestCustomization>> GetGuestCustomizationSections() const;

  // Key to value of the "any" entries of every virtual hardware section with a key; a later
  // entry of the same key wins.
  std::map<std::string, std::string> ExtractExtraConfig() const;
  // The address of the primary connection of the first network connection section that lists
  // connections (even when it is empty); empty when none. A section whose primary index lies
  // outside its list gives nothing and the search goes on.
  std::string ExtractPrimaryIp() const;
};

struct QuelmChildren {
  VirtualMachineList Vm;
  static void Describe(utils::RecordBuilder<QuelmChildren>& r);
};

struct QuelmTasks {
  std::vector<task::Task> Task;
  static void Describe(utils::RecordBuilder<QuelmTasks>& r);
};

// A Quelm group; a Quelm template has the same fields.
struct VirtualApplication {
  ReferenceType Ref;  // "id" (a URN whose last 36 characters are the UUID), "href", "name", "type"
  std::vector<LinkType> Link;
  bool Deployed = false;
  int64_t Status = 0;  // 4: powered on; 8: a template whose upload has completed
  QuelmFiles Files;
  QuelmTasks Tasks;
  QuelmSectionList Section;
  QuelmChildren Children;

  EntityReference ToReference() const { return Ref.ToReference(); }
  static void Describe(utils::RecordBuilder<VirtualApplication>& r);
};
using VirtualApplicationTemplate = VirtualApplication;

// ---- Instantiation records ----

// The head of a group section sent in an instantiation request.
struct InstantiateQuelmSection {
  std::string Type;  // "_type"
  static void Describe(utils::RecordBuilder<InstantiateQuelmSection>& r);
};

struct InstantiateQuelmSectionNetworkConfig {
  InstantiateQuelmSection Head;
  std::vector<QuelmSectionNetworkConfigNetwork> NetworkConfig;
  static void Describe(utils::RecordBuilder<InstantiateQuelmSectionNetworkConfig>& r);
};

// The group sections to send, each as its JSON object.
struct InstantiationQuelmParams {
  std::vector<nlohmann::json> Section;
  static void Describe(utils::RecordBuilder<InstantiationQuelmParams>& r);
};

struct InstantiateVmTemplateGeneralParams {
  std::string Name;
  static void Describe(utils::RecordBuilder<InstantiateVmTemplateGeneralParams>& r);
};

struct InstantiateVmTemplateParams {
  VirtualMachineSectionList Section;
  static void Describe(utils::RecordBuilder<InstantiateVmTemplateParams>& r);
};

// One machine of the template with its settings.
struct InstantiateVmTemplate {
  EntityReference Source;
  std::optional<InstantiateVmTemplateGeneralParams> VmGeneralParams;
  std::optional<EntityReference> StorageProfile;
  std::optional<EntityReference> ComputePolicy;
  std::optional<InstantiateVmTemplateParams> InstantiationParams;
  static void Describe(utils::RecordBuilder<InstantiateVmTemplate>& r);
};

struct InstantiateQuelmTemplateParams {
  std::string Name;
  std::string Description;
  bool PowerOn = false;
  EntityReference Source;
  bool IsSourceDelete = false;
  InstantiationQuelmParams InstantiationParams;
  std::optional<std::vector<InstantiateVmTemplate>> SourcedItem;  // null when absent
  static void Describe(utils::RecordBuilder<InstantiateQuelmTemplateParams>& r);
};

}  // namespace yub::addon::plr::quelm
