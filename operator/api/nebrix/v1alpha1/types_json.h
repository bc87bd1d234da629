// The JSON mapping of the v1alpha1 records, for the packages that read and write them (the app
// entity record, the settings, validation), each record by one field table (see
// common/jsonmap/record.h). Reading: absent keys and null leave a field at its zero value,
// unknown keys are ignored, a value of the wrong JSON type throws (callers at a boundary turn it
// into an error value).
#pragma once

#include <nlohmann/json.hpp>

#include "common/jsonmap/record.h"
#include "operator/api/nebrix/v1alpha1/operator_config.h"
#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/base/jsonmap.h"

namespace yub::op::api::nebrix::v1alpha1 {

YUB_JSON_DECLARE(Time);
YUB_JSON_DECLARE(Condition);
YUB_JSON_DECLARE(YUBProductInfo);
YUB_JSON_DECLARE(YUBEndpoint);
YUB_JSON_DECLARE(Resource);
YUB_JSON_DECLARE(Resources);
YUB_JSON_DECLARE(PLR);
YUB_JSON_DECLARE(TLS);
YUB_JSON_DECLARE(Database);
YUB_JSON_DECLARE(PlatformEndpoint);
YUB_JSON_DECLARE(Platform);
YUB_JSON_DECLARE(YUBConfigurationSpec);
YUB_JSON_DECLARE(YUBConfiguration);
YUB_JSON_DECLARE(YUBAppSpec);
YUB_JSON_DECLARE(YUBAppStatus);
YUB_JSON_DECLARE(LeaderElectionConfiguration);
YUB_JSON_DECLARE(ControllerConfigurationSpec);
YUB_JSON_DECLARE(ControllerMetrics);
YUB_JSON_DECLARE(ControllerHealth);
YUB_JSON_DECLARE(ControllerWebhook);
YUB_JSON_DECLARE(ControllerManagerConfigurationSpec);
YUB_JSON_DECLARE(APITokenRef);
YUB_JSON_DECLARE(PLRConfig);

// Replaces every non-empty secret of a YUBConfigurationSpec's JSON form by "********".
void MaskSpecJson(nlohmann::json& spec);

// Helpers of the mapping, shared with the app entity record.
namespace jsonmap {

using base::jsonmap::Get;
using base::jsonmap::RequireObject;

}  // namespace jsonmap

}  // namespace yub::op::api::nebrix::v1alpha1
