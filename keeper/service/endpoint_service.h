// The endpoint service (registry "ENDPOINT"): stores and reads the endpoints of the kind table
// (endpoint.h), records their certificates and compares them with what an endpoint presents.
// It answers what the Keeper handlers send back: a reply code and the JSON document.
//
// Threads: any thread may call; the configuration store serialises the map, and the memory of
// shown certificates has a lock of its own.
#pragma once

#include <string>
#include <vector>

#include "keeper/service/endpoint.h"
#include "keeper/service/registry.h"
#include "keeper/service/tpc.h"

namespace yub::keeper::service {

class ConfigService;

inline constexpr char kUnknownEndpointType[] = "unknown endpoint type";

struct EndpointAnswer {
  int code = 200;
  std::string message;
};

class EndpointService : public WYXService {
 public:
  // Stores an endpoint of types 1 to 9 and tests it: 200, or 401 when a stored endpoint's test
  // failed; the document is the record as given, its URL without one trailing "/".
  virtual Result<EndpointAnswer> Set(int type, const EndpointConfig& request) = 0;
  // The stored endpoint of types 0 to 9 as its document.
  virtual Result<EndpointAnswer> Get(int type) = 0;
  // Stores the appliance endpoint and its region as given.
  virtual Result<EndpointAnswer> SetSystem(const std::string& endpoint, const std::string& region) = 0;
  // 200 when the endpoint presents the recorded certificate, else 409 with the summary in base64.
  virtual Result<EndpointAnswer> IsSameCert(int type, const std::string& url) = 0;
};

class EndpointServiceObject : public EndpointService {
 public:
  explicit EndpointServiceObject(WYXServicesMap* services,
                                 ShownCertificates::Clock now = std::chrono::steady_clock::now);

  Status Init() override;  // binds CONFIG, DB, PLR, CLOUDIAN, ECS
  std::vector<std::string> Dependencies() const override;

  Result<EndpointAnswer> Set(int type, const EndpointConfig& request) override;
  Result<EndpointAnswer> Get(int type) override;
  Result<EndpointAnswer> SetSystem(const std::string& endpoint, const std::string& region) override;
  Result<EndpointAnswer> IsSameCert(int type, const std::string& url) override;

 private:
  Result<EndpointAnswer> Push(const EndpointKind& kind, const EndpointConfig& request);
  Status SaveKeys(const KeyList& keys, const EndpointConfig& record);

  WYXServicesMap* services_;
  ConfigService* config_ = nullptr;
  EndpointTesters testers_;
  ShownCertificates shown_;
};

}  // namespace yub::keeper::service
