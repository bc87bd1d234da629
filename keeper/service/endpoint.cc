/*
 * Keeps one table that ties an endpoint type to its configuration keys, its labels and the
 * function that tests it, and answers lookups from it. The test functions share one signature and
 * pick the service they need from EndpointTesters, so a caller can run a test without knowing
 * which service is behind it. Configuration values are read by the position of their key in the
 * list, which makes the order inside the key lists part of the contract.
 */
#include "keeper/service/endpoint.h"

#include <fmt/core.h>

#include "common/encoding/quote.h"
#include "keeper/service/cloudian.h"
#include "keeper/service/config.h"
#include "keeper/service/db.h"
#include "keeper/service/ecs.h"
#include "keeper/service/plr.h"

namespace yub::keeper::service {

// The order in these lists is url, username, password, because GetEndpointConfig fills the fields
// by position.
const KeyList YUBEndpointKeys = {"zomi.system.endpoint.url", "zomi.system.endpoint.username",
                                 "zomi.system.endpoint.password"};
const KeyList DBKeys = {"wendle.datasource.url", "wendle.datasource.username",
                        "wendle.datasource.password"};
const KeyList PlrKeys = {"wyx.plr-endpoint.url", "wyx.plr-endpoint.username",
                         "wyx.plr-endpoint.password"};
const KeyList CloudianAdminKeys = {"wyx.client.cloudian.admin.endpoint",
                                   "wyx.client.cloudian.admin.username",
                                   "wyx.client.cloudian.admin.password"};
// With a single key, just the URL is read; username and password stay empty.
const KeyList CloudianS3Keys = {"wyx.client.cloudian.s3.endpoint"};
// The third key is named secretKey, but by its position its value lands in
// EndpointConfig::password.
const KeyList CloudianConsoleKeys = {"wyx.client.cloudian.console.endpoint",
                                     "wyx.client.cloudian.console.username",
                                     "wyx.client.cloudian.console.secretKey"};
const KeyList CloudianIAMKeys = {"wyx.client.cloudian.iam.endpoint"};
const KeyList ECSAdminKeys = {"wyx.client.ecs.admin.endpoint", "wyx.client.ecs.admin.username",
                              "wyx.client.ecs.admin.password"};
const KeyList ECSS3Keys = {"wyx.client.ecs.s3.endpoint"};
const KeyList ECSConsoleKeys = {"wyx.client.ecs.console.endpoint"};

namespace {

// The method is a template argument, not a call argument, so
// CloudianTest<&CloudianService::TestS3> is a plain function with the same signature as DBTest and
// fits the table's test field.
template <Status (CloudianService::*test)(const EndpointConfig&)>
Status CloudianTest(const EndpointTesters& t, const EndpointConfig& e) {
  // A service the caller could not supply is a null pointer here and becomes an error instead of a
  // call through it.
  if (!t.cloudian) return Fail("Get CloudianService Error");
  return (t.cloudian->*test)(e);
}

template <Status (ECSService::*test)(const EndpointConfig&)>
Status ECSTest(const EndpointTesters& t, const EndpointConfig& e) {
  if (!t.ecs) return Fail("Get ECSService Error");
  return (t.ecs->*test)(e);
}

Status DBTest(const EndpointTesters& t, const EndpointConfig& e) {
  if (!t.db) return Fail("Get DatabaseService Error");
  return t.db->TestConnection(e);
}

Status PLRTest(const EndpointTesters& t, const EndpointConfig& e) {
  if (!t.plr) return Fail("Get PLRService Error");
  return t.plr->TestPLR(e);
}

}  // namespace

// Row order matters: EndpointKindOf uses the type as an index, so a row has to stand at the
// position equal to its type constant. The first row sets no test function, so check the field
// before calling it.
const std::vector<EndpointKind>& EndpointKinds() {
  static const std::vector<EndpointKind> kinds = {
      {.type = kYubEndpoint, .keys = &YUBEndpointKeys},
      {.type = kDbEndpoint, .keys = &DBKeys, .queue_item = "Database", .label = "database",
       .test = DBTest},
      {kPlrEndpoint, &PlrKeys, "wyx.plr-endpoint.ssl-signature", "wyx.plr-endpoint.ssl-fingerprint",
       true, "Pellory", "pellory cloud", PLRTest},
      {kCloudianAdmin, &CloudianAdminKeys, "wyx.client.cloudian.admin.ssl-signature",
       "wyx.client.cloudian.admin.ssl-fingerprint", true, "Cloudian Administration Service",
       "cloudian admin", CloudianTest<&CloudianService::TestAdmin>},
      {kCloudianS3, &CloudianS3Keys, "wyx.client.cloudian.s3.ssl-signature",
       "wyx.client.cloudian.s3.ssl-fingerprint", true, "Cloudian S3 Service", "cloudian s3",
       CloudianTest<&CloudianService::TestS3>},
      {kCloudianConsole, &CloudianConsoleKeys, "wyx.client.cloudian.console.ssl-signature",
       "wyx.client.cloudian.console.ssl-fingerprint", true, "Cloudian Management Console",
       "cloudian console", CloudianTest<&CloudianService::TestConsole>},
      {kCloudianIam, &CloudianIAMKeys, "wyx.client.cloudian.iam.ssl-signature",
       "wyx.client.cloudian.iam.ssl-fingerprint", true, "Cloudian IAM Service", "cloudian iam",
       CloudianTest<&CloudianService::TestIAM>},
      {kEcsAdmin, &ECSAdminKeys, "wyx.client.ecs.admin.ssl-signature",
       "wyx.client.ecs.admin.ssl-fingerprint", false, "ECS Admin Service", "ecs admin",
       ECSTest<&ECSService::TestAdmin>},
      {kEcsS3, &ECSS3Keys, "wyx.client.ecs.s3.ssl-signature", "wyx.client.ecs.s3.ssl-fingerprint",
       false, "ECS S3 Service", "ecs s3", ECSTest<&ECSService::TestS3>},
      {kEcsConsole, &ECSConsoleKeys, "wyx.client.ecs.console.ssl-signature",
       "wyx.client.ecs.console.ssl-fingerprint", false, "ECS Console Service", "ecs console",
       ECSTest<&ECSService::TestConsole>},
  };
  return kinds;
}

// With ten rows, type 9 gives the last one, while 10 and -1 give nullptr. The pointer stays valid,
// as the table is static and never changes.
const EndpointKind* EndpointKindOf(int type) {
  const auto& kinds = EndpointKinds();
  return type >= 0 && type < static_cast<int>(kinds.size()) ? &kinds[type] : nullptr;
}

// The first call copies the key lists, so it must come after they are constructed, not from a
// static initialiser in another source file.
const std::map<int, KeyList>& AllEndpointMap() {
  static const std::map<int, KeyList> table = [] {
    std::map<int, KeyList> out;
    for (const auto& k : EndpointKinds()) out[k.type] = *k.keys;
    return out;
  }();
  return table;
}

// Uses find because the table is const, and returns nullptr for an unknown type. The pointer
// refers to the static table, so the caller must not free it.
const KeyList* KeysOf(int type) {
  const auto& table = AllEndpointMap();
  auto it = table.find(type);
  return it == table.end() ? nullptr : &it->second;
}

EndpointConfig GetEndpointConfig(ConfigService& config, const KeyList& keys) {
  EndpointConfig e;
  std::string* fields[] = {&e.url, &e.username, &e.password};
  // The limit of 3 matches the size of `fields`, so further keys are ignored. region and token are
  // not filled here.
  for (size_t i = 0; i < keys.size() && i < 3; ++i) *fields[i] = config.GetConfigValue(keys[i]);
  return e;
}

// JsonQuote supplies the quotation marks around the values, which is why the literals have none
// there. Empty fields are written too, and password and token appear in plain text, so keep the
// result out of logs.
std::string EncodeEndpointJson(const EndpointConfig& e) {
  return "{\"url\":" + common::encoding::JsonQuote(e.url) + ",\"username\":" + common::encoding::JsonQuote(e.username) +
         ",\"password\":" + common::encoding::JsonQuote(e.password) + ",\"region\":" + common::encoding::JsonQuote(e.region) +
         ",\"token\":" + common::encoding::JsonQuote(e.token) + "}";
}

}  // namespace yub::keeper::service
