// A time-paced repeat policy: run an operation until it succeeds or the time budget is spent.
// Attempts start `delay` apart (measured from the start of the previous one); there is no count.
// A Retry is a plain record owned by its caller; the run sleeps on the calling thread.
#pragma once

#include <chrono>
#include <functional>

#include "addon-tool/errors/errors.h"

namespace yub::addon::retry {

// Time source and sleep of a run; the default one uses the steady clock and the platform's sleep.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void SleepUntil(std::chrono::steady_clock::time_point t) = 0;
  static Clock& Default();
};

class Retry {
 public:
  Retry& WithDelay(std::chrono::nanoseconds d) {
    delay_ = d;
    return *this;
  }
  Retry& WithLimit(std::chrono::nanoseconds d) {
    limit_ = d;
    return *this;
  }
  Retry& WithTotal(std::chrono::nanoseconds d) {
    total_ = d;
    return *this;
  }
  Retry& WithClock(Clock& clock) {
    clock_ = &clock;
    return *this;
  }

  std::chrono::nanoseconds delay() const { return delay_; }
  std::chrono::nanoseconds total() const { return total_; }
  std::chrono::nanoseconds limit() const { return limit_; }

  // Success as soon as an attempt succeeds; otherwise the error of the last attempt.
  errors::Status StartWithError(const std::function<errors::Status()>& op) const;

 private:
  std::chrono::nanoseconds delay_ = std::chrono::seconds(3);
  std::chrono::nanoseconds total_ = std::chrono::hours(4);
  std::chrono::nanoseconds limit_{0};
  Clock* clock_ = nullptr;
};

// Sleeps on the clock until t; on the default clock the sleep ends early when the run is stopped
// (platform/stop.h). Long waits inside an activity pace their polls with it.
void SleepUntilOrStop(Clock& clock, std::chrono::steady_clock::time_point t);

// Delay 3 s, total 4 h, no extra limit.
inline Retry New() { return Retry(); }

}  // namespace yub::addon::retry
