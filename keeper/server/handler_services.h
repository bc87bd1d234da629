// The services the Keeper handlers use: bound by the RPC server's Init and handed to the
// handlers when they are built (tests build them with fakes). Read-only once built.
#pragma once

namespace yub::keeper::service {
class CertificateService;
class ConfigService;
class DBService;
class EndpointService;
class PLRService;
class SystemService;
class ValidateService;
}  // namespace yub::keeper::service

namespace yub::keeper::server {

struct HandlerServices {
  service::CertificateService* cert = nullptr;
  service::ConfigService* config = nullptr;
  service::DBService* db = nullptr;
  service::EndpointService* endpoint = nullptr;
  service::PLRService* plr = nullptr;
  service::SystemService* system = nullptr;
  service::ValidateService* validate = nullptr;
};

}  // namespace yub::keeper::server
