#include "operator/api/nebrix/v1alpha1/operator_config.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/goduration/goduration.h"
#include "common/yamljson/yaml_json.h"
#include "operator/api/nebrix/v1alpha1/types_json.h"

namespace yub::op::api::nebrix::v1alpha1 {

using nlohmann::json;
using jsonmap::Get;
using jsonmap::PutOptional;

namespace {

Duration ParseDuration(const json& j) {
  auto d = goduration::Parse(j.get<std::string>());
  if (!d) throw std::invalid_argument(d.error());
  return *d;
}

void GetDuration(const json& j, const char* key, Duration& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = ParseDuration(*it);
}

void GetDuration(const json& j, const char* key, std::optional<Duration>& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = ParseDuration(*it);
}

std::string Text(Duration d) { return goduration::Format(d); }

}  // namespace

void to_json(json& j, const LeaderElectionConfiguration& v) {
  j = {{"leaseDuration", Text(v.leaseDuration)},
       {"renewDeadline", Text(v.renewDeadline)},
       {"retryPeriod", Text(v.retryPeriod)},
       {"resourceLock", v.resourceLock},
       {"resourceName", v.resourceName},
       {"resourceNamespace", v.resourceNamespace}};
  j["leaderElect"] = v.leaderElect ? json(*v.leaderElect) : json(nullptr);
}
void from_json(const json& j, LeaderElectionConfiguration& v) {
  jsonmap::RequireObject(j, "LeaderElectionConfiguration");
  if (j.contains("leaderElect") && !j["leaderElect"].is_null())
    v.leaderElect = j["leaderElect"].get<bool>();
  GetDuration(j, "leaseDuration", v.leaseDuration);
  GetDuration(j, "renewDeadline", v.renewDeadline);
  GetDuration(j, "retryPeriod", v.retryPeriod);
  Get(j, "resourceLock", v.resourceLock);
  Get(j, "resourceName", v.resourceName);
  Get(j, "resourceNamespace", v.resourceNamespace);
}

void to_json(json& j, const ControllerConfigurationSpec& v) {
  j = json::object();
  PutOptional(j, "groupKindConcurrency", v.groupKindConcurrency);
  if (v.cacheSyncTimeout) j["cacheSyncTimeout"] = v.cacheSyncTimeout->count();
}
void from_json(const json& j, ControllerConfigurationSpec& v) {
  jsonmap::RequireObject(j, "ControllerConfigurationSpec");
  Get(j, "groupKindConcurrency", v.groupKindConcurrency);
  if (auto it = j.find("cacheSyncTimeout"); it != j.end() && !it->is_null())
    v.cacheSyncTimeout = it->is_string() ? ParseDuration(*it) : Duration(it->get<std::int64_t>());
}

void to_json(json& j, const ControllerManagerConfigurationSpec& v) {
  j = json::object();
  if (v.syncPeriod) j["syncPeriod"] = Text(*v.syncPeriod);
  if (v.leaderElection) j["leaderElection"] = *v.leaderElection;
  PutOptional(j, "cacheNamespace", v.cacheNamespace);
  if (v.gracefulShutDown) j["gracefulShutDown"] = Text(*v.gracefulShutDown);
  if (v.controller) j["controller"] = *v.controller;
  json metrics = json::object(), health = json::object(), webhook = json::object();
  PutOptional(metrics, "bindAddress", v.metrics.bindAddress);
  PutOptional(health, "healthProbeBindAddress", v.health.healthProbeBindAddress);
  PutOptional(health, "readinessEndpointName", v.health.readinessEndpointName);
  PutOptional(health, "livenessEndpointName", v.health.livenessEndpointName);
  if (v.webhook.port) webhook["port"] = *v.webhook.port;
  PutOptional(webhook, "host", v.webhook.host);
  PutOptional(webhook, "certDir", v.webhook.certDir);
  j["metrics"] = metrics;
  j["health"] = health;
  j["webhook"] = webhook;
}
void from_json(const json& j, ControllerManagerConfigurationSpec& v) {
  jsonmap::RequireObject(j, "ControllerManagerConfigurationSpec");
  GetDuration(j, "syncPeriod", v.syncPeriod);
  if (j.contains("leaderElection") && !j["leaderElection"].is_null())
    v.leaderElection = j["leaderElection"].get<LeaderElectionConfiguration>();
  Get(j, "cacheNamespace", v.cacheNamespace);
  GetDuration(j, "gracefulShutDown", v.gracefulShutDown);
  if (j.contains("controller") && !j["controller"].is_null())
    v.controller = j["controller"].get<ControllerConfigurationSpec>();
  if (j.contains("metrics")) {
    jsonmap::RequireObject(j["metrics"], "ControllerMetrics");
    Get(j["metrics"], "bindAddress", v.metrics.bindAddress);
  }
  if (j.contains("health")) {
    const json& h = j["health"];
    jsonmap::RequireObject(h, "ControllerHealth");
    Get(h, "healthProbeBindAddress", v.health.healthProbeBindAddress);
    Get(h, "readinessEndpointName", v.health.readinessEndpointName);
    Get(h, "livenessEndpointName", v.health.livenessEndpointName);
  }
  if (j.contains("webhook")) {
    const json& w = j["webhook"];
    jsonmap::RequireObject(w, "ControllerWebhook");
    if (w.is_object() && w.contains("port") && !w["port"].is_null()) v.webhook.port = w["port"].get<int>();
    Get(w, "host", v.webhook.host);
    Get(w, "certDir", v.webhook.certDir);
  }
}

void to_json(json& j, const APITokenRef& v) {
  j = json::object();
  PutOptional(j, "name", v.name);
  PutOptional(j, "namespace", v.namespace_);
  PutOptional(j, "tokenKey", v.tokenKey);
  PutOptional(j, "userKey", v.userKey);
}
void from_json(const json& j, APITokenRef& v) {
  jsonmap::RequireObject(j, "APITokenRef");
  Get(j, "name", v.name);
  Get(j, "namespace", v.namespace_);
  Get(j, "tokenKey", v.tokenKey);
  Get(j, "userKey", v.userKey);
}

void to_json(json& j, const PLRConfig& v) {
  j = {{"url", v.config.url},
       {"insecure", v.config.insecure},
       {"timeout", Text(v.config.timeout)},
       {"tokenExpiration", Text(v.config.tokenExpiration)},
       {"apiVersion", v.config.apiVersion}};
  PutOptional(j, "org", v.org);
  if (v.apiToken) j["apiToken"] = *v.apiToken;
  PutOptional(j, "enabled", v.enabled);
  if (!v.watchIntervals.empty()) {
    json w = json::object();
    for (const auto& [kind, d] : v.watchIntervals) w[kind] = Text(d);
    j["watchIntervals"] = w;
  }
  if (v.keepaliveInterval.count() != 0) j["keepaliveInterval"] = Text(v.keepaliveInterval);
}
void from_json(const json& j, PLRConfig& v) {
  jsonmap::RequireObject(j, "PLRConfig");
  if (j.is_null()) return;
  auto config = plrclient::ParseConfig(plrclient::JsonValue(j));
  if (!config) throw std::invalid_argument(config.error().Text());
  v.config = *config;
  Get(j, "org", v.org);
  if (j.contains("apiToken") && !j["apiToken"].is_null()) v.apiToken = j["apiToken"].get<APITokenRef>();
  Get(j, "enabled", v.enabled);
  if (auto it = j.find("watchIntervals"); it != j.end() && !it->is_null()) {
    jsonmap::RequireObject(*it, "watchIntervals");
    for (const auto& [kind, d] : it->items()) v.watchIntervals[kind] = ParseDuration(d);
  }
  GetDuration(j, "keepaliveInterval", v.keepaliveInterval);
}

void OperatorConfig::BodyToJson(json& out) const {
  out.update(json(manager));
  out["clusterID"] = clusterID;
  out["yubNamespace"] = yubNamespace;
  out["reconciliationInterval"] = Text(reconciliationInterval);
  out["rdeTypeID"] = rdeTypeID;
  out["rdeInstanceName"] = rdeInstanceName;
  out["clusterName"] = clusterName;
  out["plr"] = plr;
}

Status OperatorConfig::BodyFromJson(const json& value) {
  manager = {};
  clusterID.clear();
  yubNamespace.clear();
  reconciliationInterval = Duration(0);
  rdeTypeID.clear();
  rdeInstanceName.clear();
  clusterName.clear();
  plr = {};
  try {
    value.get_to(manager);
    Get(value, "clusterID", clusterID);
    Get(value, "yubNamespace", yubNamespace);
    GetDuration(value, "reconciliationInterval", reconciliationInterval);
    Get(value, "rdeTypeID", rdeTypeID);
    Get(value, "rdeInstanceName", rdeInstanceName);
    Get(value, "clusterName", clusterName);
    Get(value, "plr", plr);
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
  return {};
}

Result<OperatorConfig> DecodeOperatorConfig(std::string_view text) {
  auto fail = [](const std::string& why) {
    return base::Fail(base::Errorf("could not decode file into runtime.Object: {}", why));
  };
  auto doc = common::yamljson::DecodeOne(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("the document is not an object");
  std::string api_version = doc->value("apiVersion", json()).is_string() ? (*doc)["apiVersion"].get<std::string>() : "";
  std::string kind = doc->value("kind", json()).is_string() ? (*doc)["kind"].get<std::string>() : "";
  if (kind.empty()) return fail("Object 'Kind' is missing in the document");
  if (api_version != GroupVersion().String() || kind != "OperatorConfig")
    return fail(fmt::format("the document is a {} {}, not a {} OperatorConfig", api_version, kind,
                            GroupVersion().String()));
  OperatorConfig config;
  if (auto s = config.FromJson(*doc); !s) return fail(s.error().Text());
  return config;
}

Result<OperatorConfig> LoadOperatorConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("could not read file at {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Fail(base::Errorf("could not read file at {}", path));
  return DecodeOperatorConfig(text.str());
}

}  // namespace yub::op::api::nebrix::v1alpha1
