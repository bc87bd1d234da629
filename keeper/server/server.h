// Servers of the keeper: registry entries that also run. Start-up calls Init, then Start on a
// thread of its own (Start returns only when the server ends, and must return after Stop);
// Stop is called from the main thread at shutdown, also for a server that never started.
#pragma once

#include "keeper/server/queue.h"
#include "keeper/service/registry.h"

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

}  // namespace yub::keeper::server
