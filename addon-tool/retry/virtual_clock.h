// Virtual time for tests: Now stands still until a sleep moves it on, and every sleep passes at
// once. Records the waits. Safe from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "addon-tool/retry/retry.h"

namespace yub::addon::retry {

class VirtualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SleepUntil(std::chrono::steady_clock::time_point t) override {
    std::lock_guard lock(mu_);
    waits_.push_back(t - now_);
    if (t > now_) now_ = t;
  }
  // Moves the time on, as work that takes that long would.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::chrono::nanoseconds Elapsed() {
    std::lock_guard lock(mu_);
    return now_ - std::chrono::steady_clock::time_point{};
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace yub::addon::retry
