#include "operator/kube/watch.h"

namespace yub::op::kube {

bool EventChannel::Send(WatchEvent event) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(event));
  }
  cv_.notify_all();
  return true;
}

std::optional<WatchEvent> EventChannel::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  WatchEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::optional<WatchEvent> EventChannel::ReceiveFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  WatchEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

void EventChannel::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventChannel::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace yub::op::kube
