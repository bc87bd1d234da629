/*
 * Exercises network reads through both of Pellory's interfaces against a fake server: GetNetwork
 * on the older "/api/network/" path and GetOrgVdcNetwork on the newer "/cloudapi" path. A fixture
 * test stores a JSON document in the fake, reads it back through the client, checks the decoded
 * record and then inspects the requests the fake recorded. The HasIpRange cases need no server and
 * decode small documents directly.
 */
#include "addon-tool/plr/network/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "addon-tool/plr/test_client_stand.h"
#include "testing/pellory_networks.h"

namespace yub::addon::plr::network {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The bare UUID. Tests put "urn:vcloud:network:" before it to form the whole id, so one network
// can be asked for in both forms.
constexpr const char* kUuid = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
// A whole organization id; the tenant context header is expected to carry just the UUID at its
// end.
constexpr const char* kOrg = "urn:vcloud:org:11111111-2222-3333-4444-555555555555";

class NetworkTest : public ::testing::Test {
 protected:
  // The recorded GETs of one path, for counting calls and reading their headers.
  std::vector<testsupport::FakeRequest> Requests(const std::string& path) {
    return fake_.pellory.https().Requests("GET", path);
  }
  // Must stay the first member: networks_ and client_ are both initialized from it, and members
  // are initialized in declaration order.
  testsupport::PelloryTestClient fake_;
  testsupport::PelloryNetworks networks_{fake_.pellory};
  Client& client_ = fake_.client();
};

TEST_F(NetworkTest, GetNetworkByTheIdsUuidInTheTenantContext) {
  // The read has to succeed despite the null "dns2" and the key "unknownKey".
  networks_.AddNetwork(kUuid, json::parse(R"({
    "id": "urn:vcloud:network:0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", "name": "net-a",
    "href": "https://pellory/api/network/0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0",
    "type": "application/vnd.halvek.nebrix.orgNetwork+json", "status": 1, "unknownKey": 5,
    "configuration": {"fenceMode": "bridged", "parentNetwork": {"id": "p"}, "dualStackNetwork": true,
      "ipScopes": {"ipScope": [{"gateway": "10.0.0.1", "netmask": "255.255.255.0",
        "subnetPrefixLength": 24, "dns1": "10.0.0.2", "dns2": null, "isEnabled": true,
        "ipRanges": {"ipRange": [{"startAddress": "10.0.0.10", "endAddress": "10.0.0.20"}]}}]}}})"));
  // Both forms of the id must give the same record, including the whole URN in ToReference, which
  // therefore comes from the document and not from the argument.
  for (std::string id : {std::string("urn:vcloud:network:") + kUuid, std::string(kUuid)}) {
    auto n = GetNetwork(client_, id, kOrg);
    ASSERT_TRUE(n) << n.error().Plain();
    EXPECT_EQ(n->Ref.Name, "net-a");
    EXPECT_EQ(n->Status, 1);
    EXPECT_EQ(n->Configuration.FenceMode, "bridged");
    EXPECT_TRUE(n->Configuration.DualStackNetwork);
    // The parent network is kept as raw JSON, so it is compared with a JSON object and not with a
    // reference.
    EXPECT_EQ(n->Configuration.ParentNetwork, json({{"id", "p"}}));
    ASSERT_EQ(n->Configuration.IpScopes.IpScope.size(), 1u);
    EXPECT_EQ(n->Configuration.IpScopes.IpScope[0].SubnetPrefixLength, 24);
    EXPECT_TRUE(n->HasIpRange());
    EXPECT_EQ(n->ToReference(), (EntityReference{.Id = std::string("urn:vcloud:network:") + kUuid,
                                                 .Name = "net-a",
                                                 .Href = n->Ref.Href,
                                                 .Type = n->Ref.Type}));
  }
  auto sent = Requests(std::string("/api/network/") + kUuid);
  // One request for each form of the id: both were reduced to the same UUID path.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_THAT(r.Header("Accept"), ::testing::StartsWith("application/*+json;version="));
    EXPECT_EQ(r.Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "11111111-2222-3333-4444-555555555555");
  }

  // The fake holds the client to the older interface's media type.
  auto other = client_.Get({.Url = std::string("/api/network/") + kUuid,
                            .Accept = client_.HeaderJSONAccept(),
                            .ExpectedStatusCodes = {200}});
  // The newer interface's Accept value is refused on this path. The status can still be read
  // although 406 is not among the expected codes.
  EXPECT_EQ(other.StatusCode(), 406);

