/*
 * Repeats an operation at a steady pace on the calling thread, taking time and sleep from a
 * replaceable clock. The operation runs before any budget is checked, so it runs at least once
 * even with a zero total.
 */
#include "addon-tool/retry/retry.h"

#include "addon-tool/platform/env.h"
#include "addon-tool/platform/stop.h"

namespace yub::addon::retry {
namespace {

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(std::chrono::steady_clock::time_point t) override {
    auto now = std::chrono::steady_clock::now();
    if (t > now) platform::Env::Default().SleepFor(t - now);
  }
};

}  // namespace

Clock& Clock::Default() {
  static SteadyClock clock;
  return clock;
}

void SleepUntilOrStop(Clock& clock, std::chrono::steady_clock::time_point t) {
  // Compared by address: only the shared default clock gets the stoppable sleep, so a test clock
  // keeps its own time.
  if (&clock == &Clock::Default()) {
    (void)platform::SleepUntilStop(t);
  } else {
    clock.SleepUntil(t);
  }
}

errors::Status Retry::StartWithError(const std::function<errors::Status()>& op) const {
  Clock& clock = clock_ ? *clock_ : Clock::Default();
  const auto t0 = clock.Now();
  const auto end = t0 + total_;
  const bool limited = limit_.count() > 0;
  const auto limit_end = t0 + limit_;
  auto start = t0;
  while (true) {
    auto result = op();
    if (result) return result;
    auto next = start + delay_;
    auto now = clock.Now();
    // An attempt longer than the delay is followed at once, and pacing restarts from there with no
    // burst to catch up.
    if (next < now) next = now;
    // The total excludes its end but the limit includes it: a 1 s delay with a 30 s limit still
    // starts an attempt at 30 s.
    if (!(next < end) || (limited && next > limit_end)) return result;
    clock.SleepUntil(next);
    start = next;
  }
}

}  // namespace yub::addon::retry
