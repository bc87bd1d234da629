// Event distribution from an informer to its handlers. Each handler is wrapped in a listener with
// two tasks and an unbounded buffer between them: the pop task takes notifications from the
// informer at once and buffers them, the run task calls the handler one notification at a time,
// in the order distributed. So the informer's delta handling never waits for a slow handler.
//
// Obj is the object handle the notifications carry. AddListener and Distribute may be called
// from any thread; the informer distributes from one task at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "operator/base/context.h"
#include "operator/base/errors.h"
#include "operator/base/log.h"
#include "operator/kube/node_pool.h"

namespace yub::op::informer::cache {

template <class Obj>
struct AddNotification {
  Obj newObj;
};
template <class Obj>
struct UpdateNotification {
  Obj oldObj;
  Obj newObj;
};
template <class Obj>
struct DeleteNotification {
  Obj oldObj;
};
// Anything the run task does not know; `type` is its type's name.
struct OtherNotification {
  std::string type;
};
template <class Obj>
using Notification =
    std::variant<AddNotification<Obj>, UpdateNotification<Obj>, DeleteNotification<Obj>, OtherNotification>;

template <class Obj>
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void OnAdd(const Obj& obj) = 0;
  virtual void OnUpdate(const Obj& old_obj, const Obj& new_obj) = 0;
  virtual void OnDelete(const Obj& obj) = 0;
};

// The process's error handler (logs what it is given) and crash handler (logs a fault, then ends
// the process).
struct ProcessHandlers {
  base::Logger log;
  void HandleError(const base::Error& err) const { log.Error(err, "unhandled error"); }
  [[noreturn]] void HandleCrash(const std::string& what) const {
    log.Error(base::Error::New(what), "observed a fault in an event handler");
    std::fprintf(stderr, "panic: %s\n", what.c_str());
    std::abort();
  }
};

// A queue of notifications that doubles its room when full (a large room comes mapped whole: a
// listener that falls behind should not also pay for the pages of its buffer one by one).
template <class T>
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t room) : data_(room ? room : 1) {}
  bool Empty() const { return size_ == 0; }
  std::size_t Size() const { return size_; }
  void Push(T v) {
    if (size_ == data_.size()) {
      kube::BulkVector<std::optional<T>> bigger(data_.size() * 2);
      for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(data_[(head_ + i) % data_.size()]);
      data_ = std::move(bigger);
      head_ = 0;
    }
    data_[(head_ + size_) % data_.size()] = std::move(v);
    ++size_;
  }
  T Pop() {
    T v = std::move(*data_[head_]);
    data_[head_].reset();
    head_ = (head_ + 1) % data_.size();
    --size_;
    return v;
  }
  void Swap(RingBuffer& other) noexcept {
    data_.swap(other.data_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  kube::BulkVector<std::optional<T>> data_;
  std::size_t head_ = 0, size_ = 0;
};

template <class Obj>
class ProcessorListener {
  static constexpr int kSpins = 64;

 public:
  ProcessorListener(std::shared_ptr<EventHandler<Obj>> handler, std::size_t buffer_size,
                    ProcessHandlers handlers = {})
      : handler_(std::move(handler)), pending_(buffer_size), handlers_(std::move(handlers)) {}

  // Hands a notification to the listener's buffer. It waits only until the pop task runs: the
  // buffer belongs to that task's side of the listener and never refuses, so the informer never
  // waits for the handler. Does nothing once closed.
  void Add(Notification<Obj> n) {
    std::unique_lock lk(mu_);
    if (!pop_running_) add_cv_.wait(lk, [&] { return pop_running_ || add_closed_; });
    if (add_closed_) return;
    pending_.Push(std::move(n));
    if (run_waiting_) run_cv_.notify_one();
  }
  // As Add for each notification in order, in one hand-over.
  template <class Batch>  // a vector of notifications, copied from or (an rvalue) moved from
  void AddAll(Batch&& batch) {
    if (batch.empty()) return;
    std::unique_lock lk(mu_);
    if (!pop_running_) add_cv_.wait(lk, [&] { return pop_running_ || add_closed_; });
    if (add_closed_) return;
    for (auto& n : batch) {
      if constexpr (std::is_lvalue_reference_v<Batch>) pending_.Push(n);
      else pending_.Push(std::move(n));
    }
    if (run_waiting_) run_cv_.notify_one();
  }
  // Stops the listener: what it still buffers is not delivered.
  void Close() {
    std::lock_guard lk(mu_);
    add_closed_ = true;
    add_cv_.notify_all();
  }

  // The buffering task: opens the buffer, and closes the run task's side when the listener is
  // closed.
  void Pop() {
    std::unique_lock lk(mu_);
    pop_running_ = true;
    add_cv_.notify_all();
    add_cv_.wait(lk, [&] { return add_closed_; });
    next_closed_ = true;
    run_stop_.store(true, std::memory_order_relaxed);
    run_cv_.notify_all();
  }

  // The delivery task.
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      // A handler usually keeps up with the informer: yield a little before sleeping, so that a
      // steady stream does not cost a wake-up per notification.
      for (int spin = 0; spin < kSpins && pending_.Empty() && !next_closed_; ++spin) {
        lk.unlock();
        std::this_thread::yield();
        lk.lock();
      }
      while (pending_.Empty() && !next_closed_) {
        run_waiting_ = true;
        run_cv_.wait(lk);
        run_waiting_ = false;
      }
      if (next_closed_) return;
      // Take everything buffered in one step; the buffer left behind is the one just drained.
      taken_.Swap(pending_);
      lk.unlock();
      while (!taken_.Empty()) {
        // Stopped: what is still taken is not delivered.
        if (run_stop_.load(std::memory_order_relaxed)) {
          while (!taken_.Empty()) taken_.Pop();
          lk.lock();
          return;
        }
        Deliver(taken_.Pop());
      }
      lk.lock();
    }
  }

 private:
  void Deliver(const Notification<Obj>& n) {
    if (const auto* o = std::get_if<OtherNotification>(&n)) {
      handlers_.HandleError(base::Errorf("unrecognized notification: {}", o->type));
      return;
    }
    try {
      if (const auto* a = std::get_if<AddNotification<Obj>>(&n)) handler_->OnAdd(a->newObj);
      else if (const auto* u = std::get_if<UpdateNotification<Obj>>(&n)) handler_->OnUpdate(u->oldObj, u->newObj);
      else handler_->OnDelete(std::get<DeleteNotification<Obj>>(n).oldObj);
    } catch (const std::exception& e) {
      handlers_.HandleCrash(e.what());
    } catch (...) {
      handlers_.HandleCrash("unknown fault in an event handler");
    }
  }

  std::shared_ptr<EventHandler<Obj>> handler_;
  std::mutex mu_;
  std::condition_variable add_cv_;  // distributors and the pop task
  std::condition_variable run_cv_;  // the run task
  RingBuffer<Notification<Obj>> pending_;
  RingBuffer<Notification<Obj>> taken_{1};  // the run task's own: what it delivers now
  std::atomic<bool> run_stop_ = false;      // next_closed_, readable without the lock
  bool pop_running_ = false;
  bool run_waiting_ = false;
  bool add_closed_ = false;
  bool next_closed_ = false;
  ProcessHandlers handlers_;
};

