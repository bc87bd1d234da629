// The Keeper handlers over the whole configuration: Validate (the validation items with their
// codes), Export and Import of the configuration bundle, and Show of every stored setting. They
// get the services they use as arguments and may run on several RPC threads at once. A returned error becomes the RPC error's text.
#pragma once

#include <string>
#include <vector>

#include "keeper/service/registry.h"
#include "keeper/service/validate.h"

namespace messages {
class ConfigurationResponse;
class EndpointConfig;
class ExportRequest;
class ExportResponse;
class OperateReply;
class UploadRequest;
class ValidateResponse;
}  // namespace messages

namespace yub::keeper::service {
class CertificateService;
class ConfigService;
}  // namespace yub::keeper::service

namespace yub::keeper::server {

// 200 passed, 207 failed but only a warning, 503 failed.
int ItemCode(const service::Item& item);
messages::ValidateResponse ToValidateResponse(const std::vector<service::Item>& items);
messages::ValidateResponse Validate(service::ValidateService& validate);

service::Result<messages::ExportResponse> Export(service::ConfigService& config,
                                                 service::CertificateService& cert,
                                                 const messages::ExportRequest& request);
// All or nothing: the bundle is checked whole before anything changes; the configuration and
// the keystore then change together or not at all.
service::Result<messages::OperateReply> Import(service::ConfigService& config,
                                               service::CertificateService& cert,
                                               const messages::UploadRequest& request);

// One record per endpoint type, with the region of the appliance endpoint and the Pellory
// API token.
std::vector<messages::EndpointConfig> GetAllEndpoints(service::ConfigService& config);
messages::ConfigurationResponse Show(service::ConfigService& config);

}  // namespace yub::keeper::server
