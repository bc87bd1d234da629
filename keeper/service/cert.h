// The middleware keystore service (registry "CERT"). Its Init binds the configuration store for
// the whole service package (SharedConfigService). The keystore operations land later.
#pragma once

#include <string>

#include "keeper/service/registry.h"

namespace yub::keeper::service {

class ConfigService;

class CertificateService : public WYXService {};

class CertificateServiceObject : public CertificateService {
 public:
  CertificateServiceObject(WYXServicesMap* services, std::string save_path)
      : services_(services), certificate_save_path_(std::move(save_path)) {}
  Status Init() override;  // fails with "Get ConfigService Error"
  const std::string& CertificateSavePath() const { return certificate_save_path_; }

 private:
  WYXServicesMap* services_;
  std::string certificate_save_path_;
};

// The configuration store as bound by CERT's Init; nullptr before. Written once during the
// start-up walk, read by any thread afterwards.
ConfigService* SharedConfigService();

}  // namespace yub::keeper::service
