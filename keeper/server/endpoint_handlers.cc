#include "keeper/server/endpoint_handlers.h"

#include "common/encoding/quote.h"
#include "keeper/server/server.h"
#include "keeper/service/base64.h"
#include "keeper/service/cloudian.h"
#include "keeper/service/config.h"
#include "keeper/service/db.h"
#include "keeper/service/ecs.h"
#include "keeper/service/log.h"
#include "keeper/service/plr.h"
#include "keeper/service/tpc.h"
#include "messages/messages.pb.h"

namespace yub::keeper::server {

using service::EndpointConfig;
using service::Fail;
using service::Result;
using service::Status;

namespace {

messages::OperateReply EndpointReply(int code, std::string message) {
  messages::OperateReply r;
  r.set_code(code);
  r.set_message(std::move(message));
  return r;
}

struct EndpointKindInfo {
  const service::KeyList* keys;
  EndpointTest test;
  const char* queue_item;
  const char* label;  // names the kind in the failure log line
};

// Kinds 1 to 9: key list, test, queue item.
std::optional<EndpointKindInfo> EndpointKindOf(int type) {
  auto& s = Shared();
  using namespace service;
  auto cloudian = [&s](Status (CloudianService::*m)(const EndpointConfig&)) {
    return [&s, m](const EndpointConfig& e) -> Status {
      if (!s.cloudianService) return Fail("Get CloudianService Error");
      return (s.cloudianService->*m)(e);
    };
  };
  auto ecs = [&s](Status (ECSService::*m)(const EndpointConfig&)) {
    return [&s, m](const EndpointConfig& e) -> Status {
      if (!s.ecsService) return Fail("Get ECSService Error");
      return (s.ecsService->*m)(e);
    };
  };
  switch (type) {
    case kDbEndpoint:
      return EndpointKindInfo{&DBKeys,
                  [&s](const EndpointConfig& e) -> Status {
                    if (!s.dbService) return Fail("Get DatabaseService Error");
                    return s.dbService->TestConnection(e);
                  },
                  "Database", "database"};
    case kPlrEndpoint:
      return EndpointKindInfo{&PlrKeys,
                  [&s](const EndpointConfig& e) -> Status {
                    if (!s.plrService) return Fail("Get PLRService Error");
                    return s.plrService->TestPLR(e);
                  },
                  "Pellory", "pellory cloud"};
    case kCloudianAdmin:
      return EndpointKindInfo{&CloudianAdminKeys, cloudian(&CloudianService::TestAdmin),
                  "Cloudian Administration Service", "cloudian admin"};
    case kCloudianS3:
      return EndpointKindInfo{&CloudianS3Keys, cloudian(&CloudianService::TestS3), "Cloudian S3 Service",
                  "cloudian s3"};
    case kCloudianConsole:
      return EndpointKindInfo{&CloudianConsoleKeys, cloudian(&CloudianService::TestConsole),
                  "Cloudian Management Console", "cloudian console"};
    case kCloudianIam:
      return EndpointKindInfo{&CloudianIAMKeys, cloudian(&CloudianService::TestIAM), "Cloudian IAM Service",
                  "cloudian iam"};
    case kEcsAdmin:
      return EndpointKindInfo{&ECSAdminKeys, ecs(&ECSService::TestAdmin), "ECS Admin Service", "ecs admin"};
    case kEcsS3:
      return EndpointKindInfo{&ECSS3Keys, ecs(&ECSService::TestS3), "ECS S3 Service", "ecs s3"};
    case kEcsConsole:
      return EndpointKindInfo{&ECSConsoleKeys, ecs(&ECSService::TestConsole), "ECS Console Service",
                  "ecs console"};
    default:
      return std::nullopt;
  }
}

service::ConfigService* SharedConfig() { return Shared().configService; }

service::ShownCertificates& Shown() {
  static service::ShownCertificates shown;
  return shown;
}

// The entries an endpoint setting writes: its keys' values, and the Pellory token.
service::ConfigProperties EndpointEntries(const service::KeyList& keys, const EndpointConfig& record,
                                          bool with_token) {
  const std::string* values[] = {&record.url, &record.username, &record.password};
  service::ConfigProperties entries;
  for (size_t i = 0; i < keys.size() && i < 3; ++i) entries[keys[i]] = *values[i];
  if (with_token) entries[std::string(service::kPlrApiTokenKey)] = record.token;
  return entries;
}
}  // namespace

Status saveEndpointConfig(const service::KeyList& keys, const EndpointConfig& record) {
  auto* config = SharedConfig();
  if (!config) return Fail("Get ConfigService Error");
  // All checked before any is set, so a refused value changes nothing.
  auto entries = EndpointEntries(keys, record, false);
  if (auto r = service::FileSystemStore::CheckEntries(entries); !r) return r;
  for (const auto& [key, value] : entries)
    if (auto r = config->SetConfigValue(key, value); !r) return r;
  return {};
}

Result<messages::OperateReply> PushEndpointConfig(const messages::EndpointConfig& request,
                                                  const EndpointTest& test,
                                                  const service::KeyList& keys) {
  KLOG("[PushEndpointConfig] Set endpoint with URL {}\n", request.url());
  EndpointConfig record{.url = request.url(),
                        .username = request.username(),
                        .password = request.password(),
                        .region = request.region(),
                        .token = request.token()};
  if (!record.url.empty() && record.url.back() == '/') record.url.pop_back();
  auto* config = SharedConfig();
  if (!config) return Fail("Get ConfigService Error");
  int type = static_cast<int>(request.type());

  if (type == service::kDbEndpoint) {
    if (auto r = test(record); !r) {
      KLOG("[PushEndpointConfig] Endpoint's configuration is not right, ERROR: {}", r.error());
      return Fail(fmt::format("{} can't pass validate", "DB"));
    }
    auto saved = saveEndpointConfig(keys, record);
    if (saved) saved = config->Save();
    if (!saved) {
      KLOG("[PushEndpointConfig] Failed to save configuration into file system, ERROR: {}",
           saved.error());
      return Fail(fmt::format("save the configuration, ERROR: {}", saved.error()));
    }
    return EndpointReply(200, service::EncodeEndpointJson(record));
  }

  // Checked before anything is set or fetched, so a refused value changes nothing.
  Status saved = service::FileSystemStore::CheckEntries(
      EndpointEntries(keys, record, type == service::kPlrEndpoint));
  if (!saved) {
    KLOG("[PushEndpointConfig] Failed to save endpoint configuration, ERROR: {}", saved.error());
    return Fail(fmt::format("save endpoint configuration into file system, ERROR: {}", saved.error()));
  }
  auto fetched = service::NewThirdPartyCert(type, request.url());
  if (auto confirmed = service::ConfirmShown(*config, Shown(), fetched, request.url()); !confirmed) {
    KLOG("[PushEndpointConfig] Failed to confirm the endpoint's certificate, ERROR: {}",
         confirmed.error());
    return Fail(confirmed.error());
  }
  service::RecordFetched(*config, fetched);
  saved = saveEndpointConfig(keys, record);
  if (saved && type == service::kPlrEndpoint)
    saved = config->SetConfigValue(std::string(service::kPlrApiTokenKey), record.token);
  if (saved) saved = config->Save();
  if (!saved) {
    KLOG("[PushEndpointConfig] Failed to save endpoint configuration, ERROR: {}", saved.error());
    return Fail(fmt::format("save endpoint configuration into file system, ERROR: {}",
                            saved.error()));
  }
  Shown().Forget(request.url());
  std::string document = service::EncodeEndpointJson(record);
  // The test's own text stays out of the answer: 401 says the stored endpoint did not pass.
  if (auto r = test(record); !r) return EndpointReply(401, document);
  KLOG("[PushEndpointConfig] Set endpoint configurations successfully");
  return EndpointReply(200, document);
}

Result<messages::OperateReply> SetEndpointConfig(const messages::EndpointConfig& request,
                                                 MessageQueue* queue) {
  KLOG("{} function has been called by CLI to {}\n", "SetEndpointConfig",
       "set endpoint configurations into file system via keeper");
  auto kind = EndpointKindOf(static_cast<int>(request.type()));
  if (!kind) return Fail(errUnknownEndpointType);
  auto reply = PushEndpointConfig(request, kind->test, *kind->keys);
  if (!reply) {
    KLOG("[SetEndpointConfig] Failed to set {} configurations, ERROR: {}", kind->label,
         reply.error());
    return reply;
  }
  if (queue) queue->Post({kind->queue_item, true});
  return reply;
}

Result<messages::OperateReply> GetEndpointConfig(const messages::EndpointConfig& request) {
  KLOG("{} function has been called by CLI to {}\n", "GetEndpointConfig",
       "get endpoint configuration from keeper");
  int type = static_cast<int>(request.type());
  const service::KeyList* keys = service::KeysOf(type);
  if (!keys) {
    KLOG("[GetEndpointConfig] Endpoint type {} is not defined", type);
    return Fail(errUnknownEndpointType);
  }
  auto* config = SharedConfig();
  if (!config) return Fail("Get ConfigService Error");
  EndpointConfig record = service::GetEndpointConfig(*config, *keys);
  if (type == service::kPlrEndpoint)
    record.token = config->GetConfigValue(std::string(service::kPlrApiTokenKey));
  if (type == service::kYubEndpoint)
    record.region = config->GetConfigValue(std::string(service::kSystemRegionKey));
  return EndpointReply(200, service::EncodeEndpointJson(record));
}

Result<messages::OperateReply> SetSystemEndpoint(const messages::SystemEndpointRequest& request) {
  KLOG("set system endpoint");
  KLOG("{} function has been called by CLI to {}\n", "set system endpoint",
       fmt::format("system endpoint with endpoint={} and region={}", request.endpoint(),
                   request.region()));
  auto* config = SharedConfig();
  if (!config) return Fail("Get ConfigService Error");
  Status saved = service::FileSystemStore::CheckEntries(
      {{service::YUBEndpointKeys[0], request.endpoint()},
       {std::string(service::kSystemRegionKey), request.region()}});
  if (saved) saved = config->SetConfigValue(service::YUBEndpointKeys[0], request.endpoint());
  if (saved) saved = config->SetConfigValue(std::string(service::kSystemRegionKey), request.region());
  if (saved) saved = config->Save();
  if (!saved) {
    KLOG("Failed to save after running set endpoint and region command, ERROR: {}", saved.error());
    return Fail(saved.error());
  }
  return EndpointReply(200, "{\"URL\":" + common::encoding::JsonQuote(request.endpoint()) +
                        ",\"Region\":" + common::encoding::JsonQuote(request.region()) + "}");
}

Result<messages::OperateReply> IsSameCert(const messages::EndpointConfig& request) {
  KLOG("{} function has been called by CLI to {}\n", "IsSameCert",
       "check whether the third party certificate is same with previous");
  auto fetched = service::NewThirdPartyCert(static_cast<int>(request.type()), request.url());
  if (!fetched.record) {
    std::string why = fetched.error.value_or("");
    KLOG("[IsSameCert] Failed to get third party certificate, ERROR: {}", why);
    return Fail(fmt::format("get third party certificate, ERROR: {}", why));
  }
  auto* config = SharedConfig();
  if (!config) return Fail("Get ConfigService Error");
  if (fetched.record->IsSameWithPrevious(*config)) return EndpointReply(200, "");
  if (!fetched.error) Shown().Remember(request.url(), fetched.record->Fingerprint);
  return EndpointReply(409, service::Base64Encode(fetched.record->Certificate));
}

}  // namespace yub::keeper::server
