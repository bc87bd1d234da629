// The operator's one clock seam: the current time, sleeps, waits that end early when a stop
// signal (a context) ends, and waits on a caller's own condition variable until a time. The
// informers, their cycles and the informer cache take every back-off sleep, resync timer and
// 100 ms poll through a Clock; the work queues, the rate limiters and leader election take their
// delays and expiries through it too. Tests drive a FakeClock instead of waiting out real time.
//
// A Clock gives two times that move together: Now(), the wall clock (timestamps), and
// SteadyNow(), which never jumps (delays and expiries). Clocks are shared by many tasks: every
// member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "operator/base/context.h"

namespace yub::op::informer::sync {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// A mutex and the condition variable its waiters sleep on (WaitUntil).
struct Wakeable {
  std::mutex mu;
  std::condition_variable cv;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
  // Blocks for d; a stop does not shorten it.
  virtual void Sleep(Duration d) = 0;
  // Blocks until ctx ends or d has passed (a timer that the stop cancels); true when ctx ended.
  virtual bool WaitFor(const base::Context& ctx, Duration d) = 0;
  // Sleeps on w.cv (lk holds w.mu) until SteadyNow() reaches `until` or w is notified; it may
  // also return early. Callers re-check their condition after every wake.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, Wakeable& w, SteadyTime until) = 0;
  // Notifies w whenever the clock jumps; the clock keeps only a weak reference.
  virtual void Register(std::weak_ptr<Wakeable> w) = 0;
};

// The system's clocks; lives for the process.
std::shared_ptr<Clock> RealClock();

// Checks `done` at once and then every `interval` until it holds (true) or ctx ends (false).
bool PollUntil(Clock& clock, Duration interval, const base::Context& ctx,
               const std::function<bool()>& done);

// A clock that moves only when a test advances it. Every blocked call registers as a waiter
// with the time it waits for, so a test can see what the code under test waits on before
// moving time on.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() const override;
  SteadyTime SteadyNow() const override;
  void Sleep(Duration d) override;
  bool WaitFor(const base::Context& ctx, Duration d) override;
  void WaitUntil(std::unique_lock<std::mutex>& lk, Wakeable& w, SteadyTime until) override;
  void Register(std::weak_ptr<Wakeable> w) override;

  // What a blocked task waits for: how long it asked for, whether it is a plain Sleep.
  struct Waiter {
    Duration requested;
    TimePoint until;
    bool sleep;
  };
  // Moves time on by d, wakes every waiter whose time has come and notifies every registered
  // Wakeable.
  void Advance(Duration d);
  std::vector<Waiter> Waiters() const;
  // Blocks (real time, at most `limit`) until a waiter that `match` accepts is registered;
  // false when none came. The limits here only keep a broken test from hanging.
  bool AwaitWaiter(const std::function<bool(const Waiter&)>& match,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Blocks (real time, at most `limit`) until at least n tasks are blocked on the clock; false
  // when the limit passed. Lets a test know a task has finished its step and waits again.
  bool WaitForSleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Blocking waits begun so far, and a wait (real time, bounded) until at least n have begun:
  // after a step, the task that woke has done its work once it blocks again.
  std::uint64_t SleepsStarted() const;
  bool WaitForSleepsStarted(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Number of plain Sleep calls that have returned.
  std::uint64_t SleepsDone() const;

 private:
  struct Entry {
    Waiter w;
    bool woken = false;
  };
  bool Wait(const base::Context* ctx, Duration d);
  // Under mu_: registers e as blocked, for the counts and for AwaitWaiter.
  void Enter(Entry* e);
  void Leave(Entry* e);

  mutable std::mutex mu_;
  std::condition_variable cv_;               // Sleep and WaitFor wait on it
  mutable std::condition_variable changed_;  // the test helpers wait on it
  TimePoint start_;
  Duration elapsed_{0};
  std::list<Entry*> waiters_;
  std::vector<std::weak_ptr<Wakeable>> wakeables_;
  std::uint64_t sleeps_started_ = 0;
  std::uint64_t sleeps_done_ = 0;
};

}  // namespace yub::op::informer::sync
