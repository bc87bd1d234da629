/*
 * Maps the operator's records to and from JSON through one field table per record, and prints
 * masked copies of them. Reading turns exceptions into Results: ParseTaskResultContent starts from
 * text, ReadAppEntity from an already parsed body. Writing goes the other way: WriteAppEntity
 * changes an existing body in place and leaves the keys it does not name alone. The MaskedText
 * functions work on a JSON copy, so the record itself keeps its values.
 */
#include "operator/internal/common/entity.h"

#include <stdexcept>

#include <fmt/core.h>

#include "common/boundedjson/bounded_json.h"
#include "common/encoding/base64.h"
#include "operator/api/nebrix/v1alpha1/types_json.h"
#include "operator/internal/common/entity_json.h"

namespace yub::op::internal::common {

using nlohmann::json;
using ::yub::common::jsonmap::kAlways;
using ::yub::common::jsonmap::kOmitEmpty;

YUB_JSON_RECORD(Condition, "Condition") {
  t.Field("type", &Condition::type)
      .Field("status", &Condition::status)
      .Field("reason", &Condition::reason)
      .Field("message", &Condition::message);
}

YUB_JSON_RECORD(YUBValidation, "YUBValidation") {
  t.Field("configurationReference", &YUBValidation::configurationReference)
      .Field("spec", &YUBValidation::spec)
      .Field("conditions", &YUBValidation::conditions);
}

YUB_JSON_RECORD(YubService, "YubService") {
  t.Field("configurationReference", &YubService::configurationReference)
      .Field("conditions", &YubService::conditions)
      .Field("serviceStatus", &YubService::serviceStatus)
      .Field("spec", &YubService::spec)
      .Field("version", &YubService::version);
}

YUB_JSON_RECORD(KubeOperator, "KubeOperator") {
  t.Field("version", &KubeOperator::version)
      .Field("clusterLocation", &KubeOperator::clusterLocation)
      .Field("clusterName", &KubeOperator::clusterName)
      .Field("lastUpdateTimestamp", &KubeOperator::lastUpdateTimestamp);
}

YUB_JSON_RECORD(GrafanaDashboard, "GrafanaDashboard") {
  t.Field("name", &GrafanaDashboard::name, kOmitEmpty)
      .Field("description", &GrafanaDashboard::description, kOmitEmpty)
      .Field("uid", &GrafanaDashboard::uid)
      .Field("title", &GrafanaDashboard::title)
      .Field("version", &GrafanaDashboard::version)
      .Field("url", &GrafanaDashboard::url, kOmitEmpty);
}

namespace {

// Bytes as Base64 text.
struct Base64 {
  // Raw bytes need not be valid UTF-8, which a JSON string must be, so they travel as Base64.
  static json Write(const std::string& bytes) { return ::yub::common::encoding::Base64Encode(bytes); }
  // Has no return value to report through, so it throws, both for a value that is not a string and
  // for bad Base64. `bytes` is assigned after decoding succeeded and stays as it was on failure.
  static void Read(const json& j, std::string& bytes) {
    auto decoded = ::yub::common::encoding::Base64Decode(j.get<std::string>());
    if (!decoded) throw std::invalid_argument(fmt::format("illegal base64 data at input byte {}", decoded.error()));
    bytes = *decoded;
  }
};

// Any JSON value, null included.
struct Untyped {
  // Copies the value without looking at its type, so an object, a number and null pass alike.
  static json Write(const kube::JsonValue& v) { return v.get(); }
  static void Read(const json& j, kube::JsonValue& v) { v = j; }
};

// The app entity's keys that a task's result carries too.
template <class T>
void DescribeEntity(::yub::common::jsonmap::Table<T>& t) {
  // Shared by TaskResultContentEntity and AppEntityRecord, so a key added here is read in both; T
  // must have a member for each of these names.
  t.Field("productInfo", &T::productInfo)
      .Field("requestedDeletionDate", &T::requestedDeletionDate)
      .Field("configuration", &T::configuration)
      .Field("validation", &T::validation)
      .Field("service", &T::service);
}

}  // namespace

YUB_JSON_RECORD(Grafana, "Grafana") {
  t.Field("dashboards", &Grafana::dashboards, kOmitEmpty)
      .Field("caBundle", &Grafana::caBundle, kOmitEmpty, Base64{});
}

YUB_JSON_RECORD(TaskResultContentEntity, "TaskResultContentEntity") { DescribeEntity(t); }

YUB_JSON_RECORD(TaskResultContent, "TaskResultContent") {
  // The task arguments have no fixed shape here, hence the Untyped conversion in place of a
  // record.
  t.Field("arguments", &TaskResultContent::arguments, kAlways, Untyped{})
      .Field("entity", &TaskResultContent::entity)
      .Field("entityId", &TaskResultContent::entityId)
      .Field("typeId", &TaskResultContent::typeId);
}

// Takes what follows the last colon: "a:b:42" gives "42". An id without a colon is returned whole,
// and one that ends in a colon gives an empty string.
std::string TaskResultContent::EntityUuid() const {
  size_t colon = entityId.rfind(':');
  return colon == std::string::npos ? entityId : entityId.substr(colon + 1);
}

// Fails in two ways, both returned as an error: the text is refused by the bounded parser, or it
// is JSON that does not fit the record, which shows up as an exception.
base::Result<TaskResultContent> ParseTaskResultContent(std::string_view text) {
  auto value = ::yub::common::boundedjson::Parse(text);
  if (!value) return base::Fail(base::Errorf("{}", value.error().message));
  try {
    return value->get<TaskResultContent>();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("{}", e.what()));
  }
}

