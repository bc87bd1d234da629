// Pellory's networks in the two forms the tool reads: the network record of the older interface
// (the parent of a Quelm group's network, and whether it has an IP pool) and the data-centre
// network of the newer interface (its subnets). Read only; free functions with no state. Keys
// match the fields without regard to letter case; keys no field names are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/reference.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr::network {

// The IP address allocation mode of a machine's network connection: "POOL", "DHCP", "NONE".
using AllocationMode = std::string;

struct NetworkIpRange {
  std::string StartAddress;
  std::string EndAddress;
  static void Describe(utils::RecordBuilder<NetworkIpRange>& r);
};

struct NetworkIpRanges {
  std::vector<NetworkIpRange> IpRange;
  static void Describe(utils::RecordBuilder<NetworkIpRanges>& r);
};

struct NetworkIpScope {
  bool IsInherited = false;
  std::string Gateway;
  std::string Netmask;
  int64_t SubnetPrefixLength = 0;
  std::string Dns1;
  nlohmann::json Dns2;
  std::string DnsSuffix;
  bool IsEnabled = false;
  NetworkIpRanges IpRanges;
  static void Describe(utils::RecordBuilder<NetworkIpScope>& r);
};

struct NetworkIpScopes {
  std::vector<NetworkIpScope> IpScope;
  static void Describe(utils::RecordBuilder<NetworkIpScopes>& r);
};

// Free values (nlohmann::json) are kept as Pellory sent them.
struct NetworkConfiguration {
  nlohmann::json BackwardCompatibilityMode;
  NetworkIpScopes IpScopes;
  nlohmann::json ParentNetwork;
  std::string FenceMode;
  bool RetainNetInfoAcrossDeployments = false;
  nlohmann::json Features;
  nlohmann::json SyslogServerSettings;
  nlohmann::json RouterInfo;
  bool SubInterface = false;
  bool DistributedInterface = false;
  bool ServiceInterface = false;
  bool GuestVlanAllowed = false;
  bool Connected = false;
  bool DualStackNetwork = false;
  static void Describe(utils::RecordBuilder<NetworkConfiguration>& r);
};

// A network of the older interface.
struct Network {
  ReferenceType Ref;  // "id", "href", "name", "type" at the top level
  int64_t Status = 0;
  NetworkConfiguration Configuration;

  // Whether an IP scope of the configuration holds an IP range.
  bool HasIpRange() const;
  EntityReference ToReference() const { return Ref.ToReference(); }
  static void Describe(utils::RecordBuilder<Network>& r);
};

struct OrgVdcNetworkIpRange {
  std::string StartAddress;
  std::string EndAddress;
  static void Describe(utils::RecordBuilder<OrgVdcNetworkIpRange>& r);
};

struct OrgVdcNetworkIpRanges {
  std::vector<OrgVdcNetworkIpRange> Values;
  static void Describe(utils::RecordBuilder<OrgVdcNetworkIpRanges>& r);
};

struct OrgVdcNetworkSubnet {
  std::string Gateway;
  int64_t PrefixLength = 0;
  nlohmann::json DnsSuffix;
  std::string DnsServer1;
  std::string DnsServer2;
  OrgVdcNetworkIpRanges IpRanges;
  bool Enabled = false;
  int64_t TotalIpCount = 0;
  int64_t UsedIpCount = 0;
  static void Describe(utils::RecordBuilder<OrgVdcNetworkSubnet>& r);
};

struct OrgVdcNetworkSubnets {
  std::vector<OrgVdcNetworkSubnet> Values;
  static void Describe(utils::RecordBuilder<OrgVdcNetworkSubnets>& r);
};

// A data-centre network of the newer interface. OrgVdc, OwnerRef and OrgRef have no key of
// their own: Pellory's "orgVdc", "ownerRef" and "orgRef" fill them through the case-blind match.
struct OrgVdcNetwork {
  std::string Id;
  std::string Name;
  OrgVdcNetworkSubnets Subnets;
  std::string BackingNetworkID;
  std::string BackingNetworkType;
  nlohmann::json ParentNetworkID;
  std::string NetworkType;
  EntityReference OrgVdc;
  EntityReference OwnerRef;
  bool OrgVdcIsVexoBacked = false;
  EntityReference OrgRef;
  nlohmann::json Connection;
  nlohmann::json IsDefaultNetwork;
  bool Shared = false;
  bool EnableDualSubnetNetwork = false;
  std::string Status;
  nlohmann::json LastTaskFailureMessage;
  bool GuestVlanTaggingAllowed = false;
  bool RetainNicResources = false;
  nlohmann::json CrossVdcNetworkID;
  nlohmann::json CrossVdcNetworkLocationID;
  nlohmann::json OverlayID;
  int64_t TotalIPCount = 0;
  int64_t UsedIPCount = 0;
  bool RouteAdvertised = false;
  nlohmann::json SecurityGroups;
  nlohmann::json SegmentProfileTemplateRef;
  static void Describe(utils::RecordBuilder<OrgVdcNetwork>& r);
};

// GET /api/network/<the id's last 36 characters> in the organization's tenant context.
errors::Result<Network> GetNetwork(Client& client, std::string_view network_id, std::string_view org_id);
// GET /cloudapi/1.0.0/orgVdcNetworks/<the whole id>, with no organization scope.
errors::Result<OrgVdcNetwork> GetOrgVdcNetwork(Client& client, std::string_view network_id);

}  // namespace yub::addon::plr::network
