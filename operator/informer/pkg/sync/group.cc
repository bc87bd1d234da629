/*
 * Builds stop signals, a wait for the first of several contexts, and a group of threads sharing
 * one signal, on top of cancellable contexts. Callbacks hooked to a context carry its end to a
 * condition variable or to another context's cancel. In a task group the first error is stored
 * under the mutex, then the signal is cancelled, and Wait joins the threads before returning that
 * error.
 */
#include "operator/informer/pkg/sync/group.h"

#include <condition_variable>
#include <memory>

namespace yub::op::informer::sync {

Signal::Signal() : d_(base::WithCancel(base::Context::Background())) {}

std::size_t WaitAny(std::initializer_list<const base::Context*> contexts) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  // Each hook co-owns this state, because a hook may still be running on the cancelling thread
  // after this call has returned.
  auto shared = std::make_shared<Shared>();
  std::vector<std::uint64_t> hooks;
  hooks.reserve(contexts.size());
  for (const base::Context* c : contexts) {
    hooks.push_back(c->OnDone([shared] {
      std::lock_guard lk(shared->mu);
      shared->fired = true;
      shared->cv.notify_all();
    }));
  }
  {
    std::unique_lock lk(shared->mu);
    shared->cv.wait(lk, [&] { return shared->fired; });
  }
  std::size_t i = 0, found = contexts.size();
  for (const base::Context* c : contexts) {
    c->StopOnDone(hooks[i]);
    // Keeps the lowest position that has ended, while the loop goes on to remove the remaining
    // hooks.
    if (found == contexts.size() && c->Done()) found = i;
    ++i;
  }
  return found;
}

base::Derived ContextForChannel(const base::Context* stop) {
  base::Derived d = base::WithCancel(base::Context::Background());
  if (!stop) return d;
  auto cancel = d.cancel;
  std::uint64_t hook = stop->OnDone(cancel);
  base::Context keep = *stop;
  return {d.ctx, [cancel, keep, hook] {
            keep.StopOnDone(hook);
            cancel();
          }};
}

TaskGroup::TaskGroup(const base::Context& parent) : d_(base::WithCancel(parent)) {}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<base::Error()> fn) {
  std::lock_guard lk(mu_);
  threads_.emplace_back([this, fn = std::move(fn)] {
    base::Error err = fn();
    if (!err) return;
    {
      std::lock_guard lk(mu_);
      if (first_) return;
      // Stored before the cancel, so tasks that fail because of the signal find the slot taken and
      // cannot replace the cause.
      first_ = err;
    }
    d_.cancel();
  });
}

base::Error TaskGroup::Wait() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    // Joining happens without the mutex, which a failing task needs to store its error. A second
    // call, as from the destructor, finds no threads left to join.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  d_.cancel();
  std::lock_guard lk(mu_);
  return first_;
}

}  // namespace yub::op::informer::sync
