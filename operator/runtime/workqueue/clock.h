// Time for the work queue, the rate limiters and leader election. The real clock is the steady
// clock; a FakeClock stands still until a test steps it, so delays and expiries are tested without
// waiting them out.
//
// Waiting goes through the clock: WaitUntil sleeps on a Wakeable (its mutex held by the caller)
// until the clock reaches a time or something notifies the Wakeable. A Wakeable registered with a
// FakeClock is notified on every step. Callers re-check their condition after every wake.
// Clocks are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace yub::op::runtime::workqueue {

using Time = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A mutex and the condition variable its waiters sleep on.
struct Wakeable {
  std::mutex mu;
  std::condition_variable cv;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Sleeps on w.cv (lk holds w.mu) until this clock reaches `until` or w is notified; it may
  // also return early.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, Wakeable& w, Time until) = 0;
  // Notifies w whenever the clock jumps; the clock keeps only a weak reference.
  virtual void Register(std::weak_ptr<Wakeable> w) = 0;
};

// The steady clock.
std::shared_ptr<Clock> RealClock();

// A clock that moves only by Step.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time{} + std::chrono::hours(1)) : now_(start.time_since_epoch().count()) {}
  Time Now() const override { return Time(Duration(now_.load())); }
  void WaitUntil(std::unique_lock<std::mutex>& lk, Wakeable& w, Time until) override;
  void Register(std::weak_ptr<Wakeable> w) override;

  // Moves the clock forward and wakes every registered sleeper.
  void Step(Duration d);
  // How many callers sleep in WaitUntil now.
  std::size_t Sleepers() const { return sleepers_.load(); }
  // Blocks (real time, at most `limit`) until at least n callers sleep; false when the limit
  // passed. Lets a test know a task has finished its step and waits for the clock again.
  bool WaitForSleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Sleeps begun so far, and a wait (real time, bounded) until at least n have begun: after a
  // step, the sleeper that woke has done its work once it sleeps again.
  std::uint64_t SleepsStarted() const { return sleeps_started_.load(); }
  bool WaitForSleepsStarted(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  std::atomic<Duration::rep> now_;
  std::atomic<std::size_t> sleepers_{0};
  std::atomic<std::uint64_t> sleeps_started_{0};
  std::mutex mu_;
  std::vector<std::weak_ptr<Wakeable>> wakeables_;
};

}  // namespace yub::op::runtime::workqueue
