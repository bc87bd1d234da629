// A watch: a stream of events (type and object) read through ResultChan() and ended by Stop().
// The channel closes when the stream ends (Stop, the server closing, an error event). Events
// of type "ERROR" carry the server's Status as `error` and no object.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "operator/base/context.h"
#include "operator/kube/node_pool.h"
#include "operator/kube/object.h"

namespace yub::op::kube {

inline constexpr const char* kAdded = "ADDED";
inline constexpr const char* kModified = "MODIFIED";
inline constexpr const char* kDeleted = "DELETED";
inline constexpr const char* kBookmark = "BOOKMARK";
inline constexpr const char* kError = "ERROR";

struct WatchEvent {
  std::string type;
  std::shared_ptr<Object> object;
  Error error;  // for "ERROR"
};

// A closable queue of events; any thread may send, receive or close. Unbounded unless made
// with a capacity, which only the waiting Send below observes.
class EventChannel {
 public:
  EventChannel() = default;
  explicit EventChannel(std::size_t capacity) { s_->capacity = capacity; }

  // False when the channel is closed (the event is dropped).
  bool Send(WatchEvent event);
  // Waits for room while the channel holds its capacity; false (the event dropped) when the
  // channel closes or ctx ends first.
  bool Send(WatchEvent event, const base::Context& ctx);
  // The next event; nothing once the channel is closed and drained.
  std::optional<WatchEvent> Receive();
  // As Receive, but gives up when ctx ends (nothing, and ctx.Done() tells why).
  std::optional<WatchEvent> Receive(const base::Context& ctx);
  // As Receive(ctx), but moves up to `max` waiting events into `out` (cleared first) at once;
  // none once the channel is closed and drained, or ctx has ended.
  void ReceiveMany(const base::Context& ctx, std::vector<WatchEvent>& out, std::size_t max);
  // As Receive, but gives up after `timeout` (nothing, and Closed() tells why).
  std::optional<WatchEvent> ReceiveFor(std::chrono::steady_clock::duration timeout);
  void Close();
  bool Closed() const;
  // Events waiting to be received.
  std::size_t Size() const;

 private:
  // Shared with the wake-up hooks of Receive(ctx), which may run after the channel is gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    // Events in arrival order: an array taken from the front whose room is kept and used again.
    // (A deque frees a block and takes a new one every few events; under a steady stream that
    // costs the allocator more than the events do.)
    class Pending {
     public:
      bool empty() const { return head_ == items_.size(); }
      std::size_t size() const { return items_.size() - head_; }
      WatchEvent& front() { return items_[head_]; }
      void push_back(WatchEvent e) {
        if (head_ >= kCompactAt && head_ * 2 >= items_.size()) {
          items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
          head_ = 0;
        }
        items_.push_back(std::move(e));
      }
      // After front() was moved from.
      void pop_front() {
        items_[head_].object.reset();
        if (++head_ == items_.size()) {
          items_.clear();
          head_ = 0;
        }
      }

     private:
      static constexpr std::size_t kCompactAt = 1024;
      BulkVector<WatchEvent> items_;
      std::size_t head_ = 0;  // the events before it have been taken
    };
    Pending queue;
    bool closed = false;
    std::size_t capacity = 0;  // 0: unbounded
  };
  void TakeLocked(std::vector<WatchEvent>& out, std::size_t max);
  // After a receive: wakes a sender waiting for room.
  void Taken();
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

class WatchInterface {
 public:
  virtual ~WatchInterface() = default;
  virtual EventChannel& ResultChan() = 0;
  // Ends the watch and closes its channel; safe to call more than once.
  virtual void Stop() = 0;
};

// A watch fed by its owner: sources that are not an API server (and tests) push events here.
class ChannelWatch : public WatchInterface {
 public:
  EventChannel& ResultChan() override { return channel_; }
  void Stop() override { channel_.Close(); }

 private:
  EventChannel channel_;
};

}  // namespace yub::op::kube
