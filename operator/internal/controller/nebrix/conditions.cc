/*
 * Looks up the reconcile condition in the app's status by its type.
 */
#include "operator/internal/controller/nebrix/conditions.h"

#include <algorithm>
#include <string_view>

namespace yub::op::internal::controller::nebrix {

// The result points into the app's own list and is valid only while that list is unchanged.
const v1alpha1::Condition* ReconcileCondition(const v1alpha1::YUBApp& app) {
  auto it = std::ranges::find(app.status.conditions, std::string_view(ConditionReconcileSucceeded),
                              &v1alpha1::Condition::type);
  return it == app.status.conditions.end() ? nullptr : &*it;
}

}  // namespace yub::op::internal::controller::nebrix