  // The id is asked for as a URN, but the error names just its UUID.
  auto missing = GetNetwork(client_, "urn:vcloud:network:ffffffff-4f50-6172-8394-a5b6c7d8e9f0", kOrg);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Plain(), HasSubstr("No network ffffffff-4f50-6172-8394-a5b6c7d8e9f0"));
}

TEST(NetworkHasIpRange, AnyScopeWithARange) {
  struct Case {
    const char* name;
    const char* configuration;
    bool want;
  };
  // An empty range list and a scope with no "ipRanges" key at all both count as having no range,
  // and a range in a later scope is enough for true.
  const Case cases[] = {
      {"no scopes", R"({})", false},
      {"scopes without ranges", R"({"ipScopes":{"ipScope":[{"ipRanges":{"ipRange":[]}},{}]}})", false},
      {"one range in the second scope",
       R"({"ipScopes":{"ipScope":[{"ipRanges":{"ipRange":[]}},
          {"ipRanges":{"ipRange":[{"startAddress":"a","endAddress":"b"}]}}]}})",
       true},
  };
  for (const auto& c : cases) {
    Network n;
    // The case's text is wrapped under "configuration" so that it is decoded through Network's own
    // mapping, as an answer would be.
    ASSERT_TRUE(utils::DecodeJsonValue(json{{"configuration", json::parse(c.configuration)}},
                                       utils::TypeOf<Network>(), &n))
        << c.name;
    EXPECT_EQ(n.HasIpRange(), c.want) << c.name;
  }
}

TEST_F(NetworkTest, GetOrgVdcNetworkByTheWholeId) {
  const std::string id = std::string("urn:vcloud:network:") + kUuid;
  // Stored under the whole URN, since this interface is asked by the id exactly as given.
  networks_.AddOrgVdcNetwork(id, json::parse(R"({
    "id": "urn:vcloud:network:0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", "name": "vdc-net",
    "ORGVDC": {"id": "urn:vcloud:vdc:1", "name": "vdc-1"}, "ownerRef": {"name": "owner"},
    "orgRef": {"id": "urn:vcloud:org:1"}, "totalIpCount": 200, "usedIpCount": 3, "shared": true,
    "parentNetworkId": {"id": "x"}, "status": "REALIZED",
    "subnets": {"values": [{"gateway": "192.168.1.1", "prefixLength": 24, "dnsServer1": "1.1.1.1",
      "dnsServer2": "", "dnsSuffix": "corp", "enabled": true,
      "ipRanges": {"values": [{"startAddress": "192.168.1.10", "endAddress": "192.168.1.99"}]}}]}})"));
  auto n = GetOrgVdcNetwork(client_, id);
  ASSERT_TRUE(n) << n.error().Plain();
  // The key "ORGVDC" still fills OrgVdc, and the absent href and type stay empty in the reference.
  EXPECT_EQ(n->OrgVdc, (EntityReference{.Id = "urn:vcloud:vdc:1", .Name = "vdc-1"}));
  EXPECT_EQ(n->OwnerRef.Name, "owner");
  EXPECT_EQ(n->OrgRef.Id, "urn:vcloud:org:1");
  EXPECT_EQ(n->TotalIPCount, 200);
  EXPECT_EQ(n->UsedIPCount, 3);
  EXPECT_EQ(n->ParentNetworkID, json({{"id", "x"}}));
  ASSERT_EQ(n->Subnets.Values.size(), 1u);
  const auto& subnet = n->Subnets.Values[0];
  EXPECT_EQ(subnet.Gateway, "192.168.1.1");
  EXPECT_EQ(subnet.PrefixLength, 24);
  EXPECT_EQ(subnet.DnsSuffix, "corp");
  ASSERT_EQ(subnet.IpRanges.Values.size(), 1u);
  EXPECT_EQ(subnet.IpRanges.Values[0].EndAddress, "192.168.1.99");

  auto sent = Requests("/cloudapi/1.0.0/orgVdcNetworks/" + id);
  ASSERT_EQ(sent.size(), 1u);
  // The raw path shows that the colons of the URN go out without percent-encoding.
  EXPECT_EQ(sent[0].raw_path, "/cloudapi/1.0.0/orgVdcNetworks/" + id);
  EXPECT_THAT(sent[0].Header("Accept"), ::testing::StartsWith("application/json;version="));
  // Unlike GetNetwork, this read takes no organization and sends no tenant context.
  EXPECT_EQ(sent[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "");

  // The bare UUID is not expanded to a URN, so it finds nothing, and the error repeats it as
  // given.
  auto missing = GetOrgVdcNetwork(client_, kUuid);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Plain(), HasSubstr(std::string("No network ") + kUuid));
}

}  // namespace
}  // namespace yub::addon::plr::network
