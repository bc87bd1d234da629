#include "keeper/service/validate.h"

#include "keeper/service/cert.h"
#include "keeper/service/cloudian.h"
#include "keeper/service/ecs.h"
#include "keeper/service/log.h"
#include "keeper/service/plr.h"

namespace yub::keeper::service {

Status ValidateServiceObject::Init() {
  if (!(cert_ = GetServiceAs<CertificateService>("CERT", *services_))) {
    KLOG("[Init] Failed to init CertificateService");
    return Fail("Validate Error");
  }
  if (!(ecs_ = GetServiceAs<ECSService>("ECS", *services_))) {
    KLOG("[Init] Failed to get ECSService");
    return Fail("Validate Error");
  }
  if (!(plr_ = GetServiceAs<PLRService>("PLR", *services_))) {
    KLOG("[Init] Failed to get PLRService");
    return Fail("Validate Error");
  }
  if (!(cloudian_ = GetServiceAs<CloudianService>("CLOUDIAN", *services_))) {
    KLOG("[Init] Failed to get CloudianService");
    return Fail("Validate Error");
  }
  return {};
}

}  // namespace yub::keeper::service
