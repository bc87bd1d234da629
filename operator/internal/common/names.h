// Names the operand objects share: their namespaces, the marker keys under the operator key
// prefix that tie an object to its app and configuration, and the built-in Grafana dashboards
// (rendered into the dashboards namespace and recognised there again when links are made).
#pragma once

#include <string>
#include <vector>

#include "operator/base/errors.h"
#include "operator/internal/common/entity.h"

namespace yub::op::internal::common {

// Every operand object of every app lives here.
inline constexpr char OperandNamespace[] = "plr-yub";
// The dashboard ConfigMap, and the Contour HTTPProxy in front of Grafana.
inline constexpr char DashboardNamespace[] = "quova-system-dashboards";

inline constexpr char OperatorKeyPrefix[] = "yubrel.halvek.io";
// Label: the app entity's uuid.
inline constexpr char LabelEntityId[] = "yubrel.halvek.io/id";
// Annotation: the uid of the configuration the object was rendered from.
inline constexpr char AnnotationConfigUid[] = "yubrel.halvek.io/config-uid";
// Label "true" on the objects every app renders alike (registry Secret, ServiceAccount, Service).
inline constexpr char LabelInstallationManifest[] = "yubrel.halvek.io/installation-manifest";

// The operand names an app's values make, checked as the API server checks them: the entity
// uuid in "plr-yub-server-<uuid>" (the Deployment, the app) and as the value of the id label;
// each non-blank configuration uid in "plr-yub-<uid>" (the settings ConfigMap and Secret). Blank
// values are left to the callers' own rules. The error names the value, the name and why.
base::Status CheckOperandNames(const std::string& entityUuid, const std::vector<std::string>& configUids);

// One dashboard: grafana-dashboard-yub-deployment-metrics, "YUB Deployment Metrics".
const std::vector<GrafanaDashboard>& GrafanaDashboards();

}  // namespace yub::op::internal::common
