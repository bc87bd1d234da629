/*
 * Implements contexts as a tree of shared states, each with its own mutex. A child owns its parent
 * and the parent lists its children weakly. Cancelling stores the reason, wakes the waiters, runs
 * the hooks and then ends the children, while a passed deadline is noticed when someone asks or
 * waits.
 */
#include "operator/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace yub::op::base {

// One shared node, because errors compare by node: a second New with the same text would not be
// equal to it.
const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

// A deadline is checked when asked (no timer task); cancellation is pushed to the children.
struct Context::State {
  std::shared_ptr<State> parent;  // keeps the chain alive for Err()
  std::optional<Clock::time_point> deadline;  // the earliest along the chain
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;  // set once, under mu
  // Weak, because children own their parent; strong links both ways would never be freed.
  std::vector<std::weak_ptr<State>> children;
  // Starts at 1, so the 0 that OnDone returns for a hook run at once matches no stored hook.
  std::uint64_t next_hook = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks;

  Error Ended() const {
    std::lock_guard lock(mu);
    if (err) return err;
    if (deadline && Clock::now() >= *deadline) return DeadlineExceeded();
    return {};
  }

  void End(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mu);
      if (err) return;
      // A cancel after the deadline records the deadline as the reason: with a deadline at 20 ms
      // and a cancel at 30 ms, Err() stays DeadlineExceeded().
      err = (why == Canceled() && deadline && Clock::now() >= *deadline) ? DeadlineExceeded() : why;
      // Taken out under the lock but run after it, so that a hook may call this context without
      // locking mu twice.
      kids.swap(children);
      run.swap(hooks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->End(err);
    }
  }

  void Detach(const State* child) {
    std::lock_guard lock(mu);
    std::erase_if(children, [&](const std::weak_ptr<State>& w) {
      auto p = w.lock();
      return !p || p.get() == child;
    });
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Context::Context() : Context(Background()) {}

bool Context::Done() const { return static_cast<bool>(s_->Ended()); }

Error Context::Err() const { return s_->Ended(); }

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  auto now = Clock::now();
  // now + d would overflow for a huge d such as the one Wait() passes, so it is capped at the
  // maximum.
  auto until = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  if (s_->deadline) until = std::min(until, *s_->deadline);
  std::unique_lock lock(s_->mu);
  if (until == Clock::time_point::max()) {
    // Reads err directly, since Ended() would lock mu again; Done() below needs the unlock for the
    // same reason.
    s_->cv.wait(lock, [&] { return static_cast<bool>(s_->err); });
  } else {
    s_->cv.wait_until(lock, until, [&] { return static_cast<bool>(s_->err); });
  }
  lock.unlock();
  return Done();
}

void Context::Wait() const { WaitFor(Clock::duration::max()); }

std::function<bool()> Context::DoneCheck() const {
  return [s = s_] { return static_cast<bool>(s->Ended()); };
}

std::uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    // A passed deadline alone leaves err empty, so the hook is stored, not run.
    if (!s_->err) {
      s_->hooks.emplace_back(s_->next_hook, std::move(fn));
      return s_->next_hook++;
    }
  }
  fn();
  return 0;
}

void Context::StopOnDone(std::uint64_t id) const {
  std::lock_guard lock(s_->mu);
  std::erase_if(s_->hooks, [&](const auto& h) { return h.first == id; });
}

Derived Context::Derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  s->deadline = parent.s_->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  Error ended;
  {
    // Check and registration share one lock; otherwise a cancel between them would miss the new
    // child.
    std::lock_guard lock(parent.s_->mu);
    ended = parent.s_->err;
    if (!ended) {
      // Children dropped without a cancel would otherwise pile up in a long-lived parent such as
      // Background().
      std::erase_if(parent.s_->children, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      parent.s_->children.push_back(s);
    }
  }
  if (ended) s->End(ended);
  // Weak, so a kept cancel function does not keep the context alive.
  std::weak_ptr<Context::State> weak = s;
  auto cancel = [weak] {
    if (auto self = weak.lock()) {
      self->End(Canceled());
      if (self->parent) self->parent->Detach(self.get());
    }
  };
  return {Context(s), cancel};
}

Derived WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context::Derive(parent, deadline);
}

Derived WithCancel(const Context& parent) { return Context::Derive(parent, std::nullopt); }

Derived WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace yub::op::base
