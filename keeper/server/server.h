// Servers of the keeper: registry entries that also run. Start-up calls Init, then Start on a
// thread of its own (Start returns only when the server ends, and must return after Stop);
// Stop is called from the main thread at shutdown, also for a server that never started.
#pragma once

#include "keeper/server/queue.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {
class CertificateService;
class DBService;
class ConfigService;
class PLRService;
class CloudianService;
class ECSService;
class SystemService;
class ValidateService;
}  // namespace yub::keeper::service

namespace yub::keeper::server {

using service::Status;

class WYXServiceServer : public service::WYXService {
 public:
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

// Embedded first in every server object.
struct ServiceServerObject {
  service::WYXServicesMap* Services = nullptr;
  MessageQueue* Message = nullptr;
};

// Service references shared by the servers and the RPC handlers. Written only by the servers'
// Init during the start-up walk (one thread, before any server starts); read-only afterwards.
// The RPC server's Init binds cert..system; the auto-start loop's Init binds system and validate.
struct SharedServices {
  service::CertificateService* certService = nullptr;
  service::DBService* dbService = nullptr;
  service::ConfigService* configService = nullptr;
  service::PLRService* plrService = nullptr;
  service::CloudianService* cloudianService = nullptr;
  service::ECSService* ecsService = nullptr;
  service::SystemService* systemService = nullptr;
  service::ValidateService* validateService = nullptr;
};
SharedServices& Shared();

}  // namespace yub::keeper::server
