// Validation of the configuration (registry "VALIDATE"): the items that gate a middleware
// start. The checks land later; until then QuickValidate answers no items.
#pragma once

#include <string>
#include <vector>

#include "keeper/service/registry.h"

namespace yub::keeper::service {

class CertificateService;
class ECSService;
class PLRService;
class CloudianService;

// One validation result.
struct Item {
  std::string name;
  std::string detail;
  bool connectivity = false;
};

class ValidateService : public WYXService {
 public:
  virtual std::vector<Item> QuickValidate() = 0;
  virtual std::vector<Item> Validate() = 0;
};

class ValidateServiceObject : public ValidateService {
 public:
  explicit ValidateServiceObject(WYXServicesMap* services) : services_(services) {}
  Status Init() override;  // binds CERT, ECS, PLR, CLOUDIAN; fails with "Validate Error"
  std::vector<Item> QuickValidate() override { return {}; }
  std::vector<Item> Validate() override { return {}; }

 private:
  WYXServicesMap* services_;
  CertificateService* cert_ = nullptr;
  ECSService* ecs_ = nullptr;
  PLRService* plr_ = nullptr;
  CloudianService* cloudian_ = nullptr;
};

}  // namespace yub::keeper::service
