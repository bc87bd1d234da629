/*
 * Passes watch events from senders to receivers through one locked queue. Both sides sleep on the
 * same condition variable, senders for room and receivers for events, so wake-ups go to all
 * waiters and each rechecks its own condition. Closing refuses further events but leaves those
 * already queued to be received.
 */
#include "operator/kube/watch.h"

#include <algorithm>
#include <thread>

namespace yub::op::kube {

bool EventChannel::Send(WatchEvent event) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return false;
    s_->queue.push_back(std::move(event));
  }
  s_->cv.notify_all();
  return true;
}

bool EventChannel::Send(WatchEvent event, const base::Context& ctx) {
  // Weak, so a hook still registered with the context does not keep the channel's state alive.
  std::weak_ptr<State> weak = s_;
  std::uint64_t hook = ctx.OnDone([weak] {
    if (auto s = weak.lock()) {
      // Taking the mutex before notifying closes a gap: the context could otherwise end between a
      // waiter's check and its sleep, and the wake-up would be lost.
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    }
  });
  bool sent = false;
  {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] {
      return s_->closed || ctx.Done() || s_->capacity == 0 || s_->queue.size() < s_->capacity;
    });
    if (!s_->closed && !ctx.Done()) {
      s_->queue.push_back(std::move(event));
      sent = true;
    }
  }
  ctx.StopOnDone(hook);
  if (sent) s_->cv.notify_all();
  return sent;
}

void EventChannel::Taken() {
  if (s_->capacity != 0) s_->cv.notify_all();
}

std::optional<WatchEvent> EventChannel::Receive() {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->closed || !s_->queue.empty(); });
  // Emptiness decides, not `closed`: a closed channel with events left still hands them out.
  if (s_->queue.empty()) return std::nullopt;
  WatchEvent e = std::move(s_->queue.front());
  s_->queue.pop_front();
  lock.unlock();
  Taken();
  return e;
}

std::optional<WatchEvent> EventChannel::Receive(const base::Context& ctx) {
  std::vector<WatchEvent> one;
  ReceiveMany(ctx, one, 1);
  if (one.empty()) return std::nullopt;
  return std::move(one.front());
}

void EventChannel::ReceiveMany(const base::Context& ctx, std::vector<WatchEvent>& out, std::size_t max) {
  out.clear();
  // A `max` of 0 counts as 1, so an empty `out` keeps its one meaning: closed and drained, or ctx
  // ended.
  if (max == 0) max = 1;
  {
    // Events waiting already: no wake-up hook is needed.
    std::lock_guard lock(s_->mu);
    if (!s_->queue.empty() && !ctx.Done()) TakeLocked(out, max);
  }
  if (!out.empty()) {
    Taken();
    return;
  }
  std::weak_ptr<State> weak = s_;
  std::uint64_t hook = ctx.OnDone([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    }
  });
  {
    std::unique_lock lock(s_->mu);
    // Yield a little before sleeping: a steady stream then costs no wake-up per event.
    for (int spin = 0; spin < 64 && s_->queue.empty() && !s_->closed && !ctx.Done(); ++spin) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
    s_->cv.wait(lock, [&] { return s_->closed || !s_->queue.empty() || ctx.Done(); });
    // Once ctx has ended, queued events stay in the queue for another receiver.
    if (!s_->queue.empty() && !ctx.Done()) TakeLocked(out, max);
  }
  ctx.StopOnDone(hook);
  if (!out.empty()) Taken();
}

// The caller holds the mutex. With `max` 10 and 3 events waiting it moves 3, oldest first, without
// waiting for more.
void EventChannel::TakeLocked(std::vector<WatchEvent>& out, std::size_t max) {
  std::size_t n = std::min(max, s_->queue.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(s_->queue.front()));
    s_->queue.pop_front();
  }
}

std::optional<WatchEvent> EventChannel::ReceiveFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(s_->mu);
  s_->cv.wait_for(lock, timeout, [&] { return s_->closed || !s_->queue.empty(); });
  if (s_->queue.empty()) return std::nullopt;
  WatchEvent e = std::move(s_->queue.front());
  s_->queue.pop_front();
  lock.unlock();
  Taken();
  return e;
}

void EventChannel::Close() {
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
  }
  s_->cv.notify_all();
}

std::size_t EventChannel::Size() const {
  std::lock_guard lock(s_->mu);
  return s_->queue.size();
}

bool EventChannel::Closed() const {
  std::lock_guard lock(s_->mu);
  return s_->closed;
}

}  // namespace yub::op::kube
