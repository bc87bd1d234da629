// The controllers' work queue. An item is queued at most once: adding an item that is already
// waiting does nothing, and an item added while a worker processes it is queued again only when
// the worker calls Done, so no item is ever processed by two workers at once. Items may be added
// after a delay, or after the delay their rate limiter gives (retries); ShutDown makes every Get
// return nothing at once, and later adds are dropped.
//
//   while (auto item = queue.Get()) { process(*item); queue.Done(*item); }
//
// T must be copyable and ordered (operator<). Every member is safe from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "operator/runtime/workqueue/rate_limiter.h"

namespace yub::op::runtime::workqueue {

template <class T>
class Interface {
 public:
  virtual ~Interface() = default;
  virtual void Add(const T& item) = 0;
  // Items ready to be handed out.
  virtual std::size_t Len() const = 0;
  // Blocks until an item is ready; nothing once the queue is shut down.
  virtual std::optional<T> Get() = 0;
  // The worker is finished with the item.
  virtual void Done(const T& item) = 0;
  virtual void ShutDown() = 0;
  virtual bool ShuttingDown() const = 0;
};

template <class T>
class DelayingInterface : public Interface<T> {
 public:
  // Adds the item once `delay` has passed (at once when it is not positive). Of two delays
  // pending for one item the earlier wins.
  virtual void AddAfter(const T& item, Duration delay) = 0;
};

template <class T>
class RateLimitingInterface : public DelayingInterface<T> {
 public:
  // Adds the item after the delay its rate limiter gives now.
  virtual void AddRateLimited(const T& item) = 0;
  // The item's retries are over: its limiter starts again from the shortest delay.
  virtual void Forget(const T& item) = 0;
  virtual int NumRequeues(const T& item) = 0;
};

// What the queue reports, for metrics; called under the queue's lock, so they must be quick.
struct QueueHooks {
  std::function<void(std::size_t)> depth;  // the number of ready items after each change
  std::function<void()> add;               // an item was queued
  std::function<void()> retry;             // a rate-limited add
};

template <class T>
class Queue : public RateLimitingInterface<T> {
 public:
  explicit Queue(std::shared_ptr<RateLimiter<T>> limiter, std::shared_ptr<Clock> clock = RealClock(),
                 QueueHooks hooks = {})
      : limiter_(std::move(limiter)), clock_(std::move(clock)), hooks_(std::move(hooks)),
        w_(std::make_shared<Wakeable>()) {
    clock_->Register(w_);
  }
  ~Queue() override { ShutDown(); }

  void Add(const T& item) override {
    std::lock_guard g(w_->mu);
    AddLocked(item);
  }

  std::size_t Len() const override {
    std::lock_guard g(w_->mu);
    return queue_.size();
  }

  std::optional<T> Get() override {
    std::unique_lock lk(w_->mu);
    for (;;) {
      if (shutting_down_) return std::nullopt;
      PromoteReady();
      if (!queue_.empty()) break;
      if (waiting_.empty()) {
        w_->cv.wait(lk);
      } else {
        clock_->WaitUntil(lk, *w_, waiting_.begin()->first);
      }
    }
    T item = std::move(queue_.front());
    queue_.pop_front();
    dirty_.erase(item);
    processing_.insert(item);
    Depth();
    return item;
  }

  void Done(const T& item) override {
    std::lock_guard g(w_->mu);
    processing_.erase(item);
    if (dirty_.count(item) && !shutting_down_) {
      queue_.push_back(item);
      Depth();
      w_->cv.notify_one();
    }
  }

  void ShutDown() override {
    {
      std::lock_guard g(w_->mu);
      shutting_down_ = true;
    }
    w_->cv.notify_all();
  }

  bool ShuttingDown() const override {
    std::lock_guard g(w_->mu);
    return shutting_down_;
  }

  void AddAfter(const T& item, Duration delay) override {
    if (delay <= Duration::zero()) return Add(item);
    std::lock_guard g(w_->mu);
    if (shutting_down_) return;
    const Time ready = clock_->SteadyNow() + delay;
    if (auto it = ready_at_.find(item); it != ready_at_.end()) {
      if (it->second <= ready) return;
      waiting_.erase({it->second, item});
      it->second = ready;
    } else {
      ready_at_.emplace(item, ready);
    }
    waiting_.emplace(ready, item);
    // A sleeping Get may now have to wake sooner.
    w_->cv.notify_all();
  }

  void AddRateLimited(const T& item) override {
    const Duration d = limiter_->When(item);
    {
      std::lock_guard g(w_->mu);
      if (hooks_.retry) hooks_.retry();
    }
    AddAfter(item, d);
  }
  void Forget(const T& item) override { limiter_->Forget(item); }
  int NumRequeues(const T& item) override { return limiter_->NumRequeues(item); }

 private:
  void AddLocked(const T& item) {
    if (shutting_down_ || dirty_.count(item)) return;
    dirty_.insert(item);
    if (hooks_.add) hooks_.add();
    if (processing_.count(item)) return;
    queue_.push_back(item);
    Depth();
    w_->cv.notify_one();
  }

  // Queues the delayed items whose time has come.
  void PromoteReady() {
    const Time now = clock_->SteadyNow();
    while (!waiting_.empty() && waiting_.begin()->first <= now) {
      T item = waiting_.begin()->second;
      waiting_.erase(waiting_.begin());
      ready_at_.erase(item);
      AddLocked(item);
    }
  }

  void Depth() {
    if (hooks_.depth) hooks_.depth(queue_.size());
  }

  std::shared_ptr<RateLimiter<T>> limiter_;
  std::shared_ptr<Clock> clock_;
  QueueHooks hooks_;
  std::shared_ptr<Wakeable> w_;  // shared with the clock, which wakes it on a step
  std::deque<T> queue_;
  std::set<T> dirty_;       // queued, or added again while processing
  std::set<T> processing_;  // handed out, not Done yet
  std::set<std::pair<Time, T>> waiting_;
  std::map<T, Time> ready_at_;
  bool shutting_down_ = false;
};

}  // namespace yub::op::runtime::workqueue
