// A context carries cancellation and an optional deadline to the operations a task runs, and is
// handed down to the contexts derived from it: when a context ends (cancelled, or its deadline
// passed), every context derived from it ends too, with the same reason.
//
//   auto [ctx, cancel] = WithTimeout(parent, 30s);
//   CancelOnExit release(cancel);                    // frees it on every way out
//   while (!ctx.WaitFor(interval)) { ... poll ... }  // ends early when ctx ends
//
// An HTTP exchange is bound to a context by its cancellation hook (OnDone) and its Deadline()
// (see http.h).
// Contexts are shared handles; every member, and the cancel functions, may be called from any
// thread. A deadline is measured on the steady clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "operator/base/errors.h"

namespace yub::op::base {

using Clock = std::chrono::steady_clock;

// The reasons a context ends: "context canceled" and "context deadline exceeded".
const Error& Canceled();
const Error& DeadlineExceeded();

struct Derived;

class Context {
 public:
  // The root context: never cancelled, no deadline. A default-made Context is the same.
  static Context Background();
  Context();

  // True once the context was cancelled or its deadline has passed.
  bool Done() const;
  // Why it ended (Canceled() or DeadlineExceeded()); no error while it runs.
  Error Err() const;
  // The earliest deadline of this context and those it derives from.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `d` has passed; true when the context ended.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends. Never returns for Background().
  void Wait() const;

  // A callable answering Done(); it keeps the context alive.
  std::function<bool()> DoneCheck() const;

  // Runs `fn` once when the context is cancelled, on the cancelling thread (at once, on this
  // thread, when it has ended already). A deadline passing alone does not run it: work bound
  // to a context takes Deadline() as well. `fn` must be quick and must not block.
  std::uint64_t OnDone(std::function<void()> fn) const;
  // Removes a hook that has not run yet.
  void StopOnDone(std::uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static Derived Derive(const Context& parent, std::optional<Clock::time_point> deadline);
  friend Derived WithCancel(const Context& parent);
  friend Derived WithDeadline(const Context& parent, Clock::time_point deadline);

  std::shared_ptr<State> s_;
};

// A derived context and the function that cancels it (and everything derived from it). Calling
// cancel more than once, or after the context ended, does nothing.
struct Derived {
  Context ctx;
  std::function<void()> cancel;
};

Derived WithCancel(const Context& parent);
Derived WithDeadline(const Context& parent, Clock::time_point deadline);
Derived WithTimeout(const Context& parent, Clock::duration timeout);

// Calls a cancel function when it goes out of scope.
class CancelOnExit {
 public:
  explicit CancelOnExit(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() {
    if (cancel_) cancel_();
  }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  std::function<void()> cancel_;
};

}  // namespace yub::op::base
