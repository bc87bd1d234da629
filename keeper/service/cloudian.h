// The Cloudian endpoint tests (registry "CLOUDIAN"): each calls the endpoint once through the
// keeper's HTTPS client and returns an error or nothing; none changes anything. Stateless:
// any thread may call them.
#pragma once

#include "keeper/service/endpoint.h"
#include "keeper/service/platform_http.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

class ConfigService;

class CloudianService : public WYXService {
 public:
  virtual Status TestAdmin(const EndpointConfig& endpoint) = 0;
  virtual Status TestConsole(const EndpointConfig& endpoint) = 0;
  virtual Status TestIAM(const EndpointConfig& endpoint) = 0;
  // The appliance's region (zomi.system.endpoint.region) must be one the admin API lists.
  virtual Status TestRegion(const EndpointConfig& endpoint, ConfigService& config) = 0;
  virtual Status TestS3(const EndpointConfig& endpoint) = 0;
};

class CloudianServiceObject : public CloudianService {
 public:
  // `client` null: the keeper's HTTPS client over the configuration store.
  explicit CloudianServiceObject(WYXServicesMap* services, HttpClientFactory client = nullptr)
      : services_(services), client_(std::move(client)) {}
  // Binds CONFIG for the keeper's HTTPS client when no client was given.
  Status Init() override;
  std::vector<std::string> Dependencies() const override { return {"CONFIG"}; }
  Status TestAdmin(const EndpointConfig& endpoint) override;
  Status TestConsole(const EndpointConfig& endpoint) override;
  Status TestIAM(const EndpointConfig& endpoint) override;
  Status TestRegion(const EndpointConfig& endpoint, ConfigService& config) override;
  Status TestS3(const EndpointConfig& endpoint) override;

 private:
  WYXServicesMap* services_;
  HttpClientFactory client_;
};

}  // namespace yub::keeper::service
