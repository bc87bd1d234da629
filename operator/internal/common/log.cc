/*
 * Keeps the root logger in one slot guarded by a mutex; Log returns a copy made under the lock,
 * and SetLogger assigns under it.
 */
#include "operator/internal/common/log.h"

#include <mutex>

namespace yub::op::internal::common {

namespace {

std::mutex log_mu;
// Built on first use. Hold log_mu for as long as the returned reference is used.
base::Logger& RootSlot() {
  static base::Logger root;
  return root;
}

}  // namespace

base::Logger Log() {
  std::lock_guard lock(log_mu);
  return RootSlot();
}

void SetLogger(base::Logger logger) {
  std::lock_guard lock(log_mu);
  RootSlot() = std::move(logger);
}

base::Logger ValidationLog() { return Log().WithName("validation"); }

}  // namespace yub::op::internal::common
