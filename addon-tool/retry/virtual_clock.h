// Virtual time for tests: Now stands still until a sleep moves it on, and every sleep passes at
// once. Records the waits. Safe from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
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

// Virtual time whose sleeps also let a little real time pass, so that work running beside a
// poll (a transfer on another task) gets on while the poll's virtual minutes go by.
class PacedClock final : public Clock {
 public:
  explicit PacedClock(std::chrono::milliseconds pace = std::chrono::milliseconds(2)) : pace_(pace) {}
  std::chrono::steady_clock::time_point Now() override { return inner_.Now(); }
  void SleepUntil(std::chrono::steady_clock::time_point t) override {
    std::this_thread::sleep_for(pace_);
    inner_.SleepUntil(t);
  }
  std::chrono::nanoseconds Elapsed() { return inner_.Elapsed(); }

 private:
  std::chrono::milliseconds pace_;
  VirtualClock inner_;
};

}  // namespace yub::addon::retry
