#include "operator/informer/pkg/sync/clock.h"

#include <thread>

namespace yub::op::informer::sync {

namespace {

class SystemClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
  bool WaitFor(const base::Context& ctx, Duration d) override {
    return ctx.WaitFor(std::chrono::duration_cast<base::Clock::duration>(d));
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

bool PollUntil(Clock& clock, Duration interval, const base::Context& ctx,
               const std::function<bool()>& done) {
  for (;;) {
    if (done()) return true;
    if (ctx.Done() || clock.WaitFor(ctx, interval)) return done();
  }
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void FakeClock::Sleep(Duration d) { Wait(nullptr, d); }

bool FakeClock::WaitFor(const base::Context& ctx, Duration d) { return Wait(&ctx, d); }

bool FakeClock::Wait(const base::Context* ctx, Duration d) {
  // The hook may run after this call returned (on the cancelling thread); it touches only the
  // clock, which outlives its waiters.
  std::uint64_t hook = 0;
  if (ctx) {
    hook = ctx->OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }
  bool ended = false;
  {
    std::unique_lock lk(mu_);
    Entry e{{d, now_ + d, ctx == nullptr}};
    if (d > Duration::zero()) {
      waiters_.push_back(&e);
      changed_.notify_all();
      cv_.wait(lk, [&] { return e.woken || (ctx && ctx->Done()); });
      waiters_.remove(&e);
    }
    ended = ctx && ctx->Done() && !e.woken;
    if (!ctx) ++sleeps_done_;
    changed_.notify_all();
  }
  if (ctx) ctx->StopOnDone(hook);
  return ended;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  now_ += d;
  for (Entry* e : waiters_) {
    if (e->w.until <= now_) e->woken = true;
  }
  cv_.notify_all();
  changed_.notify_all();
}

std::vector<FakeClock::Waiter> FakeClock::Waiters() const {
  std::lock_guard lk(mu_);
  std::vector<Waiter> out;
  for (const Entry* e : waiters_) {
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

std::uint64_t FakeClock::SleepsDone() const {
  std::lock_guard lk(mu_);
  return sleeps_done_;
}

}  // namespace yub::op::informer::sync
