/*
 * Runs checks on the configured endpoints and turns every outcome into an Item, so a failed check
 * becomes a list entry and the checks after it still run. Init binds the sibling services from the
 * registry; QuickValidate then builds the four required items, and Validate appends the items of
 * each active platform to them, or one failing item when none is active. The platform builders get
 * the configuration and the service as arguments and write their test results to fixed positions
 * in a list they have just made.
 */
#include "keeper/service/validate.h"

#include <algorithm>
#include <ctime>

#include "keeper/service/cert.h"
#include "keeper/service/cloudian.h"
#include "keeper/service/config.h"
#include "keeper/service/db.h"
#include "keeper/service/ecs.h"
#include "keeper/service/endpoint.h"
#include "keeper/service/log.h"
#include "keeper/service/platforms.h"
#include "keeper/service/plr.h"
#include "keeper/service/amazon.h"
#include "keeper/service/ruvo.h"

namespace yub::keeper::service {

// QuickValidate takes its item names from here by index, so the order matters: 0 is the endpoint,
// 1 the database, 2 the certificate and 3 Pellory.
const std::vector<std::string>& requiredNames() {
  static const std::vector<std::string> names = {"YUB Endpoint", "Database", "Certificate",
                                                 "Pellory"};
  return names;
}

// The text must equal an item's name exactly. "ECS S3 Service" is what NewECSItems calls its third
// item; if only one of the two were renamed, IsWarningKeys would return false for it.
const std::vector<std::string>& ValidateWarningKeys() {
  static const std::vector<std::string> names = {"ECS S3 Service"};
  return names;
}

// A successful status changes nothing, so an item keeps a failure recorded earlier. Of several
// failures, the last one's text stays.
void Item::RecordErr(const Status& result) {
  if (result) return;
  connectivity = false;
  detail = result.error();
}

bool Item::IsWarningKeys() const {
  const auto& keys = ValidateWarningKeys();
  return std::find(keys.begin(), keys.end(), name) != keys.end();
}

// Stops at the first service it can't get, which leaves the later pointers unbound. The caller
// gets the same error text in each case, so only the log tells which service it was.
Status ValidateServiceObject::Init() {
  if (!(cert_ = GetServiceAs<CertificateService>("CERT", *services_))) {
    KLOG("[Init] Failed to init CertificateService");
    return Fail(validateError);
  }
  if (!(ecs_ = GetServiceAs<ECSService>("ECS", *services_))) {
    KLOG("[Init] Failed to get ECSService");
    return Fail(validateError);
  }
  if (!(plr_ = GetServiceAs<PLRService>("PLR", *services_))) {
    KLOG("[Init] Failed to get PLRService");
    return Fail(validateError);
  }
  if (!(cloudian_ = GetServiceAs<CloudianService>("CLOUDIAN", *services_))) {
    KLOG("[Init] Failed to get CloudianService");
    return Fail(validateError);
  }
  if (!(config_ = GetServiceAs<ConfigService>("CONFIG", *services_))) {
    KLOG("[Init] Failed to get ConfigService");
    return Fail(validateError);
  }
  if (!(db_ = GetServiceAs<DBService>("DB", *services_))) {
    KLOG("[Init] Failed to get DatabaseService");
    return Fail(validateError);
  }
  return {};
}

// Lists the same six keys that Init looks up; a service added to one has to be added to the other.
std::vector<std::string> ValidateServiceObject::Dependencies() const {
  return {"CERT", "ECS", "PLR", "CLOUDIAN", "CONFIG", "DB"};
}

// Every check looks for its missing service first and records that as the item's failure. The
// result therefore has four items even when Init failed halfway and left pointers null.
std::vector<Item> ValidateServiceObject::QuickValidate() {
  const auto& names = requiredNames();
  std::vector<Item> items;
  ConfigService* config = config_;
  auto no_store = [] { return Status(Fail("Get ConfigService Error")); };

  Item yub{.name = names[0]};
  if (!config) {
    yub.RecordErr(no_store());
  } else if (!config->GetConfigValueWithCheck(YUBEndpointKeys[0])) {
    // The test is for a stored key, not for its content: an empty URL that is present passes, and
    // the URL itself is not contacted.
    yub.RecordErr(Fail("YUB endpoint URL is empty"));
  } else if (config->GetConfigValueWithCheck(std::string(kSystemRegionKey))) {
    auto active = Platforms::ShowActivePlatforms(*config);
    // The whole item is replaced, name included. With region "r1" stored and cloudian active,
    // element 0 is called "Region validation for r1", so callers can't rely on finding "YUB
    // Endpoint".
    if (std::find(active.begin(), active.end(), "cloudian") != active.end())
      yub = NewCloudianRegion(*config, cloudian_);
  }
  items.push_back(std::move(yub));

  Item db{.name = names[1]};
  if (!config) {
    db.RecordErr(no_store());
  } else if (DBService* service = db_; !service) {
    db.RecordErr(Fail("Get DatabaseService Error"));
  } else {
    db.RecordErr(service->TestConnection(GetEndpointConfig(*config, DBKeys)));
  }
  items.push_back(std::move(db));

  Item cert{.name = names[2]};
  if (!cert_) {
    cert.RecordErr(Fail("Get CertificateService Error"));
  } else if (auto info = cert_->ValidateCert(); !info) {
    cert.RecordErr(Fail(info.error()));
  } else if (auto problems = ValidityProblems(*info, std::time(nullptr)); !problems.empty()) {
    // info, declared in the condition before, is still in scope here and holds a value, because
    // the branch above took the failure. Item has room for one text, so only the first problem is
    // reported.
    cert.RecordErr(Fail(problems.front()));
  }
  items.push_back(std::move(cert));

  Item plr{.name = names[3]};
  if (!config) {
    plr.RecordErr(no_store());
  } else if (!plr_) {
    plr.RecordErr(Fail("Get PLRService Error"));
  } else {
    EndpointConfig endpoint = GetEndpointConfig(*config, PlrKeys);
    // The token is read by its own key and has to be in place before TestPLR gets the endpoint.
    endpoint.token = config->GetConfigValue(std::string(kPlrApiTokenKey));
    plr.RecordErr(plr_->TestPLR(endpoint));
  }
  items.push_back(std::move(plr));
  return items;
}

Item NewCloudianRegion(ConfigService& config, CloudianService* cloudian) {
  Item item{.name = "Region validation for " + config.GetConfigValue(std::string(kSystemRegionKey))};
  if (!cloudian) {
    item.RecordErr(Fail("Get CloudianService Error"));
  } else {
    item.RecordErr(cloudian->TestRegion(GetEndpointConfig(config, CloudianAdminKeys), config));
  }
  return item;
}

std::vector<Item> NewCloudianItems(ConfigService& config, CloudianService* cloudian) {
  std::vector<Item> items = {{.name = "Platform - Cloudian"},
                             {.name = "Cloudian Administration Service"},
                             {.name = "Cloudian S3 Service"},
                             {.name = "Cloudian IAM Service"}};
  if (!cloudian) {
    // Starts at 1 so that the announcing item at 0 still passes while the three tests are marked
    // as failed.
    for (size_t i = 1; i < items.size(); ++i) items[i].RecordErr(Fail("Get CloudianService Error"));
    return items;
  }
  // The indexes follow the list above: 1 is admin, 2 is S3, 3 is IAM. Each test has its own
  // endpoint keys and runs whatever the others gave.
  items[1].RecordErr(cloudian->TestAdmin(GetEndpointConfig(config, CloudianAdminKeys)));
  items[2].RecordErr(cloudian->TestS3(GetEndpointConfig(config, CloudianS3Keys)));
  items[3].RecordErr(cloudian->TestIAM(GetEndpointConfig(config, CloudianIAMKeys)));
  return items;
}

std::vector<Item> NewECSItems(ConfigService& config, ECSService* ecs) {
  std::vector<Item> items = {
      {.name = "Platform - ECS"}, {.name = "ECS Admin Service"}, {.name = "ECS S3 Service"}};
  if (!ecs) {
    for (size_t i = 1; i < items.size(); ++i) items[i].RecordErr(Fail("Get ECSService Error"));
    return items;
  }
  items[1].RecordErr(ecs->TestAdmin(GetEndpointConfig(config, ECSAdminKeys)));
  items[2].RecordErr(ecs->TestS3(GetEndpointConfig(config, ECSS3Keys)));
  return items;
}

std::vector<Item> NewRuvoItems(ConfigService& config) {
  std::vector<Item> items = {{.name = "Platform - " + config.GetConfigValue(kRuvoServicesKey)},
                             {.name = "Admin"},
                             {.name = "S3"}};
  // An empty optional means that there is no client to test; it becomes a failed item here, so r
  // is dereferenced only when it holds a value.
  auto test = [](const std::optional<Ruvo>& r) -> Status {
    if (!r) return Fail("no ruvo platform is chosen");
    return r->Test();
  };
  items[1].RecordErr(test(getRuvoAdmin(config)));
  items[2].RecordErr(test(getRuvoS3(config)));
  return items;
}

std::vector<Item> NewAmazonItems(ConfigService& config) {
  std::vector<Item> items = {{.name = "Platform - AMAZON"},
                             {.name = "AMAZON IAM service"},
                             {.name = "AMAZON S3 service"},
                             {.name = "AMAZON STS service"},
                             {.name = "AMAZON Organizations service"}};
  // The four tests share this one account object, so a cause such as an invalid region name shows
  // up in all four items.
  Amazon account = GetAmazon(config);
  account.NewSession();  // one session for the four tests
  items[1].RecordErr(account.TestIAM());
  items[2].RecordErr(account.TestS3());
  items[3].RecordErr(account.TestSTS());
  items[4].RecordErr(account.TestORG());
  return items;
}

std::vector<Item> ValidateServiceObject::Validate() {
  std::vector<Item> items = QuickValidate();
  ConfigService* config = config_;
  std::vector<std::string> active;
  // Without a configuration the list stays empty and the branch below returns, so config is
  // non-null whenever the loop dereferences it.
  if (config) active = Platforms::ShowActivePlatforms(*config);
  if (active.empty()) {
    Item none{.name = "Platform enable"};
    none.RecordErr(Fail("No platform is active"));
    items.push_back(std::move(none));
    return items;
  }
  // Any name other than the three listed is taken for a Ruvo platform. That builder takes its
  // heading from the configuration, not from the name in this loop.
  for (const auto& name : active) {
    std::vector<Item> more = name == "amazon"     ? NewAmazonItems(*config)
                             : name == "cloudian" ? NewCloudianItems(*config, cloudian_)
                             : name == "ecs"      ? NewECSItems(*config, ecs_)
                                                  : NewRuvoItems(*config);
    for (auto& i : more) items.push_back(std::move(i));
  }
  return items;
}

}  // namespace yub::keeper::service
