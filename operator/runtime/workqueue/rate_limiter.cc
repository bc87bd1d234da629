#include "operator/runtime/workqueue/rate_limiter.h"

namespace yub::op::runtime::workqueue {

TokenBucket::TokenBucket(double qps, int burst, std::shared_ptr<Clock> clock)
    : qps_(qps), burst_(burst), clock_(std::move(clock)), tokens_(burst), last_(clock_->SteadyNow()) {}

Duration TokenBucket::Reserve() {
  std::lock_guard g(mu_);
  const Time now = clock_->SteadyNow();
  if (now > last_) {
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * qps_);
    last_ = now;
  }
  tokens_ -= 1;
  if (tokens_ >= 0) return Duration{0};
  // A negative balance is the tokens promised to earlier waiters: this one waits behind them.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

}  // namespace yub::op::runtime::workqueue
