/*
 * Records the outcome of a reconcile in the app object in memory; sending the status to the API
 * server is left to the caller.
 */
#include "operator/internal/controller/nebrix/app_condition.h"

namespace yub::op::internal::controller::nebrix {

// observedGeneration comes from the app as passed in, so it should be the object that was
// reconciled.
void SetReconcileCondition(v1alpha1::YUBApp& app, std::string status, std::string reason,
                           std::string message) {
  v1alpha1::SetStatusCondition(app.status.conditions,
                               {.type = ConditionReconcileSucceeded,
                                .status = std::move(status),
                                .observedGeneration = app.Meta().generation,
                                .reason = std::move(reason),
                                .message = std::move(message)});
}

}  // namespace yub::op::internal::controller::nebrix
