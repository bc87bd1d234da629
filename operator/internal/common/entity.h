// The app entity record: the JSON body of the Pellory defined entity behind each app, the
// records the operator reads from it (product info, deletion date, configuration, the last
// validation and service records, the heartbeat) and the keys it writes back (endpoints,
// heartbeat, validation, service, Grafana), every other key kept as read. Also the decrypt
// behavior's result, TaskResultContent. Plain values; the JSON mapping is in entity_json.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/internal/common/conditions.h"
#include "operator/kube/object.h"

namespace yub::op::internal::common {

namespace v1alpha1 = api::nebrix::v1alpha1;

struct YUBValidation {
  std::string configurationReference;  // uid of the configuration validated
  v1alpha1::YUBConfigurationSpec spec;  // as validation returned it
  std::vector<Condition> conditions;    // empty when valid
  friend bool operator==(const YUBValidation&, const YUBValidation&) = default;
};

// "NOT_INSTALLED", "UNKNOWN", "INSTALLING", "RUNNING", "FAILED" or empty.
using ServiceStatus = std::string;
inline constexpr char ServiceNotInstalled[] = "NOT_INSTALLED";
inline constexpr char ServiceUnknown[] = "UNKNOWN";
inline constexpr char ServiceInstalling[] = "INSTALLING";
inline constexpr char ServiceRunning[] = "RUNNING";
inline constexpr char ServiceFailed[] = "FAILED";

struct YubService {
  std::string configurationReference;
  std::vector<Condition> conditions;
  ServiceStatus serviceStatus;
  v1alpha1::YUBConfigurationSpec spec;
  std::string version;
  friend bool operator==(const YubService&, const YubService&) = default;
};

// The heartbeat.
struct KubeOperator {
  std::string version, clusterLocation, clusterName, lastUpdateTimestamp;
  friend bool operator==(const KubeOperator&, const KubeOperator&) = default;
};

struct GrafanaDashboard {
  std::string name, description;  // optional
  std::string uid, title, version;
  std::string url;  // optional
  friend bool operator==(const GrafanaDashboard&, const GrafanaDashboard&) = default;
};

struct Grafana {
  std::vector<GrafanaDashboard> dashboards;  // optional
  std::string caBundle;                      // bytes, written as Base64; optional
  friend bool operator==(const Grafana&, const Grafana&) = default;
};

// What the operator reads from an app entity's body.
struct AppEntityRecord {
  v1alpha1::YUBProductInfo productInfo;
  v1alpha1::Time requestedDeletionDate;
  std::optional<v1alpha1::YUBConfiguration> configuration;
  std::optional<YUBValidation> validation;
  std::optional<YubService> service;
  // The heartbeat, when the body holds a JSON object under "kubeOperator".
  std::optional<KubeOperator> kubeOperator;
};
// Fails when a known key holds a value of the wrong JSON type.
base::Result<AppEntityRecord> ReadAppEntity(const nlohmann::json& body);

// What the operator writes back; unset keys are not touched.
struct AppEntityUpdate {
  std::vector<v1alpha1::YUBEndpoint> endpoints;  // always written (`[]` when empty)
  std::optional<KubeOperator> kubeOperator;
  std::optional<YUBValidation> validation;
  YubService service;  // always written
  Grafana grafana;     // always written
};
// Writes the update's keys into the body (an object), every other key as it was.
void WriteAppEntity(nlohmann::json& body, const AppEntityUpdate& update);

// The decrypted entity a decrypt behavior returns.
struct TaskResultContentEntity {
  v1alpha1::YUBProductInfo productInfo;
  v1alpha1::Time requestedDeletionDate;
  std::optional<v1alpha1::YUBConfiguration> configuration;  // null when the entity has none
  std::optional<YUBValidation> validation;
  std::optional<YubService> service;
};

struct TaskResultContent {
  kube::JsonValue arguments;  // a JSON object
  TaskResultContentEntity entity;
  std::string entityId;  // a URN; its last ":" part is the entity uuid
  std::string typeId;
  // The last ":"-separated part of entityId.
  std::string EntityUuid() const;
};
// From the decrypt task's result text; a failure is the reader's own message.
base::Result<TaskResultContent> ParseTaskResultContent(std::string_view text);

// JSON texts with secrets masked, for logs.
std::string MaskedText(const YUBValidation& v);
std::string MaskedText(const YubService& v);
std::string MaskedText(const TaskResultContent& v);

}  // namespace yub::op::internal::common
