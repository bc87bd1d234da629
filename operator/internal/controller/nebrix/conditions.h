// The vocabulary of the app's "ReconcileSucceeded" condition beyond what rendering sets (see
// app_condition.h, which sets it), and how the reconciler reads it back.
#pragma once

#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/internal/controller/nebrix/app_condition.h"

namespace yub::op::internal::controller::nebrix {

inline constexpr char kStatusTrue[] = "True";
inline constexpr char kStatusFalse[] = "False";

inline constexpr char kReasonUpToDate[] = "UpToDate";
inline constexpr char kReasonIncompatibleVersion[] = "IncompatibleVersion";
inline constexpr char kReasonApplyResource[] = "ApplyResource";
inline constexpr char kReasonWatchResource[] = "WatchResource";
inline constexpr char kReasonDeleteResource[] = "DeleteResource";

inline constexpr char kMsgReconciled[] = "Succeed to reconcile";
inline constexpr char kMsgUpToDate[] = "Service configuration is up to date";
inline constexpr char kMsgDeleting[] = "resources are being deleted, function may not be served normally";
inline constexpr char kMsgDeleted[] = "Succeed to delete YUB App";
inline constexpr char kMsgOperandsGone[] = "Operand resources are gone";

// The app's "ReconcileSucceeded" condition, or null.
const v1alpha1::Condition* ReconcileCondition(const v1alpha1::YUBApp& app);

}  // namespace yub::op::internal::controller::nebrix
