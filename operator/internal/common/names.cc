#include "operator/internal/common/names.h"

namespace yub::op::internal::common {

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
