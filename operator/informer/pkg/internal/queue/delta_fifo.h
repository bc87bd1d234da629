// The delta queue between a list-and-watch source and the informer's store: for each object key
// the changes not yet handled, oldest first; keys leave in the order in which they first got a
// pending change. It notices objects that vanished between two full listings (tombstones),
// merges two deletions in a row and tells when the first full listing has been popped.
//
// Obj is the object handle the queue carries (a shared pointer in the informer, anything
// copyable in tests). Every member may be called from any thread; one task pops, others add,
// a stopper closes. The key function must be safe to call from several threads at once.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <map>
#include <set>
#include <string_view>
#include <variant>
#include <vector>
#include <deque>

#include <fmt/core.h>

#include "operator/base/errors.h"
#include "operator/base/log.h"

namespace yub::op::informer::queue {

using base::Error;

// The kinds of change.
inline constexpr const char* kAdded = "Added";
inline constexpr const char* kUpdated = "Updated";
inline constexpr const char* kDeleted = "Deleted";
inline constexpr const char* kSync = "Sync";

// Stands in for an object whose deletion was noticed only because a listing lacked it.
template <class Obj>
struct DeletedFinalStateUnknown {
  std::string key;
  std::optional<Obj> obj;  // the last state known, if any
};

template <class Obj>
struct Delta {
  std::string type;
  std::variant<Obj, DeletedFinalStateUnknown<Obj>> object;
};

// Oldest first.
template <class Obj>
using Deltas = std::vector<Delta<Obj>>;

template <class Obj>
const Delta<Obj>* Oldest(const Deltas<Obj>& d) { return d.empty() ? nullptr : &d.front(); }
template <class Obj>
const Delta<Obj>* Newest(const Deltas<Obj>& d) { return d.empty() ? nullptr : &d.back(); }

// A delta list as key errors print it: "[{Sync <object>} {Deleted {Key:<key>}}]".
template <class Obj, class PrintFn>
std::string PrintDeltas(const Deltas<Obj>& d, const PrintFn& print) {
  std::string out = "[";
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i) out += " ";
    out += "{" + d[i].type + " ";
    if (const auto* p = std::get_if<0>(&d[i].object)) out += print(*p);
    else out += "{Key:" + std::get<1>(d[i].object).key + "}";
    out += "}";
  }
  return out + "]";
}

// The kind of a key failure; its text is "couldn't create key for object %+v: %v".
struct KeyError {
  std::string object;  // the object as printed
  Error err;
};
inline Error MakeKeyError(std::string object, Error cause) {
  std::string text = fmt::format("couldn't create key for object {}: {}", object, cause.Text());
  return Error::Of(KeyError{std::move(object), cause}, std::move(text), cause);
}

const Error& ErrFIFOClosed();              // "DeltaFIFO: manipulating with closed queue"
const Error& ErrZeroLengthDeltasObject();  // "0 length Deltas object; can't get key"

// Returned by a process function to have the popped list put back; Pop reports `err`.
struct RequeueDetail {
  Error err;
};
inline Error ErrRequeue(Error inner) {
  return Error::Of(RequeueDetail{inner}, "requeue: " + inner.Text());
}

// What the queue needs of the source of already handled objects.
template <class Obj>
class KeyListerGetter {
 public:
  virtual ~KeyListerGetter() = default;
  // Nothing when absent.
  virtual base::Result<std::optional<Obj>> GetByKeyForQueue(const std::string& key) const = 0;
  virtual std::vector<std::string> ListKeysForQueue() const = 0;
};

// A value handed to AddIfNotPresent: a delta list, or anything else (refused).
struct NotDeltas {
  std::string printed;  // as %#v prints it
};

template <class Obj>
class DeltaFIFO {
  static constexpr int kSpins = 64;

 public:
  using KeyFunc = std::function<base::Result<std::string>(const Obj&)>;
  using PrintFunc = std::function<std::string(const Obj&)>;
  using ProcessFunc = std::function<Error(Deltas<Obj>&)>;

