// The JSON mapping of the v1alpha1 records, for the packages that read and write them (the app
// entity record, the settings, validation), each record by one field table (see
// common/jsonmap/record.h). Reading: absent keys and null leave a field at its zero value,
// unknown keys are ignored, a value of the wrong JSON type throws (callers at a boundary turn it
// into an error value).
#pragma once

#include <nlohmann/json.hpp>

#include "operator/api/nebrix/v1alpha1/operator_config.h"
#include "common/jsonmap/record.h"
#include "operator/base/jsonmap.h"
#include "operator/api/nebrix/v1alpha1/types.h"

namespace yub::op::api::nebrix::v1alpha1 {

#define YUB_V1ALPHA1_JSON(T)                   \
  void to_json(nlohmann::json& j, const T& v); \
  void from_json(const nlohmann::json& j, T& v);
YUB_V1ALPHA1_JSON(Time)
YUB_V1ALPHA1_JSON(Condition)
YUB_V1ALPHA1_JSON(YUBProductInfo)
YUB_V1ALPHA1_JSON(YUBEndpoint)
YUB_V1ALPHA1_JSON(Resource)
YUB_V1ALPHA1_JSON(Resources)
YUB_V1ALPHA1_JSON(PLR)
YUB_V1ALPHA1_JSON(TLS)
YUB_V1ALPHA1_JSON(Database)
YUB_V1ALPHA1_JSON(PlatformEndpoint)
YUB_V1ALPHA1_JSON(Platform)
YUB_V1ALPHA1_JSON(YUBConfigurationSpec)
YUB_V1ALPHA1_JSON(YUBConfiguration)
YUB_V1ALPHA1_JSON(YUBAppSpec)
YUB_V1ALPHA1_JSON(YUBAppStatus)
YUB_V1ALPHA1_JSON(LeaderElectionConfiguration)
YUB_V1ALPHA1_JSON(ControllerConfigurationSpec)
YUB_V1ALPHA1_JSON(ControllerMetrics)
YUB_V1ALPHA1_JSON(ControllerHealth)
YUB_V1ALPHA1_JSON(ControllerWebhook)
YUB_V1ALPHA1_JSON(ControllerManagerConfigurationSpec)
YUB_V1ALPHA1_JSON(APITokenRef)
YUB_V1ALPHA1_JSON(PLRConfig)
#undef YUB_V1ALPHA1_JSON

// Replaces every non-empty secret of a YUBConfigurationSpec's JSON form by "********".
void MaskSpecJson(nlohmann::json& spec);

// Helpers of the mapping, shared with the app entity record.
namespace jsonmap {

using base::jsonmap::Get;
using base::jsonmap::RequireObject;

}  // namespace jsonmap

}  // namespace yub::op::api::nebrix::v1alpha1
