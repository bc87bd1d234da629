#include "operator/internal/common/names.h"

#include "operator/internal/common/conditions.h"
#include "operator/kube/names.h"

namespace yub::op::internal::common {

namespace {

// The first reason, or none.
std::string Why(const std::vector<std::string>& problems) { return problems.empty() ? "" : problems.front(); }

}  // namespace

base::Status CheckOperandNames(const std::string& entityUuid, const std::vector<std::string>& configUids) {
  if (!IsBlank(entityUuid)) {
    const std::string name = "plr-yub-server-" + entityUuid;
    if (auto why = Why(kube::IsDNS1123Subdomain(name)); !why.empty()) {
      return base::Fail(base::Errorf("entity uuid {:?} makes the invalid name {:?}: {}", entityUuid, name, why));
    }
    if (auto why = Why(kube::IsValidLabelValue(entityUuid)); !why.empty()) {
      return base::Fail(base::Errorf("entity uuid {:?} is an invalid value of label {}: {}", entityUuid,
                                     LabelEntityId, why));
    }
  }
  for (const auto& uid : configUids) {
    if (IsBlank(uid)) continue;
    const std::string name = "plr-yub-" + uid;
    if (auto why = Why(kube::IsDNS1123Subdomain(name)); !why.empty()) {
      return base::Fail(base::Errorf("configuration uid {:?} makes the invalid name {:?}: {}", uid, name, why));
    }
  }
  return {};
}

const std::vector<GrafanaDashboard>& GrafanaDashboards() {
  static const std::vector<GrafanaDashboard> dashboards = {{
      .name = "grafana-dashboard-yub-deployment-metrics",
      .description = "Display cpu/memory/network for YUB Deployment.",
      .uid = "863b759a-1745-496c-b6fa-7833c26b09fb",
      .title = "YUB Deployment Metrics",
      .version = "1",
  }};
  return dashboards;
}

}  // namespace yub::op::internal::common
