// The JSON mapping of the app entity records and of Condition (see v1alpha1/types_json.h for
// the conventions).
#pragma once

#include <nlohmann/json.hpp>

#include "operator/internal/common/entity.h"

namespace yub::op::internal::common {

#define YUB_COMMON_JSON(T)                     \
  void to_json(nlohmann::json& j, const T& v); \
  void from_json(const nlohmann::json& j, T& v);
YUB_COMMON_JSON(Condition)
YUB_COMMON_JSON(YUBValidation)
YUB_COMMON_JSON(YubService)
YUB_COMMON_JSON(KubeOperator)
YUB_COMMON_JSON(GrafanaDashboard)
YUB_COMMON_JSON(Grafana)
YUB_COMMON_JSON(TaskResultContentEntity)
YUB_COMMON_JSON(TaskResultContent)
#undef YUB_COMMON_JSON

}  // namespace yub::op::internal::common
