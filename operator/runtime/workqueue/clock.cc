/*
 * Supplies the two clocks behind the Clock interface. One sleeps on the steady clock; the other
 * sleeps on the caller's condition variable with no timeout and relies on Step to move the time
 * and notify it. Counts of current and begun sleeps let a test wait, in real time, until the code
 * it drives sleeps again.
 */
#include "operator/runtime/workqueue/clock.h"

#include <thread>

namespace yub::op::runtime::workqueue {

namespace {

class SteadyClock : public Clock {
 public:
  Time Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lk, Wakeable& w, Time until) override {
    w.cv.wait_until(lk, until);
  }
  void Register(std::weak_ptr<Wakeable>) override {}
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

void FakeClock::WaitUntil(std::unique_lock<std::mutex>& lk, Wakeable& w, Time until) {
  // A time already reached returns without counting as a sleep.
  if (Now() >= until) return;
  ++sleepers_;
  ++sleeps_started_;
  w.cv.wait(lk);
  --sleepers_;
}

void FakeClock::Register(std::weak_ptr<Wakeable> w) {
  std::lock_guard g(mu_);
  wakeables_.push_back(std::move(w));
}

void FakeClock::Step(Duration d) {
  // Strong references keep each Wakeable alive once mu_ is released, so its own mutex is taken
  // without holding mu_.
  std::vector<std::shared_ptr<Wakeable>> live;
  {
    std::lock_guard g(mu_);
    now_ += d.count();
    std::erase_if(wakeables_, [](const std::weak_ptr<Wakeable>& w) { return w.expired(); });
    for (const auto& w : wakeables_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  // Taking the sleeper's mutex first: a sleeper that checked the time before the step is asleep
  // by now and gets the notification.
  for (const auto& w : live) {
    { std::lock_guard g(w->mu); }
    w->cv.notify_all();
  }
}

bool FakeClock::WaitForSleepers(std::size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (sleepers_.load() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool FakeClock::WaitForSleepsStarted(std::uint64_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  // This count never falls, so a sleep that has already ended still counts, unlike in
  // WaitForSleepers.
  while (sleeps_started_.load() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace yub::op::runtime::workqueue