template <class Obj>
class SharedProcessor {
 public:
  using Listener = ProcessorListener<Obj>;

  ~SharedProcessor() {
    for (auto& t : tasks_) {
      if (t.joinable()) t.join();
    }
  }

  // Adds the listener; starts its tasks when the processor runs.
  void AddListener(std::shared_ptr<Listener> l) {
    std::unique_lock lk(listeners_lock_);
    listeners_.push_back(l);
    if (listeners_started_) StartLocked(l);
  }

  // Hands the notification to every listener in the order added.
  void Distribute(const Notification<Obj>& n) {
    std::shared_lock lk(listeners_lock_);
    for (const auto& l : listeners_) l->Add(n);
  }
  // As Distribute for each notification in order, one hand-over per listener.
  void DistributeAll(std::vector<Notification<Obj>>&& batch) {
    std::shared_lock lk(listeners_lock_);
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
      if (i + 1 < listeners_.size()) listeners_[i]->AddAll(batch);
      else listeners_[i]->AddAll(std::move(batch));
    }
  }

  // Starts every listener, waits for `stop` to end, stops them and waits for their tasks.
  void Run(const base::Context& stop) {
    {
      // The reader side: a distribution waiting for a listener's first hand-over holds it too.
      std::shared_lock lk(listeners_lock_);
      for (const auto& l : listeners_) StartLocked(l);
      listeners_started_ = true;
    }
    stop.Wait();
    std::shared_lock lk(listeners_lock_);
    for (const auto& l : listeners_) l->Close();
    std::lock_guard tl(tasks_mu_);
    for (auto& t : tasks_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void StartLocked(const std::shared_ptr<Listener>& l) {
    std::lock_guard tl(tasks_mu_);
    tasks_.emplace_back([l] { l->Run(); });
    tasks_.emplace_back([l] { l->Pop(); });
  }

  std::shared_mutex listeners_lock_;
  std::atomic<bool> listeners_started_ = false;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::mutex tasks_mu_;  // tasks are started under either side of listeners_lock_
  std::vector<std::thread> tasks_;
};

}  // namespace yub::op::informer::cache
