// Validation of the configuration (registry "VALIDATE"): one item per check of every configured
// endpoint. The quick run holds the four required items that gate a middleware start; the full
// run adds the items of the storage platforms that are switched on. Any thread may run either,
// also both at once: the runs read the configuration only through the store and keep no state.
#pragma once

#include <string>
#include <vector>

#include "keeper/service/registry.h"

namespace yub::keeper::service {

class CertificateService;
class ConfigService;
class ECSService;
class PLRService;
class CloudianService;
class DBService;

inline constexpr char validateError[] = "Validate Error";

// One check's result: made required and passing; a failed check clears connectivity and
// holds the failure's text in detail.
struct Item {
  std::string name;
  bool required = true;
  bool connectivity = true;
  std::string detail;

  void RecordErr(const Status& result);
  bool IsWarningKeys() const;
};

const std::vector<std::string>& requiredNames();
const std::vector<std::string>& ValidateWarningKeys();

// The platform items; the first of each list only announces the platform and always passes.
Item NewCloudianRegion(ConfigService& config, CloudianService* cloudian);
std::vector<Item> NewCloudianItems(ConfigService& config, CloudianService* cloudian);
std::vector<Item> NewECSItems(ConfigService& config, ECSService* ecs);
std::vector<Item> NewRuvoItems(ConfigService& config);
std::vector<Item> NewAmazonItems(ConfigService& config);

class ValidateService : public WYXService {
 public:
  virtual std::vector<Item> QuickValidate() = 0;
  virtual std::vector<Item> Validate() = 0;
};

class ValidateServiceObject : public ValidateService {
 public:
  explicit ValidateServiceObject(WYXServicesMap* services) : services_(services) {}
  // Binds CERT, ECS, PLR, CLOUDIAN, CONFIG and DB; fails with "Validate Error".
  Status Init() override;
  std::vector<std::string> Dependencies() const override;
  std::vector<Item> QuickValidate() override;
  std::vector<Item> Validate() override;

 private:
  WYXServicesMap* services_;
  CertificateService* cert_ = nullptr;
  ECSService* ecs_ = nullptr;
  PLRService* plr_ = nullptr;
  CloudianService* cloudian_ = nullptr;
  ConfigService* config_ = nullptr;
  DBService* db_ = nullptr;
};

}  // namespace yub::keeper::service
