#include "keeper/service/validate.h"

#include <algorithm>

#include "keeper/service/cert.h"
#include "keeper/service/cloudian.h"
#include "keeper/service/config.h"
#include "keeper/service/db.h"
#include "keeper/service/ecs.h"
#include "keeper/service/endpoint.h"
#include "keeper/service/log.h"
#include "keeper/service/plr.h"

namespace yub::keeper::service {

const std::vector<std::string>& requiredNames() {
  static const std::vector<std::string> names = {"YUB Endpoint", "Database", "Certificate",
                                                 "Pellory"};
  return names;
}

const std::vector<std::string>& ValidateWarningKeys() {
  static const std::vector<std::string> names = {"ECS S3 Service"};
  return names;
}

void Item::RecordErr(const Status& result) {
  if (result) return;
  connectivity = false;
  detail = result.error();
}

bool Item::IsWarningKeys() const {
  const auto& keys = ValidateWarningKeys();
  return std::find(keys.begin(), keys.end(), name) != keys.end();
}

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
  return {};
}

std::vector<Item> ValidateServiceObject::QuickValidate() {
  const auto& names = requiredNames();
  std::vector<Item> items;
  ConfigService* config = SharedConfigService();
  auto no_store = [] { return Status(Fail("Get ConfigService Error")); };

  Item yub{.name = names[0]};
  if (!config) {
    yub.RecordErr(no_store());
  } else if (!config->GetConfigValueWithCheck(YUBEndpointKeys[0])) {
    yub.RecordErr(Fail("YUB endpoint URL is empty"));
  }
  items.push_back(std::move(yub));

  Item db{.name = names[1]};
  if (!config) {
    db.RecordErr(no_store());
  } else if (DBService* service = SharedDBService(); !service) {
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
  }
  items.push_back(std::move(cert));

  Item plr{.name = names[3]};
  if (!config) {
    plr.RecordErr(no_store());
  } else if (!plr_) {
    plr.RecordErr(Fail("Get PLRService Error"));
  } else {
    EndpointConfig endpoint = GetEndpointConfig(*config, PlrKeys);
    endpoint.token = config->GetConfigValue(std::string(kPlrApiTokenKey));
    plr.RecordErr(plr_->TestPLR(endpoint));
  }
  items.push_back(std::move(plr));
  return items;
}

std::vector<Item> ValidateServiceObject::Validate() {
  std::vector<Item> items = QuickValidate();
  // No platform can be switched on in this build yet.
  Item none{.name = "Platform enable"};
  none.RecordErr(Fail("No platform is active"));
  items.push_back(std::move(none));
  return items;
}

}  // namespace yub::keeper::service