  DeltaFIFO(KeyFunc key_func, const KeyListerGetter<Obj>* known_objects = nullptr,
            base::Logger log = {}, PrintFunc print = {})
      : key_func_(std::move(key_func)), known_(known_objects), log_(std::move(log)),
        print_(std::move(print)) {}

  // Key of an object, a delta list or a tombstone.
  base::Result<std::string> KeyOf(const Obj& obj) const {
    auto k = key_func_(obj);
    if (!k) return base::Fail(k.error());
    return k;
  }
  base::Result<std::string> KeyOf(const DeletedFinalStateUnknown<Obj>& t) const { return t.key; }
  base::Result<std::string> KeyOf(const std::variant<Obj, DeletedFinalStateUnknown<Obj>>& o) const {
    if (const auto* t = std::get_if<1>(&o)) return t->key;
    return KeyOf(std::get<0>(o));
  }
  base::Result<std::string> KeyOf(const Deltas<Obj>& d) const {
    if (d.empty()) return base::Fail(MakeKeyError(PrintDeltas(d), ErrZeroLengthDeltasObject()));
    return KeyOf(d.back().object);
  }

  Error Add(const Obj& obj) { return Queue(kAdded, obj, true); }
  Error Update(const Obj& obj) { return Queue(kUpdated, obj, true); }

  Error Delete(const Obj& obj) {
    auto key = KeyOf(obj);
    if (!key) return MakeKeyError(Print(obj), key.error());
    std::unique_lock lk(lock_);
    populated_ = true;
    bool pending = items_.contains(*key);
    if (!known_) {
      if (!pending) return {};
    } else {
      auto found = known_->GetByKeyForQueue(*key);
      if (found && !found->has_value() && !pending) return {};
    }
    return QueueLocked(kDeleted, obj, *key);
  }

  // Refuses anything but a delta list.
  Error AddIfNotPresent(const NotDeltas& other) {
    return base::Errorf("object must be of type deltas, but got: {}", other.printed);
  }
  Error AddIfNotPresent(Deltas<Obj> deltas) {
    auto key = KeyOf(deltas);
    if (!key) {
      if (deltas.empty()) return key.error();
      return MakeKeyError(PrintDeltas(deltas), key.error());
    }
    std::unique_lock lk(lock_);
    AddIfNotPresentLocked(*key, std::move(deltas));
    return {};
  }

  // (a copy of the pending list, exists).
  base::Result<std::pair<Deltas<Obj>, bool>> Get(const Obj& obj) const {
    auto key = KeyOf(obj);
    if (!key) return base::Fail(MakeKeyError(Print(obj), key.error()));
    return GetByKey(*key);
  }
  base::Result<std::pair<Deltas<Obj>, bool>> GetByKey(const std::string& key) const {
    std::shared_lock lk(lock_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::pair<Deltas<Obj>, bool>{{}, false};
    return std::pair<Deltas<Obj>, bool>{it->second, true};
  }

  // The newest object of each key with pending changes.
  std::vector<std::variant<Obj, DeletedFinalStateUnknown<Obj>>> List() const {
    std::shared_lock lk(lock_);
    std::vector<std::variant<Obj, DeletedFinalStateUnknown<Obj>>> out;
    out.reserve(items_.size());
    for (const auto& [k, d] : items_) out.push_back(d.back().object);
    return out;
  }
  std::vector<std::string> ListKeys() const {
    std::shared_lock lk(lock_);
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& [k, d] : items_) out.push_back(k);
    return out;
  }
  // Pending deltas over all keys.
  std::size_t Len() const {
    std::shared_lock lk(lock_);
    return deltas_;
  }

