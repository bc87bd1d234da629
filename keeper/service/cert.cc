#include "keeper/service/cert.h"

#include "keeper/service/config.h"
#include "keeper/service/log.h"

namespace yub::keeper::service {
namespace {
ConfigService* g_config = nullptr;
}  // namespace

ConfigService* SharedConfigService() { return g_config; }

Status CertificateServiceObject::Init() {
  auto* config = GetServiceAs<ConfigService>("CONFIG", *services_);
  if (config == nullptr) {
    KLOG("[Init] Failed to get ConfigService");
    return Fail("Get ConfigService Error");
  }
  g_config = config;
  return {};
}

}  // namespace yub::keeper::service
