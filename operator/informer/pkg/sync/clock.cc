/*
 * Provides the system clock, a polling loop, and a manually driven clock for tests. The fake clock
 * keeps one elapsed offset and derives both wall and steady time from it, so the two move in step.
 * Blocked calls put an entry on a shared list; Advance moves the offset, marks the entries that
 * are due and notifies the sleepers. Waits on a caller's own condition variable are reached
 * through the Wakeables given to Register. Lock order is the caller's mutex first, then the
 * clock's.
 */
#include "operator/informer/pkg/sync/clock.h"

#include <thread>

namespace yub::op::informer::sync {

namespace {

class SystemClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
  bool WaitFor(const base::Context& ctx, Duration d) override {
    return ctx.WaitFor(std::chrono::duration_cast<base::Clock::duration>(d));
  }
  void WaitUntil(std::unique_lock<std::mutex>& lk, Wakeable& w, SteadyTime until) override {
    w.cv.wait_until(lk, until);
  }
  // Real time does not jump under a test's control, and wait_until handles the deadline itself, so
  // there is nobody to notify.
  void Register(std::weak_ptr<Wakeable>) override {}
};

// Where a FakeClock's steady time starts: well clear of the epoch, so that a time computed
// before it never underflows.
constexpr std::chrono::hours kSteadyStart{1};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

bool PollUntil(Clock& clock, Duration interval, const base::Context& ctx,
               const std::function<bool()>& done) {
  for (;;) {
    if (done()) return true;
    // The condition is checked once more after the context ends, so work that completed during the
    // last wait still counts as true.
    if (ctx.Done() || clock.WaitFor(ctx, interval)) return done();
  }
}

FakeClock::FakeClock(TimePoint start) : start_(start) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return start_ + elapsed_;
}

SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lk(mu_);
  return SteadyTime{} + kSteadyStart + elapsed_;
}

void FakeClock::Sleep(Duration d) { Wait(nullptr, d); }

bool FakeClock::WaitFor(const base::Context& ctx, Duration d) { return Wait(&ctx, d); }

void FakeClock::Enter(Entry* e) {
  waiters_.push_back(e);
  // Counts up and is not lowered in Leave, so a test can tell a new wait from the one it saw
  // before.
  ++sleeps_started_;
  changed_.notify_all();
}

void FakeClock::Leave(Entry* e) {
  waiters_.remove(e);
  changed_.notify_all();
}

bool FakeClock::Wait(const base::Context* ctx, Duration d) {
  // The hook may run after this call returned (on the cancelling thread); it touches only the
  // clock, which outlives its waiters.
  std::uint64_t hook = 0;
  // The hook locks mu_, so it is added and removed while this thread does not hold that mutex;
  // running it here under the lock would deadlock.
  if (ctx) {
    hook = ctx->OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }
  bool ended = false;
  {
    std::unique_lock lk(mu_);
    // The deadline is on the fake wall clock: with 1 s elapsed, a 2 s request is due at start + 3
    // s. The entry lives on this stack frame, so Leave must run before the block ends.
    Entry e{{d, start_ + elapsed_ + d, ctx == nullptr}};
    // A zero or negative duration does not block and is not counted as started, though a plain
    // Sleep still counts as done.
    if (d > Duration::zero()) {
      Enter(&e);
      cv_.wait(lk, [&] { return e.woken || (ctx && ctx->Done()); });
      Leave(&e);
    }
    // When the deadline and the stop have both arrived, the deadline wins and the result is false.
    ended = ctx && ctx->Done() && !e.woken;
    if (!ctx) ++sleeps_done_;
    changed_.notify_all();
  }
  if (ctx) ctx->StopOnDone(hook);
  return ended;
}

void FakeClock::WaitUntil(std::unique_lock<std::mutex>& lk, Wakeable& w, SteadyTime until) {
  // Registered under the caller's lock, which Advance takes before it notifies: a wait begun
  // before a step always gets the step's notification.
  Entry e{};
  {
    std::lock_guard g(mu_);
    // Converts the steady deadline into a remaining time. With 2 s elapsed, a deadline 5 s after
    // the steady start leaves 3 s, which is recorded as start + 5 s on the wall clock. A deadline
    // already reached returns without sleeping.
    const Duration left = until - (SteadyTime{} + kSteadyStart + elapsed_);
    if (left <= Duration::zero()) return;
    e.w = {left, start_ + elapsed_ + left, false};
    Enter(&e);
  }
  // Waits without a predicate, so whatever notifies w.cv ends it. Advance notifies just the
  // registered Wakeables, so w must have been passed to Register for a time step to wake this
  // thread.
  w.cv.wait(lk);
  std::lock_guard g(mu_);
  Leave(&e);
}

void FakeClock::Register(std::weak_ptr<Wakeable> w) {
  std::lock_guard lk(mu_);
  wakeables_.push_back(std::move(w));
}

void FakeClock::Advance(Duration d) {
  // Strong references are gathered under mu_ but used after it is released. WaitUntil locks the
  // Wakeable's mutex and then mu_; nesting them the other way round here could deadlock.
  std::vector<std::shared_ptr<Wakeable>> live;
  {
    std::lock_guard lk(mu_);
    elapsed_ += d;
    const TimePoint now = start_ + elapsed_;
    for (Entry* e : waiters_) {
      if (e->w.until <= now) e->woken = true;
    }
    std::erase_if(wakeables_, [](const std::weak_ptr<Wakeable>& w) { return w.expired(); });
    for (const auto& w : wakeables_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    cv_.notify_all();
    changed_.notify_all();
  }
  // Taking the sleeper's mutex first: a sleeper that checked the time before the step is asleep
  // by now and gets the notification.
  for (const auto& w : live) {
    { std::lock_guard g(w->mu); }
    w->cv.notify_all();
  }
}

std::vector<FakeClock::Waiter> FakeClock::Waiters() const {
  std::lock_guard lk(mu_);
  std::vector<Waiter> out;
  for (const Entry* e : waiters_) {
    // A woken entry stays listed until its own thread runs Leave; skipping it keeps a test from
    // mistaking a finished wait for a new one.
    if (!e->woken) out.push_back(e->w);
  }
  return out;
}

bool FakeClock::AwaitWaiter(const std::function<bool(const Waiter&)>& match,
                            std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] {
    for (const Entry* e : waiters_) {
      if (!e->woken && match(e->w)) return true;
    }
    return false;
  });
}

bool FakeClock::WaitForSleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return waiters_.size() >= n; });
}

std::uint64_t FakeClock::SleepsStarted() const {
  std::lock_guard lk(mu_);
  return sleeps_started_;
}

bool FakeClock::WaitForSleepsStarted(std::uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return sleeps_started_ >= n; });
}

std::uint64_t FakeClock::SleepsDone() const {
  std::lock_guard lk(mu_);
  return sleeps_done_;
}

}  // namespace yub::op::informer::sync