  struct Popped {
    Deltas<Obj> items;
    Error err;
  };
  // Takes the oldest key's list; waits for one while the queue is open and empty. The process
  // function runs under the queue's lock and must not call the queue.
  Popped Pop(const ProcessFunc& process) {
    std::unique_lock lk(lock_);
    for (;;) {
      // Yield a little before sleeping: under a steady stream of changes this saves a wake-up
      // per change.
      for (int spin = 0; spin < kSpins && queue_.empty(); ++spin) {
        lk.unlock();
        std::this_thread::yield();
        lk.lock();
      }
      while (queue_.empty()) {
        if (IsClosed()) return {{}, ErrFIFOClosed()};
        ++waiting_;
        cond_.wait(lk);
        --waiting_;
      }
      std::string key = std::move(queue_.front());
      queue_.pop_front();
      if (initial_population_count_ > 0) --initial_population_count_;
      auto it = items_.find(key);
      if (it == items_.end()) continue;
      Deltas<Obj> item = std::move(it->second);
      items_.erase(it);
      deltas_ -= item.size();
      Error err = process ? process(item) : Error{};
      if (err && !err.Cause()) {
        if (const auto* rq = err.As<RequeueDetail>()) {
          AddIfNotPresentLocked(key, item);
          err = rq->err;
        }
      }
      return {std::move(item), err};
    }
  }

  // Queues "Sync" for every listed object and a tombstone deletion for every known key that the
  // listing lacks. The resource version is not used.
  Error Replace(const std::vector<Obj>& list, const std::string& /*resource_version*/) {
    std::unique_lock lk(lock_);
    // Views of the item map's own keys, which stay put during the replacement.
    std::set<std::string_view> keys;
    for (const auto& obj : list) {
      auto key = KeyOf(obj);
      if (!key) return MakeKeyError(Print(obj), key.error());
      const std::string* stored = nullptr;
      if (Error e = QueueLocked(kSync, obj, *key, &stored)) return base::Wrap(e, "couldn't enqueue object");
      keys.insert(*stored);
    }
    std::size_t queued_deletions = 0;
    if (known_) {
      for (const auto& k : known_->ListKeysForQueue()) {
        if (keys.contains(k)) continue;
        DeletedFinalStateUnknown<Obj> t{k, std::nullopt};
        auto found = known_->GetByKeyForQueue(k);
        if (!found) {
          log_.Error(found.error(),
                     fmt::format("Unexpected error {} during lookup of key {}, placing "
                                 "DeleteFinalStateUnknown marker without object",
                                 found.error().Text(), k));
        } else if (!found->has_value()) {
          log_.Info(fmt::format("Key {} does not exist in known objects store, placing "
                                "DeleteFinalStateUnknown marker without object", k));
        } else {
          t.obj = **found;
        }
        ++queued_deletions;
        if (Error e = QueueLocked(kDeleted, std::move(t), k)) return e;
      }
    } else {
      std::vector<std::pair<std::string, std::optional<Obj>>> vanished;
      for (const auto& [k, d] : items_) {
        if (keys.contains(k)) continue;
        std::optional<Obj> last;
        const auto& o = d.back().object;
        if (const auto* p = std::get_if<0>(&o)) last = *p;
        else last = std::get<1>(o).obj;
        vanished.emplace_back(k, std::move(last));
      }
      for (auto& [k, last] : vanished) {
        ++queued_deletions;
        if (Error e = QueueLocked(kDeleted, DeletedFinalStateUnknown<Obj>{k, std::move(last)}, k)) return e;
      }
    }
    if (!populated_) {
      populated_ = true;
      initial_population_count_ = list.size() + queued_deletions;
    }
    return {};
  }

