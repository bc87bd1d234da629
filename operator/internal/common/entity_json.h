// The JSON mapping of the app entity records and of Condition (see v1alpha1/types_json.h for
// the conventions).
#pragma once

#include <nlohmann/json.hpp>

#include "common/jsonmap/record.h"
#include "operator/internal/common/entity.h"

namespace yub::op::internal::common {

YUB_JSON_DECLARE(Condition);
YUB_JSON_DECLARE(YUBValidation);
YUB_JSON_DECLARE(YubService);
YUB_JSON_DECLARE(KubeOperator);
YUB_JSON_DECLARE(GrafanaDashboard);
YUB_JSON_DECLARE(Grafana);
YUB_JSON_DECLARE(TaskResultContentEntity);
YUB_JSON_DECLARE(TaskResultContent);

}  // namespace yub::op::internal::common
