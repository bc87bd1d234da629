#include "operator/api/nebrix/v1alpha1/types.h"

#include <cctype>
#include <charconv>
#include <stdexcept>
#include <typeindex>

#include <nlohmann/json.hpp>

#include "operator/api/nebrix/v1alpha1/types_json.h"

namespace yub::op::api::nebrix::v1alpha1 {

using nlohmann::json;
using jsonmap::Get;
using jsonmap::PutOptional;

const kube::GroupVersion& GroupVersion() {
  static const kube::GroupVersion gv{kGroup, kVersion};
  return gv;
}
const kube::GroupVersionKind& YUBAppGVK() {
  static const kube::GroupVersionKind gvk{kGroup, kVersion, "YUBApp"};
  return gvk;
}
const kube::GroupVersionKind& YUBAppListGVK() {
  static const kube::GroupVersionKind gvk{kGroup, kVersion, "YUBAppList"};
  return gvk;
}

// --- Time ---

std::string Time::String() const {
  if (!value) return "";
  auto day = std::chrono::floor<std::chrono::days>(*value);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<std::chrono::seconds> hms{*value - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

Time Time::Now() {
  return Time{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
}

void SetStatusCondition(std::vector<Condition>& conditions, Condition condition) {
  for (Condition& c : conditions) {
    if (c.type != condition.type) continue;
    if (c.status != condition.status) {
      c.status = condition.status;
      c.lastTransitionTime = condition.lastTransitionTime.IsSet() ? condition.lastTransitionTime : Time::Now();
    }
    c.reason = std::move(condition.reason);
    c.message = std::move(condition.message);
    c.observedGeneration = condition.observedGeneration;
    return;
  }
  if (!condition.lastTransitionTime.IsSet()) condition.lastTransitionTime = Time::Now();
  conditions.push_back(std::move(condition));
}

Result<Time> Time::Parse(std::string_view text) {
  auto fail = [&] {
    return base::Fail(base::Errorf("parsing time \"{}\" as RFC 3339: bad format", text));
  };
  size_t pos = 0;
  auto number = [&](size_t digits, int& out) {
    if (pos + digits > text.size()) return false;
    out = 0;
    for (size_t i = 0; i < digits; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += digits;
    return true;
  };
  auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!number(4, y) || !expect('-') || !number(2, mo) || !expect('-') || !number(2, d) ||
      !expect('T') || !number(2, h) || !expect(':') || !number(2, mi) || !expect(':') ||
      !number(2, s))
    return fail();
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == start) return fail();
  }
  int offset = 0;
  if (expect('Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!number(2, oh) || !expect(':') || !number(2, om) || oh > 23 || om > 59) return fail();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return fail();
  auto at = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
            std::chrono::seconds(s) - std::chrono::seconds(offset);
  return Time{std::chrono::sys_seconds(at)};
}

void to_json(json& j, const Time& v) { j = v.IsSet() ? json(v.String()) : json(nullptr); }
void from_json(const json& j, Time& v) {
  if (j.is_null()) {
    v = {};
    return;
  }
  auto t = Time::Parse(j.get<std::string>());
  if (!t) throw std::invalid_argument(t.error().Text());
  v = *t;
}

// --- records ---

void to_json(json& j, const Condition& v) {
  j = {{"type", v.type}, {"status", v.status}, {"lastTransitionTime", v.lastTransitionTime},
       {"reason", v.reason}, {"message", v.message}};
  PutOptional(j, "observedGeneration", v.observedGeneration);
}
void from_json(const json& j, Condition& v) {
  jsonmap::RequireObject(j, "Condition");
  Get(j, "type", v.type);
  Get(j, "status", v.status);
  Get(j, "observedGeneration", v.observedGeneration);
  Get(j, "lastTransitionTime", v.lastTransitionTime);
  Get(j, "reason", v.reason);
  Get(j, "message", v.message);
}

void to_json(json& j, const YUBProductInfo& v) {
  j = {{"version", v.version},
       {"operatorVersion", v.operatorVersion},
       {"operatorImageRepository", v.operatorImageRepository},
       {"serverVersion", v.serverVersion},
       {"serverImageRepository", v.serverImageRepository},
       {"uiVersion", v.uiVersion}};
}
void from_json(const json& j, YUBProductInfo& v) {
  jsonmap::RequireObject(j, "YUBProductInfo");
  Get(j, "version", v.version);
  Get(j, "operatorVersion", v.operatorVersion);
  Get(j, "operatorImageRepository", v.operatorImageRepository);
  Get(j, "serverVersion", v.serverVersion);
  Get(j, "serverImageRepository", v.serverImageRepository);
  Get(j, "uiVersion", v.uiVersion);
}

void to_json(json& j, const YUBEndpoint& v) {
  j = {{"url", v.url}};
  PutOptional(j, "region", v.region);
}
void from_json(const json& j, YUBEndpoint& v) {
  jsonmap::RequireObject(j, "YUBEndpoint");
  Get(j, "url", v.url);
  Get(j, "region", v.region);
}

void to_json(json& j, const Resource& v) {
  j = json::object();
  PutOptional(j, "cpu", v.cpu);
  PutOptional(j, "memory", v.memory);
}
void from_json(const json& j, Resource& v) {
  jsonmap::RequireObject(j, "Resource");
  Get(j, "cpu", v.cpu);
  Get(j, "memory", v.memory);
}

void to_json(json& j, const Resources& v) { j = {{"requests", v.requests}, {"limits", v.limits}}; }
void from_json(const json& j, Resources& v) {
  jsonmap::RequireObject(j, "Resources");
  Get(j, "requests", v.requests);
  Get(j, "limits", v.limits);
}

void to_json(json& j, const PLR& v) {
  j = {{"endpoint", v.endpoint},
       {"clientName", v.clientName},
       {"refreshToken", v.refreshToken},
       {"tlsCABundle", v.tlsCABundle}};
  PutOptional(j, "tlsCert", v.tlsCert);
  PutOptional(j, "tlsSignature", v.tlsSignature);
}
void from_json(const json& j, PLR& v) {
  jsonmap::RequireObject(j, "PLR");
  Get(j, "endpoint", v.endpoint);
  Get(j, "clientName", v.clientName);
  Get(j, "refreshToken", v.refreshToken);
  Get(j, "tlsCert", v.tlsCert);
  Get(j, "tlsCABundle", v.tlsCABundle);
  Get(j, "tlsSignature", v.tlsSignature);
}

void to_json(json& j, const TLS& v) {
  j = {{"tlsSource", v.tlsSource}};
  PutOptional(j, "tlsCert", v.tlsCert);
  PutOptional(j, "tlsCABundle", v.tlsCABundle);
  PutOptional(j, "tlsPrivateKey", v.tlsPrivateKey);
  PutOptional(j, "tlsIssuer", v.tlsIssuer);
}
void from_json(const json& j, TLS& v) {
  jsonmap::RequireObject(j, "TLS");
  Get(j, "tlsSource", v.tlsSource);
  Get(j, "tlsCert", v.tlsCert);
  Get(j, "tlsCABundle", v.tlsCABundle);
  Get(j, "tlsPrivateKey", v.tlsPrivateKey);
  Get(j, "tlsIssuer", v.tlsIssuer);
}

void to_json(json& j, const Database& v) {
  j = {{"configType", v.configType}, {"hostname", v.hostname}, {"port", v.port},
       {"dbName", v.dbName},         {"username", v.username}, {"password", v.password}};
  PutOptional(j, "sslMode", v.sslMode);
  PutOptional(j, "tlsCABundle", v.tlsCABundle);
  PutOptional(j, "jexPostgresInstance", v.jexPostgresInstance);
}
void from_json(const json& j, Database& v) {
  jsonmap::RequireObject(j, "Database");
  Get(j, "configType", v.configType);
  Get(j, "hostname", v.hostname);
  Get(j, "port", v.port);
  Get(j, "dbName", v.dbName);
  Get(j, "username", v.username);
  Get(j, "password", v.password);
  Get(j, "sslMode", v.sslMode);
  Get(j, "tlsCABundle", v.tlsCABundle);
  Get(j, "jexPostgresInstance", v.jexPostgresInstance);
}

void to_json(json& j, const PlatformEndpoint& v) {
  j = {{"url", v.url}};
  PutOptional(j, "tlsCABundle", v.tlsCABundle);
  PutOptional(j, "tlsCert", v.tlsCert);
  PutOptional(j, "tlsSignature", v.tlsSignature);
  PutOptional(j, "username", v.username);
  PutOptional(j, "password", v.password);
  PutOptional(j, "secretKey", v.secretKey);
}
void from_json(const json& j, PlatformEndpoint& v) {
  jsonmap::RequireObject(j, "PlatformEndpoint");
  Get(j, "url", v.url);
  Get(j, "tlsCABundle", v.tlsCABundle);
  Get(j, "tlsCert", v.tlsCert);
  Get(j, "tlsSignature", v.tlsSignature);
  Get(j, "username", v.username);
  Get(j, "password", v.password);
  Get(j, "secretKey", v.secretKey);
}

void to_json(json& j, const Platform& v) {
  j = {{"platform", v.platform}, {"s3", v.s3}, {"iam", v.iam}, {"admin", v.admin},
       {"console", v.console}};
  PutOptional(j, "ruvoName", v.ruvoName);
  PutOptional(j, "accessKey", v.accessKey);
  PutOptional(j, "secretKey", v.secretKey);
  PutOptional(j, "region", v.region);
}
void from_json(const json& j, Platform& v) {
  jsonmap::RequireObject(j, "Platform");
  Get(j, "platform", v.platform);
  Get(j, "ruvoName", v.ruvoName);
  Get(j, "s3", v.s3);
  Get(j, "iam", v.iam);
  Get(j, "admin", v.admin);
  Get(j, "console", v.console);
  Get(j, "accessKey", v.accessKey);
  Get(j, "secretKey", v.secretKey);
  Get(j, "region", v.region);
}

void to_json(json& j, const YUBConfigurationSpec& v) {
  j = {{"s3Replicas", v.s3Replicas},
       {"managementReplicas", v.managementReplicas},
       {"resources", v.resources},
       {"s3Endpoint", v.s3Endpoint},
       {"adminEndpoint", v.adminEndpoint},
       {"plr", v.plr},
       {"tls", v.tls},
       {"database", v.database},
       {"currentPlatform", v.currentPlatform},
       {"platforms", v.platforms}};
  PutOptional(j, "appProperties", v.appProperties);
  PutOptional(j, "jvmArgs", v.jvmArgs);
}
void from_json(const json& j, YUBConfigurationSpec& v) {
  jsonmap::RequireObject(j, "YUBConfigurationSpec");
  Get(j, "s3Replicas", v.s3Replicas);
  Get(j, "managementReplicas", v.managementReplicas);
  Get(j, "resources", v.resources);
  Get(j, "s3Endpoint", v.s3Endpoint);
  Get(j, "adminEndpoint", v.adminEndpoint);
  Get(j, "plr", v.plr);
  Get(j, "tls", v.tls);
  Get(j, "database", v.database);
  Get(j, "appProperties", v.appProperties);
  Get(j, "jvmArgs", v.jvmArgs);
  Get(j, "currentPlatform", v.currentPlatform);
  Get(j, "platforms", v.platforms);
}

void to_json(json& j, const YUBConfiguration& v) { j = {{"uid", v.uid}, {"spec", v.spec}}; }
void from_json(const json& j, YUBConfiguration& v) {
  jsonmap::RequireObject(j, "YUBConfiguration");
  Get(j, "uid", v.uid);
  Get(j, "spec", v.spec);
}

void to_json(json& j, const YUBAppSpec& v) {
  j = {{"productInfo", v.productInfo},
       {"requestedDeletionDate", v.requestedDeletionDate},
       {"configuration", v.configuration}};
}
void from_json(const json& j, YUBAppSpec& v) {
  jsonmap::RequireObject(j, "YUBAppSpec");
  Get(j, "productInfo", v.productInfo);
  Get(j, "requestedDeletionDate", v.requestedDeletionDate);
  Get(j, "configuration", v.configuration);
}

void to_json(json& j, const YUBAppStatus& v) {
  j = json::object();
  if (!v.conditions.empty()) j["conditions"] = v.conditions;
}
void from_json(const json& j, YUBAppStatus& v) {
  jsonmap::RequireObject(j, "YUBAppStatus");
  Get(j, "conditions", v.conditions);
}

// --- objects ---

void YUBApp::BodyToJson(json& out) const {
  out["spec"] = spec;
  out["status"] = status;
}

Status YUBApp::BodyFromJson(const json& value) {
  spec = {};
  status = {};
  try {
    Get(value, "spec", spec);
    Get(value, "status", status);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("decode YUBApp: {}", e.what()));
  }
  return {};
}

json YUBAppList::ToJson() const {
  json out = {{"apiVersion", GroupVersion().String()}, {"kind", "YUBAppList"}};
  json meta = json::object();
  if (!Meta().resource_version.empty()) meta["resourceVersion"] = Meta().resource_version;
  if (!Meta().continue_.empty()) meta["continue"] = Meta().continue_;
  if (Meta().remaining_item_count) meta["remainingItemCount"] = *Meta().remaining_item_count;
  out["metadata"] = meta;
  out["items"] = json::array();
  for (const auto& app : items) out["items"].push_back(app.ToJson());
  return out;
}

Status AddToScheme(kube::Scheme& scheme) {
  if (auto s = scheme.Add<OperatorConfig>(); !s) return s;
  return scheme.AddType(
      YUBAppGVK(), std::type_index(typeid(YUBApp)), [] { return std::make_unique<YUBApp>(); },
      std::type_index(typeid(YUBAppList)));
}

// --- masked texts ---

namespace {

void MaskKey(json& j, const char* key) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) *it = kMasked;
}

void MaskPlatform(json& p) {
  MaskKey(p, "accessKey");
  MaskKey(p, "secretKey");
  for (const char* ep : {"s3", "iam", "admin", "console"}) {
    if (!p.contains(ep)) continue;
    MaskKey(p[ep], "password");
    MaskKey(p[ep], "secretKey");
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string*>> SecretFields(YUBConfigurationSpec& spec) {
  std::vector<std::pair<std::string, std::string*>> out = {
      {"plr.refreshToken", &spec.plr.refreshToken},
      {"tls.tlsPrivateKey", &spec.tls.tlsPrivateKey},
      {"database.password", &spec.database.password}};
  for (std::size_t i = 0; i < spec.platforms.size(); ++i) {
    Platform& p = spec.platforms[i];
    std::string at = "platforms." + std::to_string(i) + ".";
    out.emplace_back(at + "accessKey", &p.accessKey);
    out.emplace_back(at + "secretKey", &p.secretKey);
    for (auto [name, ep] : {std::pair{"s3", &p.s3}, {"iam", &p.iam}, {"admin", &p.admin}, {"console", &p.console}}) {
      out.emplace_back(at + name + ".password", &ep->password);
      out.emplace_back(at + name + ".secretKey", &ep->secretKey);
    }
  }
  return out;
}

void MaskSpecJson(json& spec) {
  if (!spec.is_object()) return;
  if (spec.contains("plr")) MaskKey(spec["plr"], "refreshToken");
  if (spec.contains("tls")) MaskKey(spec["tls"], "tlsPrivateKey");
  if (spec.contains("database")) MaskKey(spec["database"], "password");
  if (spec.contains("platforms") && spec["platforms"].is_array())
    for (auto& p : spec["platforms"]) MaskPlatform(p);
}

std::string MaskedText(const PLR& v) {
  json j = v;
  MaskKey(j, "refreshToken");
  return j.dump();
}
std::string MaskedText(const TLS& v) {
  json j = v;
  MaskKey(j, "tlsPrivateKey");
  return j.dump();
}
std::string MaskedText(const Database& v) {
  json j = v;
  MaskKey(j, "password");
  return j.dump();
}
std::string MaskedText(const PlatformEndpoint& v) {
  json j = v;
  MaskKey(j, "password");
  MaskKey(j, "secretKey");
  return j.dump();
}
std::string MaskedText(const Platform& v) {
  json j = v;
  MaskPlatform(j);
  return j.dump();
}
std::string MaskedText(const YUBConfigurationSpec& v) {
  json j = v;
  MaskSpecJson(j);
  return j.dump();
}
std::string MaskedText(const YUBConfiguration& v) {
  json j = v;
  MaskSpecJson(j["spec"]);
  return j.dump();
}
std::string MaskedText(const YUBAppSpec& v) {
  json j = v;
  MaskSpecJson(j["configuration"]["spec"]);
  return j.dump();
}
std::string MaskedText(const YUBApp& v) {
  json j = v.ToJson();
  MaskSpecJson(j["spec"]["configuration"]["spec"]);
  return j.dump();
}

}  // namespace yub::op::api::nebrix::v1alpha1
