// The Cloudian endpoint tests (registry "CLOUDIAN"); the tests land later.
#pragma once

#include "keeper/service/endpoint.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

// Until the platform tests land, a stored platform endpoint counts as untested.
inline constexpr char kPlatformTestsNotAvailable[] = "the endpoint tests of this platform are not available";

// The endpoint tests that SetEndpointConfig runs after storing an endpoint of the platform.
class CloudianService : public WYXService {
 public:
  virtual Status TestAdmin(const EndpointConfig& endpoint) = 0;
  virtual Status TestS3(const EndpointConfig& endpoint) = 0;
  virtual Status TestConsole(const EndpointConfig& endpoint) = 0;
  virtual Status TestIAM(const EndpointConfig& endpoint) = 0;
};

class CloudianServiceObject : public CloudianService {
 public:
  explicit CloudianServiceObject(WYXServicesMap* services) : services_(services) {}
  Status Init() override { return {}; }
  Status TestAdmin(const EndpointConfig&) override { return Fail(kPlatformTestsNotAvailable); }
  Status TestS3(const EndpointConfig&) override { return Fail(kPlatformTestsNotAvailable); }
  Status TestConsole(const EndpointConfig&) override { return Fail(kPlatformTestsNotAvailable); }
  Status TestIAM(const EndpointConfig&) override { return Fail(kPlatformTestsNotAvailable); }

 private:
  WYXServicesMap* services_;
};

}  // namespace yub::keeper::service
