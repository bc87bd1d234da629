#include "keeper/service/system.h"

#include "keeper/service/cert.h"
#include "keeper/service/log.h"

namespace yub::keeper::service {

Status SystemServiceObject::Init() {
  cert_ = GetServiceAs<CertificateService>("CERT", *services_);
  if (cert_ == nullptr) {
    KLOG("[Init] Failed to init the certificate service");
    return Fail("failed to init the certificate service");
  }
  return {};
}

Status SystemServiceObject::SetStartupParameters(const std::vector<std::string>& parameters) {
  startup_parameters_ = parameters;
  return {};
}

}  // namespace yub::keeper::service
