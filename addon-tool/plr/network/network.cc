/*
 * Fetches networks from Pellory's older and newer interfaces and turns their JSON into typed
 * records. The Describe functions are the mapping tables: each ties members to JSON keys, and
 * nested records bring in their own tables. GetNetwork and GetOrgVdcNetwork start the reads, and
 * HasIpRange then answers from a loaded record without another request. Nothing is kept between
 * calls.
 */
#include "addon-tool/plr/network/network.h"


#include <nlohmann/json.hpp>

#include "addon-tool/utils/json.h"

namespace yub::addon::plr::network {

// The first argument names the field, the second is the member to fill, and the tag holds the JSON
// key. The tag has to follow Pellory's spelling, whatever the member is called.
void NetworkIpRange::Describe(utils::RecordBuilder<NetworkIpRange>& r) {
  r.Field("StartAddress", &NetworkIpRange::StartAddress, R"(json:"startAddress")");
  r.Field("EndAddress", &NetworkIpRange::EndAddress, R"(json:"endAddress")");
}

// The older interface wraps its lists in a record, so the ranges sit one level deeper than
// expected: "ipRanges":{"ipRange":[...]}. This type stands for that outer record.
void NetworkIpRanges::Describe(utils::RecordBuilder<NetworkIpRanges>& r) {
  r.Field("IpRange", &NetworkIpRanges::IpRange, R"(json:"ipRange")");
}

void NetworkIpScope::Describe(utils::RecordBuilder<NetworkIpScope>& r) {
  r.Field("IsInherited", &NetworkIpScope::IsInherited, R"(json:"isInherited")");
  r.Field("Gateway", &NetworkIpScope::Gateway, R"(json:"gateway")");
  r.Field("Netmask", &NetworkIpScope::Netmask, R"(json:"netmask")");
  r.Field("SubnetPrefixLength", &NetworkIpScope::SubnetPrefixLength, R"(json:"subnetPrefixLength")");
  // Dns1 is read as a string, but Dns2 is a free JSON value, so code that uses it must check its
  // type, null included, before taking text from it.
  r.Field("Dns1", &NetworkIpScope::Dns1, R"(json:"dns1")");
  r.Field("Dns2", &NetworkIpScope::Dns2, R"(json:"dns2")");
  r.Field("DnsSuffix", &NetworkIpScope::DnsSuffix, R"(json:"dnsSuffix")");
  r.Field("IsEnabled", &NetworkIpScope::IsEnabled, R"(json:"isEnabled")");
  r.Field("IpRanges", &NetworkIpScope::IpRanges, R"(json:"ipRanges")");
}

// The wrapper around the scopes. The full way to a start address is
// configuration.ipScopes.ipScope[i].ipRanges.ipRange[j].startAddress, which is the chain
// HasIpRange follows down to the range lists.
void NetworkIpScopes::Describe(utils::RecordBuilder<NetworkIpScopes>& r) {
  r.Field("IpScope", &NetworkIpScopes::IpScope, R"(json:"ipScope")");
}

// Mixes typed members with free JSON ones. The free ones, such as ParentNetwork and Features,
// accept an object, a list or null alike, so a reader must test their shape before use.
void NetworkConfiguration::Describe(utils::RecordBuilder<NetworkConfiguration>& r) {
  using C = NetworkConfiguration;
  r.Field("BackwardCompatibilityMode", &C::BackwardCompatibilityMode, R"(json:"backwardCompatibilityMode")");
  r.Field("IpScopes", &C::IpScopes, R"(json:"ipScopes")");
  r.Field("ParentNetwork", &C::ParentNetwork, R"(json:"parentNetwork")");
  r.Field("FenceMode", &C::FenceMode, R"(json:"fenceMode")");
  r.Field("RetainNetInfoAcrossDeployments", &C::RetainNetInfoAcrossDeployments,
          R"(json:"retainNetInfoAcrossDeployments")");
  r.Field("Features", &C::Features, R"(json:"features")");
  r.Field("SyslogServerSettings", &C::SyslogServerSettings, R"(json:"syslogServerSettings")");
  r.Field("RouterInfo", &C::RouterInfo, R"(json:"routerInfo")");
  r.Field("SubInterface", &C::SubInterface, R"(json:"subInterface")");
  r.Field("DistributedInterface", &C::DistributedInterface, R"(json:"distributedInterface")");
  r.Field("ServiceInterface", &C::ServiceInterface, R"(json:"serviceInterface")");
  r.Field("GuestVlanAllowed", &C::GuestVlanAllowed, R"(json:"guestVlanAllowed")");
  r.Field("Connected", &C::Connected, R"(json:"connected")");
  r.Field("DualStackNetwork", &C::DualStackNetwork, R"(json:"dualStackNetwork")");
}

void Network::Describe(utils::RecordBuilder<Network>& r) {
  // Embedded reads the reference's keys from the same level as "status" and "configuration"; a
  // plain Field would look for them inside a nested object.
  r.Embedded("ReferenceType", &Network::Ref);
  r.Field("Status", &Network::Status, R"(json:"status")");
  r.Field("Configuration", &Network::Configuration, R"(json:"configuration")");
}

// One scope with a range is enough: if the first scope has none and the second has one, the result
// is true. Without scopes it is false. Only the presence of a range counts; IsEnabled, IsInherited
// and the addresses themselves are not looked at.
bool Network::HasIpRange() const {
  for (const auto& scope : Configuration.IpScopes.IpScope) {
    if (!scope.IpRanges.IpRange.empty()) return true;
  }
  return false;
}

// Has the same two keys as NetworkIpRange, but belongs to the newer interface, whose lists are
// wrapped under "values" rather than under a key named after the element.
void OrgVdcNetworkIpRange::Describe(utils::RecordBuilder<OrgVdcNetworkIpRange>& r) {
  r.Field("StartAddress", &OrgVdcNetworkIpRange::StartAddress, R"(json:"startAddress")");
  r.Field("EndAddress", &OrgVdcNetworkIpRange::EndAddress, R"(json:"endAddress")");
}

void OrgVdcNetworkIpRanges::Describe(utils::RecordBuilder<OrgVdcNetworkIpRanges>& r) {
  r.Field("Values", &OrgVdcNetworkIpRanges::Values, R"(json:"values")");
}

// One subnet with its gateway, DNS servers and address counts. DnsSuffix is a free JSON value
// here, while the older interface's scope reads it as a string, so the two cannot be handled by
// the same code.
void OrgVdcNetworkSubnet::Describe(utils::RecordBuilder<OrgVdcNetworkSubnet>& r) {
  using S = OrgVdcNetworkSubnet;
  r.Field("Gateway", &S::Gateway, R"(json:"gateway")");
  r.Field("PrefixLength", &S::PrefixLength, R"(json:"prefixLength")");
  r.Field("DnsSuffix", &S::DnsSuffix, R"(json:"dnsSuffix")");
  r.Field("DnsServer1", &S::DnsServer1, R"(json:"dnsServer1")");
  r.Field("DnsServer2", &S::DnsServer2, R"(json:"dnsServer2")");
  r.Field("IpRanges", &S::IpRanges, R"(json:"ipRanges")");
  r.Field("Enabled", &S::Enabled, R"(json:"enabled")");
  r.Field("TotalIpCount", &S::TotalIpCount, R"(json:"totalIpCount")");
  r.Field("UsedIpCount", &S::UsedIpCount, R"(json:"usedIpCount")");
}

void OrgVdcNetworkSubnets::Describe(utils::RecordBuilder<OrgVdcNetworkSubnets>& r) {
  r.Field("Values", &OrgVdcNetworkSubnets::Values, R"(json:"values")");
}

// Several members end in "ID" or contain "IP" where the JSON key has "Id" or "Ip", as in
// BackingNetworkID and "backingNetworkId"; the tags bridge that difference.
void OrgVdcNetwork::Describe(utils::RecordBuilder<OrgVdcNetwork>& r) {
  using N = OrgVdcNetwork;
  r.Field("Id", &N::Id, R"(json:"id")");
  r.Field("Name", &N::Name, R"(json:"name")");
  r.Field("Subnets", &N::Subnets, R"(json:"subnets")");
  r.Field("BackingNetworkID", &N::BackingNetworkID, R"(json:"backingNetworkId")");
  r.Field("BackingNetworkType", &N::BackingNetworkType, R"(json:"backingNetworkType")");
  r.Field("ParentNetworkID", &N::ParentNetworkID, R"(json:"parentNetworkId")");
  r.Field("NetworkType", &N::NetworkType, R"(json:"networkType")");
  // Without a tag, the field name itself is what gets matched to "orgVdc". Renaming the string
  // here would leave the member unfilled; the same goes for OwnerRef and OrgRef.
  r.Field("OrgVdc", &N::OrgVdc);
  r.Field("OwnerRef", &N::OwnerRef);
  r.Field("OrgVdcIsVexoBacked", &N::OrgVdcIsVexoBacked, R"(json:"orgVdcIsVexoBacked")");
  r.Field("OrgRef", &N::OrgRef);
  r.Field("Connection", &N::Connection, R"(json:"connection")");
  r.Field("IsDefaultNetwork", &N::IsDefaultNetwork, R"(json:"isDefaultNetwork")");
  r.Field("Shared", &N::Shared, R"(json:"shared")");
  r.Field("EnableDualSubnetNetwork", &N::EnableDualSubnetNetwork, R"(json:"enableDualSubnetNetwork")");
  r.Field("Status", &N::Status, R"(json:"status")");
  r.Field("LastTaskFailureMessage", &N::LastTaskFailureMessage, R"(json:"lastTaskFailureMessage")");
  r.Field("GuestVlanTaggingAllowed", &N::GuestVlanTaggingAllowed, R"(json:"guestVlanTaggingAllowed")");
  r.Field("RetainNicResources", &N::RetainNicResources, R"(json:"retainNicResources")");
  r.Field("CrossVdcNetworkID", &N::CrossVdcNetworkID, R"(json:"crossVdcNetworkId")");
  r.Field("CrossVdcNetworkLocationID", &N::CrossVdcNetworkLocationID, R"(json:"crossVdcNetworkLocationId")");
  r.Field("OverlayID", &N::OverlayID, R"(json:"overlayId")");
  // These counts belong to the network as a whole; each subnet has its own pair under the same
  // keys, one level further down.
  r.Field("TotalIPCount", &N::TotalIPCount, R"(json:"totalIpCount")");
  r.Field("UsedIPCount", &N::UsedIPCount, R"(json:"usedIpCount")");
  r.Field("RouteAdvertised", &N::RouteAdvertised, R"(json:"routeAdvertised")");
  r.Field("SecurityGroups", &N::SecurityGroups, R"(json:"securityGroups")");
  r.Field("SegmentProfileTemplateRef", &N::SegmentProfileTemplateRef, R"(json:"segmentProfileTemplateRef")");
}

// Cuts the id to its uuid for the path, so a URN and a bare uuid lead to the same request. The
// request and the parse are separate steps here, unlike in GetOrgVdcNetwork, where GetEntity does
// both.
errors::Result<Network> GetNetwork(Client& client, std::string_view network_id, std::string_view org_id) {
  auto r = client.Get(GetRequestParams{
      .OrganizationId = std::string(org_id),
      .Url = "/api/network/" + PathSegment(ExtractUUIDFromFqn(network_id)),
      .Accept = client.HeaderJSONPlusAccept(),
      .ExpectedStatusCodes = {200}});
  if (!r.ok()) return std::unexpected(r.error);
  Network out;
  // A body that does not parse is returned as an error, and the partly filled record is dropped.
  if (auto ok = utils::ParseJson(std::string_view(r.response->Body), &out); !ok) return std::unexpected(ok.error());
  return out;
}

errors::Result<OrgVdcNetwork> GetOrgVdcNetwork(Client& client, std::string_view network_id) {
  OrgVdcNetwork out;
  // The id goes into the path uncut, so the caller must pass the full form this interface expects;
  // a shortened uuid is not completed here.
  auto ok = client.GetEntity(GetRequestParams{.Url = "/cloudapi/1.0.0/orgVdcNetworks/" + PathSegment(network_id),
                                              .Accept = client.HeaderJSONAccept(),
                                              .ExpectedStatusCodes = {200}},
                             &out);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace yub::addon::plr::network