// The keys the operator reads; kubeOperator only when it is an object.
void Describe(::yub::common::jsonmap::Table<AppEntityRecord>& t) { DescribeEntity(t); }

// Nothing of a partly filled record is returned when a field does not fit; the caller gets the
// error instead.
base::Result<AppEntityRecord> ReadAppEntity(const json& body) {
  AppEntityRecord r;
  try {
    ::yub::common::jsonmap::Read(body, r, "app entity");
    if (body.is_object()) {
      // Handled apart from the shared table, so that a missing, null or otherwise typed
      // kubeOperator leaves the member at its default and does not fail the read. An object with
      // unsuitable fields can still throw.
      auto it = body.find("kubeOperator");
      if (it != body.end() && it->is_object()) r.kubeOperator = it->get<KubeOperator>();
    }
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("decode app entity: {}", e.what()));
  }
  return r;
}

// A body that is not an object, null for example, is replaced by an empty one first, because
// assigning by key would throw on an array or a string.
void WriteAppEntity(json& body, const AppEntityUpdate& update) {
  if (!body.is_object()) body = json::object();
  // Written on each update, so an empty list goes out as [] and replaces earlier endpoints.
  body["endpoints"] = update.endpoints.empty() ? json::array() : json(update.endpoints);
  // An unset kubeOperator or validation keeps what the body already holds, whereas service and
  // grafana below are overwritten each time.
  if (update.kubeOperator) body["kubeOperator"] = *update.kubeOperator;
  if (update.validation) body["validation"] = *update.validation;
  body["service"] = update.service;
  body["grafana"] = update.grafana;
}

// The conversion makes an independent JSON value, and masking its spec before dump keeps the plain
// form out of the text.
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

// A task result can hold a spec in three places, under the entity's configuration, validation and
// service, and each has to be masked. A new member with a spec must be added here as well.
std::string MaskedText(const TaskResultContent& v) {
  json j = v;
  json& e = j["entity"];
  // Indexing a missing key inserts null, which the is_object test then skips; such a key would
  // appear as null in the text.
  if (e["configuration"].is_object()) v1alpha1::MaskSpecJson(e["configuration"]["spec"]);
  for (const char* key : {"validation", "service"})
    if (e[key].is_object()) v1alpha1::MaskSpecJson(e[key]["spec"]);
  return j.dump();
}

}  // namespace yub::op::internal::common
