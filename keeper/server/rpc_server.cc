#include "keeper/server/rpc_server.h"

#include "keeper/service/cert.h"
#include "keeper/service/cloudian.h"
#include "keeper/service/config.h"
#include "keeper/service/db.h"
#include "keeper/service/ecs.h"
#include "keeper/service/log.h"
#include "keeper/service/plr.h"
#include "keeper/service/system.h"

namespace yub::keeper::server {

using service::Fail;
using service::GetServiceAs;

Status RPCServiceServerObject::Init() {
  auto& s = Shared();
  const auto& reg = *base_.Services;
  if (!(s.certService = GetServiceAs<service::CertificateService>("CERT", reg))) {
    KLOG("Failed to initialize CertificateService");
    return Fail(kRpcError);
  }
  if (!(s.dbService = GetServiceAs<service::DBService>("DB", reg))) {
    KLOG("Failed to initialize DBService");
    return Fail(kRpcError);
  }
  if (!(s.configService = GetServiceAs<service::ConfigService>("CONFIG", reg))) {
    KLOG("Failed to initialize ConfigService");
    return Fail(kRpcError);
  }
  if (!(s.plrService = GetServiceAs<service::PLRService>("PLR", reg))) {
    KLOG("Failed to initialize PLRService");
    return Fail(kRpcError);
  }
  if (!(s.cloudianService = GetServiceAs<service::CloudianService>("CLOUDIAN", reg))) {
    KLOG("Failed to initialize CloudianService");
    return Fail("Get CloudianService Error");
  }
  if (!(s.ecsService = GetServiceAs<service::ECSService>("ECS", reg))) {
    KLOG("Failed to initialize ECSService");
    return Fail("Get ECSService Error");
  }
  if (!(s.systemService = GetServiceAs<service::SystemService>("SYSTEM", reg))) {
    KLOG("Failed to initialize SystemService");
    return Fail("Get SystemService Error");
  }
  return {};
}

Status RPCServiceServerObject::Start() {
  std::unique_lock lock(mu_);
  stopped_cv_.wait(lock, [&] { return stopped_; });
  return {};
}

Status RPCServiceServerObject::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
  return {};
}

}  // namespace yub::keeper::server
