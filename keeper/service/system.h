// The middleware process service (registry "SYSTEM"): starts, probes and stops the storage
// middleware. Until process control lands the middleware is never found running and a start
// fails with kSystemNotAvailable.
#pragma once

#include <string>
#include <vector>

#include "keeper/service/registry.h"

namespace yub::keeper::service {

class CertificateService;

inline constexpr char kSystemNotAvailable[] = "middleware control is not available in this build";

class SystemService : public WYXService {
 public:
  virtual Status SetStartupParameters(const std::vector<std::string>& parameters) = 0;
  virtual Result<std::string> StartAPI() = 0;
  virtual Result<std::string> StartAPIProgress() = 0;
  virtual Result<std::string> StatusAPI() = 0;
  virtual Result<std::string> StopAPI() = 0;
  virtual bool TestAPI() = 0;  // a middleware process exists
};

class SystemServiceObject : public SystemService {
 public:
  SystemServiceObject(WYXServicesMap* services, std::string run_path, int port)
      : services_(services), run_path_(std::move(run_path)), port_(port) {}
  Status Init() override;  // binds CERT
  Status SetStartupParameters(const std::vector<std::string>& parameters) override;
  Result<std::string> StartAPI() override { return Fail(kSystemNotAvailable); }
  Result<std::string> StartAPIProgress() override { return Fail(kSystemNotAvailable); }
  Result<std::string> StatusAPI() override { return std::string("Stopped"); }
  Result<std::string> StopAPI() override { return std::string(); }
  bool TestAPI() override { return false; }

 private:
  WYXServicesMap* services_;
  std::string run_path_;
  int port_;
  std::vector<std::string> startup_parameters_;
  CertificateService* cert_ = nullptr;
};

}  // namespace yub::keeper::service
