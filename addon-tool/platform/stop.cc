/*
 * Keeps the process-wide stop state: one cause under a mutex with a condition variable, and
 * atomics for the signal, the hold flag and the grace period. RaiseStop sets the cause and wakes
 * the sleepers in SleepUntilStop. OnInterrupt stores the signal before it raises the stop, so code
 * that sees the interrupt also finds its signal.
 */
#include "addon-tool/platform/stop.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace yub::addon::platform {
namespace {

struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  StopCause cause = StopCause::kNone;
};

StopState& State() {
  static StopState* s = new StopState();  // never destroyed: a handler thread may outlive main
  return *s;
}

std::atomic<int> interrupt_signal{0};
std::atomic<bool> holding{false};
std::atomic<long long> grace_ns{9'000'000'000LL};

[[noreturn]] void ExitInterrupted(int signal) { ExitNow(128 + signal); }

}  // namespace

StopCause StopRaised() {
  StopState& s = State();
  std::lock_guard lock(s.mu);
  return s.cause;
}

void RaiseStop(StopCause cause) {
  StopState& s = State();
  {
    std::lock_guard lock(s.mu);
    // An interrupt is final here: a later cancel cannot replace it, and kNone cannot clear
    // anything.
    if (cause == StopCause::kNone || s.cause == StopCause::kInterrupted) return;
    s.cause = cause;
  }
  // Notified after the lock is released, so a woken sleeper need not wait for it.
  s.cv.notify_all();
}

void ClearCancel() {
  StopState& s = State();
  std::lock_guard lock(s.mu);
  if (s.cause == StopCause::kCancelled) s.cause = StopCause::kNone;
}

bool SleepUntilStop(std::chrono::steady_clock::time_point t) {
  StopState& s = State();
  std::unique_lock lock(s.mu);
  // The predicate is tested before the first wait, so a stop already raised returns true at once,
  // even when t has passed.
  return s.cv.wait_until(lock, t, [&] { return s.cause != StopCause::kNone; });
}

errors::Error StopError(StopCause cause) {
  switch (cause) {
    case StopCause::kInterrupted:
      return errors::New("interrupted");
    case StopCause::kCancelled:
      return errors::New("operation cancelled by user");
    case StopCause::kNone:
      break;
  }
  return errors::Error();
}

errors::Error StopErrorRaised() { return StopError(StopRaised()); }

int InterruptSignal() { return interrupt_signal.load(); }

int InterruptExitStatus() {
  const int signal = InterruptSignal();
  return signal == 0 ? 0 : 128 + signal;
}

void HoldInterrupts() { holding = true; }

void ResetStopForTesting() {
  StopState& s = State();
  std::lock_guard lock(s.mu);
  s.cause = StopCause::kNone;
  interrupt_signal = 0;
}

namespace internal {

void SetGrace(std::chrono::nanoseconds grace) { grace_ns = grace.count(); }

void OnInterrupt(int signal) {
  int expected = 0;
  // The exchange succeeds only from 0. On failure expected holds the first signal, so SIGINT
  // followed by SIGTERM ends with 128 + 2 = 130.
  if (!interrupt_signal.compare_exchange_strong(expected, signal)) ExitInterrupted(expected);
  RaiseStop(StopCause::kInterrupted);
  if (!holding.load()) ExitInterrupted(signal);
  // The run records its end and returns from main; one that cannot is cut off.
  std::this_thread::sleep_for(std::chrono::nanoseconds(grace_ns.load()));
  ExitInterrupted(signal);
}

}  // namespace internal

}  // namespace yub::addon::platform
