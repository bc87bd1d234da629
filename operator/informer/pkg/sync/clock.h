// The informer library's clock seam: the current time, sleeps, and waits that end early when a
// stop signal (a context) ends. The informers, their cycles and the informer cache take every
// back-off sleep, resync timer and 100 ms poll through a Clock, so tests drive them with a
// FakeClock instead of waiting out real time.
//
// Clocks are shared by many tasks: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "operator/base/context.h"

namespace yub::op::informer::sync {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks for d; a stop does not shorten it.
  virtual void Sleep(Duration d) = 0;
  // Blocks until ctx ends or d has passed (a timer that the stop cancels); true when ctx ended.
  virtual bool WaitFor(const base::Context& ctx, Duration d) = 0;
};

// The system's clock; lives for the process.
Clock& RealClock();

// Checks `done` at once and then every `interval` until it holds (true) or ctx ends (false).
bool PollUntil(Clock& clock, Duration interval, const base::Context& ctx,
               const std::function<bool()>& done);

// A clock that moves only when a test advances it. Waiters register with the time they wait
// for, so a test can see what the code under test waits on before moving time on.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() const override;
  void Sleep(Duration d) override;
  bool WaitFor(const base::Context& ctx, Duration d) override;

  // What a blocked task waits for: how long it asked for, whether it is a plain sleep.
  struct Waiter {
    Duration requested;
    TimePoint until;
    bool sleep;
  };
  // Moves time on by d and wakes every waiter whose time has come.
  void Advance(Duration d);
  std::vector<Waiter> Waiters() const;
  // Blocks (real time, at most `limit`) until a waiter that `match` accepts is registered;
  // false when none came. The limit only keeps a broken test from hanging.
  bool AwaitWaiter(const std::function<bool(const Waiter&)>& match,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Number of Sleep calls that have returned.
  std::uint64_t SleepsDone() const;

 private:
  struct Entry {
    Waiter w;
    bool woken = false;
  };
  bool Wait(const base::Context* ctx, Duration d);

  mutable std::mutex mu_;
  std::condition_variable cv_;       // waiters wait on it
  std::condition_variable changed_;  // AwaitWaiter waits on it
  TimePoint now_;
  std::list<Entry*> waiters_;
  std::uint64_t sleeps_done_ = 0;
};

}  // namespace yub::op::informer::sync
