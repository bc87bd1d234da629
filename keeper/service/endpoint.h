// The keeper's endpoint record and the table of endpoint kinds: for each endpoint type the
// configuration keys that hold its URL, user name and password or secret (in that order; a
// one-key kind stores only a URL), its certificate record's keys, its test and its queue item.
// The table is fixed at start-up and read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "keeper/service/registry.h"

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

class DBService;
class PLRService;
class CloudianService;
class ECSService;

// The services the endpoint tests run on (bound by the endpoint service's Init).
struct EndpointTesters {
  DBService* db = nullptr;
  PLRService* plr = nullptr;
  CloudianService* cloudian = nullptr;
  ECSService* ecs = nullptr;
};

// What an endpoint kind is. Everything the keeper knows of a kind is read from this one table.
struct EndpointKind {
  int type;
  const KeyList* keys;  // URL, user name, password or secret (as many as the kind stores)
  // The keys of its certificate record; empty for the kinds without one (0 and 1).
  std::string_view signature_key, fingerprint_key;
  // Its certificate is fetched again when an old configuration is upgraded.
  bool refetched_on_upgrade = false;
  // Posted after SetEndpointConfig stored it; empty for the kind SetEndpointConfig refuses (0).
  std::string_view queue_item;
  std::string_view label;  // names the kind in the failure log line
  // The kind's test; absent for kind 0.
  Status (*test)(const EndpointTesters&, const EndpointConfig&) = nullptr;
};

// Types 0 to 9, in order.
const std::vector<EndpointKind>& EndpointKinds();
// The kind of a type, or nullptr outside 0 to 9.
const EndpointKind* EndpointKindOf(int type);

// Endpoint type -> key list, types 0 to 9 (a view of EndpointKinds).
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
