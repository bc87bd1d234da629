// The ECS endpoint tests (registry "ECS"); the tests land later.
#pragma once

#include "keeper/service/cloudian.h"
#include "keeper/service/endpoint.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

// The endpoint tests that SetEndpointConfig runs after storing an endpoint of the platform.
class ECSService : public WYXService {
 public:
  virtual Status TestAdmin(const EndpointConfig& endpoint) = 0;
  virtual Status TestS3(const EndpointConfig& endpoint) = 0;
  virtual Status TestConsole(const EndpointConfig& endpoint) = 0;
};

class ECSServiceObject : public ECSService {
 public:
  explicit ECSServiceObject(WYXServicesMap* services) : services_(services) {}
  Status Init() override { return {}; }
  Status TestAdmin(const EndpointConfig&) override { return Fail(kPlatformTestsNotAvailable); }
  Status TestS3(const EndpointConfig&) override { return Fail(kPlatformTestsNotAvailable); }
  Status TestConsole(const EndpointConfig&) override { return Fail(kPlatformTestsNotAvailable); }

 private:
  WYXServicesMap* services_;
};

}  // namespace yub::keeper::service
