// The keeper's message queue: records {Item, Health} from the heartbeat, the RPC handlers and
// start-up to the auto-start loop, its single consumer. Holds at most 10 records; Post blocks
// while it is full. Any thread may Post; only the auto-start loop calls Take.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace yub::keeper::server {

struct Msg {
  std::string Item;
  bool Health = false;
  // Called by the loop once it has acted on the record (a sender that must know).
  std::function<void()> Handled;
};

class MessageQueue {
 public:
  explicit MessageQueue(size_t capacity = 10) : capacity_(capacity) {}

  // Waits while the queue is full; false (record dropped) once the queue is closed.
  bool Post(Msg msg);
  // Waits while the queue is empty; nullopt once the queue is closed (what waited is dropped).
  std::optional<Msg> Take();
  // Wakes every waiter; later Posts and Takes fail at once. Used at shutdown.
  void Close();
  size_t Size();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<Msg> items_;
  bool closed_ = false;
};

}  // namespace yub::keeper::server
