// The one status condition the reconciler keeps on an app, "ReconcileSucceeded", and the reasons
// it carries. Setting it replaces the previous one; its transition time moves only when its
// status changes.
#pragma once

#include <string>

#include "operator/api/nebrix/v1alpha1/types.h"

namespace yub::op::internal::controller::nebrix {

namespace v1alpha1 = api::nebrix::v1alpha1;

inline constexpr char ConditionReconcileSucceeded[] = "ReconcileSucceeded";
inline constexpr char ReasonResourceError[] = "ResourceError";

void SetReconcileCondition(v1alpha1::YUBApp& app, std::string status, std::string reason,
                           std::string message);

}  // namespace yub::op::internal::controller::nebrix