  // Queues "Sync" for known objects that have no pending changes.
  Error Resync() {
    std::unique_lock lk(lock_);
    if (!known_) return {};
    for (const auto& k : known_->ListKeysForQueue()) {
      auto found = known_->GetByKeyForQueue(k);
      if (!found) {
        log_.Error(found.error(), fmt::format("Unexpected error {} during lookup of key {}, unable "
                                              "to queue object for sync", found.error().Text(), k));
        continue;
      }
      if (!found->has_value()) {
        log_.Info(fmt::format("Key {} does not exist in known objects store, unable to queue "
                              "object for sync", k));
        continue;
      }
      const Obj& obj = **found;
      auto key = KeyOf(obj);
      if (!key) return MakeKeyError(Print(obj), key.error());
      if (items_.contains(*key)) continue;
      if (Error e = QueueLocked(kSync, obj, *key)) return base::Wrap(e, "couldn't queue object");
    }
    return {};
  }

  bool HasSynced() const {
    std::unique_lock lk(lock_);
    return populated_ && initial_population_count_ == 0;
  }

  // Marks the queue closed and wakes every waiting Pop. The wake-up is raised under the queue's
  // lock, so a Pop that has just found the queue empty and open cannot miss it.
  void Close() {
    {
      std::lock_guard cl(closed_lock_);
      closed_ = true;
    }
    std::unique_lock lk(lock_);
    cond_.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard cl(closed_lock_);
    return closed_;
  }

 private:
  std::string Print(const Obj& obj) const { return print_ ? print_(obj) : std::string(typeid(Obj).name()); }
  std::string PrintDeltas(const Deltas<Obj>& d) const {
    return queue::PrintDeltas<Obj>(d, [this](const Obj& o) { return Print(o); });
  }

  Error Queue(const char* type, const Obj& obj, bool set_populated) {
    auto key = KeyOf(obj);
    if (!key) return MakeKeyError(Print(obj), key.error());
    std::unique_lock lk(lock_);
    if (set_populated) populated_ = true;
    return QueueLocked(type, obj, *key);
  }

  Error QueueLocked(const char* type, std::variant<Obj, DeletedFinalStateUnknown<Obj>> obj,
                    const std::string& key, const std::string** stored_key = nullptr) {
    auto [it, inserted] = items_.try_emplace(key);
    Deltas<Obj>& d = it->second;
    d.push_back(Delta<Obj>{type, std::move(obj)});
    ++deltas_;
    Dedup(d);
    if (inserted) queue_.push_back(key);
    if (stored_key) *stored_key = &it->first;
    Wake();
    return {};
  }

  // Wakes every waiting Pop (the lock held); a change with nobody waiting costs nothing.
  void Wake() {
    if (waiting_) cond_.notify_all();
  }

  // Two deletions in a row become one: the older, unless it is a tombstone.
  void Dedup(Deltas<Obj>& d) {
    std::size_t n = d.size();
    if (n < 2) return;
    Delta<Obj>& a = d[n - 2];
    Delta<Obj>& b = d[n - 1];
    if (a.type != kDeleted || b.type != kDeleted) return;
    if (std::holds_alternative<DeletedFinalStateUnknown<Obj>>(a.object)) a = std::move(b);
    d.pop_back();
    --deltas_;
  }

  void AddIfNotPresentLocked(const std::string& key, Deltas<Obj> deltas) {
    populated_ = true;
    if (items_.contains(key)) return;
    deltas_ += deltas.size();
    items_.emplace(key, std::move(deltas));
    queue_.push_back(key);
    Wake();
  }

  mutable std::shared_mutex lock_;
  std::condition_variable_any cond_;
  // Ordered: no rehashing while a large listing is queued.
  std::map<std::string, Deltas<Obj>, std::less<>> items_;
  int waiting_ = 0;  // Pops waiting on cond_
  std::deque<std::string> queue_;
  std::size_t deltas_ = 0;  // the sum of the lists' lengths, so Len needs no walk
  bool populated_ = false;
  std::size_t initial_population_count_ = 0;
  KeyFunc key_func_;
  const KeyListerGetter<Obj>* known_;
  base::Logger log_;
  PrintFunc print_;
  bool closed_ = false;
  mutable std::mutex closed_lock_;
};

}  // namespace yub::op::informer::queue
