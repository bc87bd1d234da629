#include "keeper/service/endpoint.h"

#include <fmt/core.h>

#include "common/encoding/quote.h"
#include "keeper/service/config.h"

namespace yub::keeper::service {

const KeyList YUBEndpointKeys = {"zomi.system.endpoint.url", "zomi.system.endpoint.username",
                                 "zomi.system.endpoint.password"};
const KeyList DBKeys = {"wendle.datasource.url", "wendle.datasource.username",
                        "wendle.datasource.password"};
const KeyList PlrKeys = {"wyx.plr-endpoint.url", "wyx.plr-endpoint.username",
                         "wyx.plr-endpoint.password"};
const KeyList CloudianAdminKeys = {"wyx.client.cloudian.admin.endpoint",
                                   "wyx.client.cloudian.admin.username",
                                   "wyx.client.cloudian.admin.password"};
const KeyList CloudianS3Keys = {"wyx.client.cloudian.s3.endpoint"};
const KeyList CloudianConsoleKeys = {"wyx.client.cloudian.console.endpoint",
                                     "wyx.client.cloudian.console.username",
                                     "wyx.client.cloudian.console.secretKey"};
const KeyList CloudianIAMKeys = {"wyx.client.cloudian.iam.endpoint"};
const KeyList ECSAdminKeys = {"wyx.client.ecs.admin.endpoint", "wyx.client.ecs.admin.username",
                              "wyx.client.ecs.admin.password"};
const KeyList ECSS3Keys = {"wyx.client.ecs.s3.endpoint"};
const KeyList ECSConsoleKeys = {"wyx.client.ecs.console.endpoint"};

const std::map<int, KeyList>& AllEndpointMap() {
  static const std::map<int, KeyList> table = {
      {kYubEndpoint, YUBEndpointKeys},       {kDbEndpoint, DBKeys},
      {kPlrEndpoint, PlrKeys},               {kCloudianAdmin, CloudianAdminKeys},
      {kCloudianS3, CloudianS3Keys},         {kCloudianConsole, CloudianConsoleKeys},
      {kCloudianIam, CloudianIAMKeys},       {kEcsAdmin, ECSAdminKeys},
      {kEcsS3, ECSS3Keys},                   {kEcsConsole, ECSConsoleKeys},
  };
  return table;
}

const KeyList* KeysOf(int type) {
  const auto& table = AllEndpointMap();
  auto it = table.find(type);
  return it == table.end() ? nullptr : &it->second;
}

EndpointConfig GetEndpointConfig(ConfigService& config, const KeyList& keys) {
  EndpointConfig e;
  std::string* fields[] = {&e.url, &e.username, &e.password};
  for (size_t i = 0; i < keys.size() && i < 3; ++i) *fields[i] = config.GetConfigValue(keys[i]);
  return e;
}

std::string EncodeEndpointJson(const EndpointConfig& e) {
  return "{\"url\":" + common::encoding::JsonQuote(e.url) + ",\"username\":" + common::encoding::JsonQuote(e.username) +
         ",\"password\":" + common::encoding::JsonQuote(e.password) + ",\"region\":" + common::encoding::JsonQuote(e.region) +
         ",\"token\":" + common::encoding::JsonQuote(e.token) + "}";
}

}  // namespace yub::keeper::service
