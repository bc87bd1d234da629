// The keeper's endpoint record and the table of endpoint kinds: for each endpoint type the
// configuration keys that hold its URL, user name and password or secret (in that order; a
// one-key kind stores only a URL). The table is fixed at start-up and read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace yub::keeper::service {

// The values of one endpoint. Its JSON document has exactly the keys "url", "username",
// "password", "region" and "token", in that order, always present.
struct EndpointConfig {
  std::string url;
  std::string username;
  std::string password;
  std::string region;
  std::string token;
};

// Endpoint types as the RPC contract numbers them.
enum EndpointType : int {
  kYubEndpoint = 0,
  kDbEndpoint = 1,
  kPlrEndpoint = 2,
  kCloudianAdmin = 3,
  kCloudianS3 = 4,
  kCloudianConsole = 5,
  kCloudianIam = 6,
  kEcsAdmin = 7,
  kEcsS3 = 8,
  kEcsConsole = 9,
};

using KeyList = std::vector<std::string>;

extern const KeyList YUBEndpointKeys;
extern const KeyList DBKeys;
extern const KeyList PlrKeys;
extern const KeyList CloudianAdminKeys;
extern const KeyList CloudianS3Keys;
extern const KeyList CloudianConsoleKeys;
extern const KeyList CloudianIAMKeys;
extern const KeyList ECSAdminKeys;
extern const KeyList ECSS3Keys;
extern const KeyList ECSConsoleKeys;

// Keys of an endpoint kind outside its list.
inline constexpr std::string_view kPlrApiTokenKey = "wyx.plr-endpoint.api-token";
inline constexpr std::string_view kSystemRegionKey = "zomi.system.endpoint.region";

// Endpoint type -> key list, types 0 to 9.
const std::map<int, KeyList>& AllEndpointMap();
// The key list of a type, or nullptr outside 0 to 9.
const KeyList* KeysOf(int type);

class ConfigService;

// The record stored under a key list: URL, user name and password from its first three keys
// (absent keys read as empty); region and token stay empty.
EndpointConfig GetEndpointConfig(ConfigService& config, const KeyList& keys);

// The record as its JSON document (Go-compatible string escaping).
std::string EncodeEndpointJson(const EndpointConfig& endpoint);

}  // namespace yub::keeper::service
