// Virtual time for tests: Now stands still until a sleep moves it on, and every sleep passes at
// once (after the work it is held for, see HoldSleepsUntil). Records the waits. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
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
    std::function<bool()> settled;
    std::chrono::milliseconds limit;
    {
      std::lock_guard lock(mu_);
      settled = settled_;
      limit = settle_limit_;
    }
    if (settled) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!settled() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::lock_guard lock(mu_);
    waits_.push_back(t - now_);
    if (t > now_) now_ = t;
  }
  // Makes every sleep first wait, in real time, until `settled` holds: work running beside a
  // poll on another task (a transfer) then takes no virtual time, however slowly a loaded
  // machine gets it on. The limit only keeps a broken test from hanging.
  void HoldSleepsUntil(std::function<bool()> settled, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::lock_guard lock(mu_);
    settled_ = std::move(settled);
    settle_limit_ = limit;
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
  std::function<bool()> settled_;
  std::chrono::milliseconds settle_limit_{0};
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
