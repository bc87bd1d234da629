/*
 * Hands messages between threads in arrival order through a bounded deque: one mutex guards the
 * items and the closed flag, a Post wakes one waiting Take, and each Take frees a slot and wakes
 * one waiting Post.
 */
#include "keeper/server/queue.h"

namespace yub::keeper::server {

bool MessageQueue::Post(Msg msg) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(msg));
  not_empty_.notify_one();
  return true;
}

std::optional<Msg> MessageQueue::Take() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (closed_) return std::nullopt;
  Msg msg = std::move(items_.front());
  items_.pop_front();
  not_full_.notify_one();
  return msg;
}

void MessageQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  items_.clear();
  not_full_.notify_all();
  not_empty_.notify_all();
}

size_t MessageQueue::Size() {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace yub::keeper::server
