// The Pellory client service (registry "PLR"): tokens, rights and the UI plug-in. Its
// operations land later; AutoUpgradeUI answers false (nothing upgraded) until then.
#pragma once

#include "keeper/service/registry.h"

namespace yub::keeper::service {

class PLRService : public WYXService {
 public:
  virtual bool AutoUpgradeUI() = 0;
};

class PLRServiceObject : public PLRService {
 public:
  PLRServiceObject(WYXServicesMap* services, std::string plugin_path)
      : services_(services), plugin_path_(std::move(plugin_path)) {}
  Status Init() override { return {}; }
  bool AutoUpgradeUI() override { return false; }

 private:
  WYXServicesMap* services_;
  std::string plugin_path_;
};

}  // namespace yub::keeper::service
