// The ECS endpoint tests (registry "ECS"): each calls the endpoint once through the keeper's
// HTTPS client and returns an error or nothing; none changes anything. Stateless: any thread.
#pragma once

#include "keeper/service/endpoint.h"
#include "keeper/service/platform_http.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

class ECSService : public WYXService {
 public:
  virtual Status TestAdmin(const EndpointConfig& endpoint) = 0;
  virtual Status TestConsole(const EndpointConfig& endpoint) = 0;
  virtual Status TestS3(const EndpointConfig& endpoint) = 0;
};

class ECSServiceObject : public ECSService {
 public:
  explicit ECSServiceObject(WYXServicesMap* services, HttpClientFactory client = nullptr)
      : services_(services), client_(std::move(client)) {}
  // Binds CONFIG for the keeper's HTTPS client when no client was given.
  Status Init() override;
  std::vector<std::string> Dependencies() const override { return {"CONFIG"}; }
  Status TestAdmin(const EndpointConfig& endpoint) override;
  Status TestConsole(const EndpointConfig& endpoint) override;
  Status TestS3(const EndpointConfig& endpoint) override;

 private:
  WYXServicesMap* services_;
  HttpClientFactory client_;
};

}  // namespace yub::keeper::service
