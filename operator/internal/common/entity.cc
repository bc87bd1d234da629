#include "operator/internal/common/entity.h"

#include <stdexcept>

#include <fmt/core.h>

#include "common/encoding/base64.h"
#include "operator/api/nebrix/v1alpha1/types_json.h"
#include "operator/internal/common/entity_json.h"

namespace yub::op::internal::common {

using nlohmann::json;
using v1alpha1::jsonmap::Get;
using v1alpha1::jsonmap::PutOptional;
using v1alpha1::jsonmap::RequireObject;

void to_json(json& j, const Condition& v) {
  j = {{"type", v.type}, {"status", v.status}, {"reason", v.reason}, {"message", v.message}};
}
void from_json(const json& j, Condition& v) {
  RequireObject(j, "Condition");
  Get(j, "type", v.type);
  Get(j, "status", v.status);
  Get(j, "reason", v.reason);
  Get(j, "message", v.message);
}

void to_json(json& j, const YUBValidation& v) {
  j = {{"configurationReference", v.configurationReference},
       {"spec", v.spec},
       {"conditions", v.conditions.empty() ? json::array() : json(v.conditions)}};
}
void from_json(const json& j, YUBValidation& v) {
  RequireObject(j, "YUBValidation");
  Get(j, "configurationReference", v.configurationReference);
  Get(j, "spec", v.spec);
  Get(j, "conditions", v.conditions);
}

void to_json(json& j, const YubService& v) {
  j = {{"configurationReference", v.configurationReference},
       {"conditions", v.conditions.empty() ? json::array() : json(v.conditions)},
       {"serviceStatus", v.serviceStatus},
       {"spec", v.spec},
       {"version", v.version}};
}
void from_json(const json& j, YubService& v) {
  RequireObject(j, "YubService");
  Get(j, "configurationReference", v.configurationReference);
  Get(j, "conditions", v.conditions);
  Get(j, "serviceStatus", v.serviceStatus);
  Get(j, "spec", v.spec);
  Get(j, "version", v.version);
}

void to_json(json& j, const KubeOperator& v) {
  j = {{"version", v.version},
       {"clusterLocation", v.clusterLocation},
       {"clusterName", v.clusterName},
       {"lastUpdateTimestamp", v.lastUpdateTimestamp}};
}
void from_json(const json& j, KubeOperator& v) {
  RequireObject(j, "KubeOperator");
  Get(j, "version", v.version);
  Get(j, "clusterLocation", v.clusterLocation);
  Get(j, "clusterName", v.clusterName);
  Get(j, "lastUpdateTimestamp", v.lastUpdateTimestamp);
}

void to_json(json& j, const GrafanaDashboard& v) {
  j = {{"uid", v.uid}, {"title", v.title}, {"version", v.version}};
  PutOptional(j, "name", v.name);
  PutOptional(j, "description", v.description);
  PutOptional(j, "url", v.url);
}
void from_json(const json& j, GrafanaDashboard& v) {
  RequireObject(j, "GrafanaDashboard");
  Get(j, "name", v.name);
  Get(j, "description", v.description);
  Get(j, "uid", v.uid);
  Get(j, "title", v.title);
  Get(j, "version", v.version);
  Get(j, "url", v.url);
}

void to_json(json& j, const Grafana& v) {
  j = json::object();
  if (!v.dashboards.empty()) j["dashboards"] = v.dashboards;
  if (!v.caBundle.empty()) j["caBundle"] = ::yub::common::encoding::Base64Encode(v.caBundle);
}
void from_json(const json& j, Grafana& v) {
  RequireObject(j, "Grafana");
  Get(j, "dashboards", v.dashboards);
  std::string encoded;
  Get(j, "caBundle", encoded);
  auto decoded = ::yub::common::encoding::Base64Decode(encoded);
  if (!decoded) throw std::invalid_argument(fmt::format("illegal base64 data at input byte {}", decoded.error()));
  v.caBundle = *decoded;
}

namespace {

template <class T>
void GetOptional(const json& j, const char* key, std::optional<T>& out) {
  out.reset();
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

template <class T>
json OptionalJson(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

void to_json(json& j, const TaskResultContentEntity& v) {
  j = {{"productInfo", v.productInfo},
       {"requestedDeletionDate", v.requestedDeletionDate},
       {"configuration", OptionalJson(v.configuration)},
       {"validation", OptionalJson(v.validation)},
       {"service", OptionalJson(v.service)}};
}
void from_json(const json& j, TaskResultContentEntity& v) {
  RequireObject(j, "TaskResultContentEntity");
  Get(j, "productInfo", v.productInfo);
  Get(j, "requestedDeletionDate", v.requestedDeletionDate);
  GetOptional(j, "configuration", v.configuration);
  GetOptional(j, "validation", v.validation);
  GetOptional(j, "service", v.service);
}

void to_json(json& j, const TaskResultContent& v) {
  j = {{"arguments", v.arguments.get()},
       {"entity", v.entity},
       {"entityId", v.entityId},
       {"typeId", v.typeId}};
}
void from_json(const json& j, TaskResultContent& v) {
  RequireObject(j, "TaskResultContent");
  if (j.is_object() && j.contains("arguments")) v.arguments = j["arguments"];
  Get(j, "entity", v.entity);
  Get(j, "entityId", v.entityId);
  Get(j, "typeId", v.typeId);
}

std::string TaskResultContent::EntityUuid() const {
  size_t colon = entityId.rfind(':');
  return colon == std::string::npos ? entityId : entityId.substr(colon + 1);
}

base::Result<TaskResultContent> ParseTaskResultContent(std::string_view text) {
  try {
    return json::parse(text).get<TaskResultContent>();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("decode task result content: {}", e.what()));
  }
}

base::Result<AppEntityRecord> ReadAppEntity(const json& body) {
  AppEntityRecord r;
  try {
    RequireObject(body, "app entity");
    Get(body, "productInfo", r.productInfo);
    Get(body, "requestedDeletionDate", r.requestedDeletionDate);
    GetOptional(body, "configuration", r.configuration);
    GetOptional(body, "validation", r.validation);
    GetOptional(body, "service", r.service);
    if (body.is_object()) {
      auto it = body.find("kubeOperator");
      if (it != body.end() && it->is_object()) r.kubeOperator = it->get<KubeOperator>();
    }
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("decode app entity: {}", e.what()));
  }
  return r;
}

void WriteAppEntity(json& body, const AppEntityUpdate& update) {
  if (!body.is_object()) body = json::object();
  body["endpoints"] = update.endpoints.empty() ? json::array() : json(update.endpoints);
  if (update.kubeOperator) body["kubeOperator"] = *update.kubeOperator;
  if (update.validation) body["validation"] = *update.validation;
  body["service"] = update.service;
  body["grafana"] = update.grafana;
}

std::string MaskedText(const YUBValidation& v) {
  json j = v;
  v1alpha1::MaskSpecJson(j["spec"]);
  return j.dump();
}

std::string MaskedText(const YubService& v) {
  json j = v;
  v1alpha1::MaskSpecJson(j["spec"]);
  return j.dump();
}

std::string MaskedText(const TaskResultContent& v) {
  json j = v;
  json& e = j["entity"];
  if (e["configuration"].is_object()) v1alpha1::MaskSpecJson(e["configuration"]["spec"]);
  for (const char* key : {"validation", "service"})
    if (e[key].is_object()) v1alpha1::MaskSpecJson(e[key]["spec"]);
  return j.dump();
}

}  // namespace yub::op::internal::common
