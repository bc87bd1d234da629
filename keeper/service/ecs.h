// The ECS endpoint tests (registry "ECS"); the tests land later.
#pragma once

#include "keeper/service/registry.h"

namespace yub::keeper::service {

class ECSService : public WYXService {};

class ECSServiceObject : public ECSService {
 public:
  explicit ECSServiceObject(WYXServicesMap* services) : services_(services) {}
  Status Init() override { return {}; }

 private:
  WYXServicesMap* services_;
};

}  // namespace yub::keeper::service
