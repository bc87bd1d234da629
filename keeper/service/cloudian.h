// The Cloudian endpoint tests (registry "CLOUDIAN"); the tests land later.
#pragma once

#include "keeper/service/registry.h"

namespace yub::keeper::service {

class CloudianService : public WYXService {};

class CloudianServiceObject : public CloudianService {
 public:
  explicit CloudianServiceObject(WYXServicesMap* services) : services_(services) {}
  Status Init() override { return {}; }

 private:
  WYXServicesMap* services_;
};

}  // namespace yub::keeper::service
