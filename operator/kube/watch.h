// A watch: a stream of events (type and object) read through ResultChan() and ended by Stop().
// The channel closes when the stream ends (Stop, the server closing, an error event). Events
// of type "ERROR" carry the server's Status as `error` and no object.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "operator/base/context.h"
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
    // Events in arrival order, in fixed chunks; a chunk emptied by the receiver is kept for the
    // sender to fill again. (A deque frees a block and takes a new one every few events; under a
    // steady stream that costs the allocator more than the events do.)
    class Pending {
     public:
      bool empty() const { return size_ == 0; }
      std::size_t size() const { return size_; }
      WatchEvent& front() { return chunks_.front()->events[head_]; }
      void push_back(WatchEvent e) {
        if (chunks_.empty() || tail_ == kChunk) {
          chunks_.push_back(TakeChunk());
          tail_ = 0;
        }
        chunks_.back()->events[tail_++] = std::move(e);
        ++size_;
      }
      // After front() was moved from.
      void pop_front() {
        chunks_.front()->events[head_] = WatchEvent{};
        ++head_;
        if (--size_ == 0) {
          head_ = tail_ = 0;  // the one chunk left starts over
        } else if (head_ == kChunk) {
          if (spare_.size() < kSpare) spare_.push_back(std::move(chunks_.front()));
          chunks_.pop_front();
          head_ = 0;
        }
      }

     private:
      static constexpr std::size_t kChunk = 256;
      static constexpr std::size_t kSpare = 8;
      struct Chunk {
        WatchEvent events[kChunk];
      };
      std::unique_ptr<Chunk> TakeChunk() {
        if (spare_.empty()) return std::make_unique<Chunk>();
        auto c = std::move(spare_.back());
        spare_.pop_back();
        return c;
      }
      std::deque<std::unique_ptr<Chunk>> chunks_;
      std::vector<std::unique_ptr<Chunk>> spare_;
      std::size_t head_ = 0;  // the first event of the first chunk
      std::size_t tail_ = 0;  // past the last event of the last chunk
      std::size_t size_ = 0;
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
