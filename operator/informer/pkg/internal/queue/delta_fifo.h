// The delta queue between a list-and-watch source and the informer's store: for each object key
// the changes not yet handled, oldest first; keys leave in the order in which they first got a
// pending change. It notices objects that vanished between two full listings (tombstones),
// merges two deletions in a row and tells when the first full listing has been popped.
//
// Obj is the object handle the queue carries (a shared pointer in the informer, anything
// copyable in tests). Every member may be called from any thread; one task pops, others add,
// a stopper closes. The key function must be safe to call from several threads at once.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <map>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>
#include <deque>

#include <fmt/core.h>

#include "operator/base/errors.h"
#include "operator/base/log.h"
#include "operator/kube/node_pool.h"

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
  // Whether the source holds no keys.
  virtual bool EmptyForQueue() const { return ListKeysForQueue().empty(); }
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
    if (!DeletionWantedLocked(*key)) return {};
    QueueLocked(kDeleted, obj, std::move(*key));
    return {};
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
    if (auto it = items_.find(key); it != items_.end()) return std::pair<Deltas<Obj>, bool>{it->second, true};
    for (const auto& b : blocks_) {
      for (std::size_t i = b.next; i < b.keys.size(); ++i) {
        if (b.keys[i] == key) return std::pair<Deltas<Obj>, bool>{Deltas<Obj>{b.Copy(i)}, true};
      }
    }
    return std::pair<Deltas<Obj>, bool>{{}, false};
  }

  // The newest object of each key with pending changes.
  std::vector<std::variant<Obj, DeletedFinalStateUnknown<Obj>>> List() const {
    std::shared_lock lk(lock_);
    std::vector<std::variant<Obj, DeletedFinalStateUnknown<Obj>>> out;
    out.reserve(KeysLocked());
    ForEachLocked([&](const std::string&, const Deltas<Obj>& d) { out.push_back(d.back().object); });
    return out;
  }
  std::vector<std::string> ListKeys() const {
    std::shared_lock lk(lock_);
    std::vector<std::string> out;
    out.reserve(KeysLocked());
    ForEachLocked([&](const std::string& k, const Deltas<Obj>&) { out.push_back(k); });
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
    std::string key;  // the key of `items`
  };
  // Takes the oldest key's list; waits for one while the queue is open and empty. The process
  // function runs under the queue's lock and must not call the queue.
  Popped Pop(const ProcessFunc& process) {
    std::unique_lock lk(lock_);
    if (!WaitForItems(lk)) return {{}, ErrFIFOClosed(), {}};
    Entry front;
    TakeFrontLocked(front);
    auto& [key, item] = front;
    Error err = process ? process(item) : Error{};
    if (err && !err.Cause()) {
      if (const auto* rq = err.As<RequeueDetail>()) {
        AddIfNotPresentLocked(key, item);
        err = rq->err;
      }
    }
    return {std::move(item), err, std::move(key)};
  }

  struct Entry {
    std::string key;
    Deltas<Obj> deltas;
  };

 private:
  // A first listing, or its tombstones, kept as it came (see blocks_).
  struct Block {
    kube::BulkVector<std::string> keys;
    // The listed objects, each a "Sync" of its key (the listing's own vectors, taken over as
    // they are); else one delta per key.
    kube::BulkVector<Obj> synced;
    std::vector<Delta<Obj>> deltas;
    std::size_t next = 0;  // the oldest not taken

    Delta<Obj> Take(std::size_t i) {
      if (synced.empty()) return std::move(deltas[i]);
      return Delta<Obj>{kSync, std::move(synced[i])};
    }
    Delta<Obj> Copy(std::size_t i) const { return synced.empty() ? deltas[i] : Delta<Obj>{kSync, synced[i]}; }
  };

 public:
  // As Pop without a process function, but takes up to `max` keys' lists under one lock, oldest
  // first, into `out` (which then holds just those; its entries' room is used again). While the first full listing is being taken, a batch
  // stops short of its last key, which leaves alone: so HasSynced turns true only once every
  // earlier list has been handed out and, the caller working in order, handled. Returns
  // ErrFIFOClosed when the queue is closed and empty.
  Error PopBatch(std::size_t max, std::vector<Entry>& out) {
    std::unique_lock lk(lock_);
    if (!WaitForItems(lk)) {
      out.clear();
      return ErrFIFOClosed();
    }
    std::size_t n = std::min(std::max<std::size_t>(max, 1), Available());
    if (initial_population_count_ > 1) n = std::min(n, initial_population_count_ - 1);
    out.resize(n);
    for (auto& e : out) TakeFrontLocked(e);
    return {};
  }

  // A watch change whose key the caller has computed with the queue's key function.
  struct Change {
    const char* type;  // kAdded, kUpdated or kDeleted
    Obj obj;
    std::string key;
  };
  // Queues the changes in order under one lock, each as Add, Update or Delete would.
  void QueueChanges(std::vector<Change>& changes) {
    if (changes.empty()) return;
    std::unique_lock lk(lock_);
    populated_ = true;
    for (auto& c : changes) {
      if (std::string_view(c.type) == kDeleted) {
        if (!DeletionWantedLocked(c.key)) continue;
        QueueLocked(kDeleted, std::move(c.obj), std::move(c.key));
      } else {
        QueueLocked(c.type, std::move(c.obj), std::move(c.key));
      }
    }
  }

  // Queues "Sync" for every listed object and a tombstone deletion for every known key that the
  // listing lacks. The resource version is not used.
  Error Replace(const std::vector<Obj>& list, const std::string& /*resource_version*/) {
    std::unique_lock lk(lock_);
    return ReplaceLocked(list.size(), [&](std::size_t i) -> base::Result<std::pair<std::string, Obj>> {
      auto key = KeyOf(list[i]);
      if (!key) return base::Fail(MakeKeyError(Print(list[i]), key.error()));
      return std::pair<std::string, Obj>{std::move(*key), list[i]};
    });
  }
  // As Replace, for a listing whose keys the caller has computed with the queue's key function
  // (keys[i] is the key of list[i]; no key twice). The first listing of a queue with known
  // objects is queued as it is, its two vectors taken over whole: nothing is copied per item.
  Error ReplaceKeyed(kube::BulkVector<Obj> list, kube::BulkVector<std::string> keys,
                     const std::string& /*resource_version*/) {
    std::unique_lock lk(lock_);
    if (!known_ || populated_) {
      return ReplaceLocked(list.size(), [&](std::size_t i) -> base::Result<std::pair<std::string, Obj>> {
        return std::pair<std::string, Obj>{std::move(keys[i]), std::move(list[i])};
      });
    }
    // The known keys the listing lacks, found before anything is queued: from then on a Pop may
    // store listed objects, but never these.
    std::vector<std::string> vanished;
    if (auto known_keys = known_->ListKeysForQueue(); !known_keys.empty()) {
      std::unordered_set<std::string_view> listed(keys.begin(), keys.end());
      for (auto& k : known_keys) {
        if (!listed.contains(k)) vanished.push_back(std::move(k));
      }
    }
    const std::size_t listed_count = list.size();
    Block listing;
    listing.keys = std::move(keys);
    listing.synced = std::move(list);
    QueueSliceLocked(std::move(listing));
    std::size_t deletions = QueueTombstonesLocked(vanished);
    populated_ = true;
    initial_population_count_ = listed_count + deletions;
    Wake();
    return {};
  }

  // A first listing handed over in parts as its keys are computed, so that Pop can take the
  // first parts while later ones are keyed: for a queue with known objects that hold nothing and
  // that has had nothing queued. BeginListing says whether the queue takes the listing so (else
  // the caller uses ReplaceKeyed); then AppendListing for each part in order (keys as for
  // ReplaceKeyed, none twice over all parts) and EndListing once. Until EndListing the last key
  // handed over stays in the queue (unless it is closed) and HasSynced is false: the listing
  // ends with a key left to pop, as ReplaceKeyed's does.
  bool BeginListing() {
    std::unique_lock lk(lock_);
    if (!known_ || populated_ || streaming_ || KeysLocked() != 0) return false;
    if (!known_->EmptyForQueue()) return false;  // a relist: tombstones to find
    streaming_ = true;
    streamed_ = streamed_taken_ = 0;
    return true;
  }
  void AppendListing(kube::BulkVector<Obj> list, kube::BulkVector<std::string> keys) {
    std::unique_lock lk(lock_);
    streamed_ += list.size();
    Block part;
    part.keys = std::move(keys);
    part.synced = std::move(list);
    QueueSliceLocked(std::move(part));
  }
  void EndListing() {
    std::unique_lock lk(lock_);
    streaming_ = false;
    populated_ = true;
    initial_population_count_ = streamed_ - streamed_taken_;
    Wake();
  }

  // Queues "Sync" for known objects that have no pending changes.
  Error Resync() {
    std::unique_lock lk(lock_);
    if (!known_) return {};
    MaterializeLocked();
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
      QueueLocked(kSync, obj, std::move(*key));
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
    QueueLocked(type, obj, std::move(*key));
    return {};
  }

  // Whether a deletion of `key` is to be queued: not when the key is unknown everywhere.
  bool DeletionWantedLocked(const std::string& key) {
    MaterializeLocked();
    bool pending = items_.contains(key);
    if (!known_) return pending;
    auto found = known_->GetByKeyForQueue(key);
    return !(found && !found->has_value() && !pending);
  }

  // Waits (the lock held on return) until a key is queued or the queue is closed and empty;
  // false for the latter.
  bool WaitForItems(std::unique_lock<std::shared_mutex>& lk) {
    // Yield a little before sleeping: under a steady stream of changes this saves a wake-up
    // per change.
    for (int spin = 0; spin < kSpins && Available() == 0; ++spin) {
      lk.unlock();
      std::this_thread::yield();
      lk.lock();
    }
    while (Available() == 0) {
      if (IsClosed() && KeysLocked() == 0) return false;
      ++waiting_;
      cond_.wait(lk);
      --waiting_;
    }
    return true;
  }

  // Keys that Pop may take.
  std::size_t Available() const {
    std::size_t keys = KeysLocked();
    return streaming_ && keys != 0 && !IsClosed() ? keys - 1 : keys;
  }
  std::size_t KeysLocked() const { return queue_.size() + block_keys_; }

  // Takes the oldest key and its list (the queue not empty).
  void TakeFrontLocked(Entry& out) {
    if (initial_population_count_ > 0) --initial_population_count_;
    if (streaming_) ++streamed_taken_;
    if (!blocks_.empty()) {
      Block& b = blocks_.front();
      out.key = std::move(b.keys[b.next]);
      // The list is made here, in the taker's room: it is the taker that frees it.
      out.deltas.clear();
      out.deltas.push_back(b.Take(b.next));
      ++b.next;
      --block_keys_;
      --deltas_;
      if (b.next == b.keys.size()) blocks_.pop_front();
      return;
    }
    auto front = queue_.front();
    queue_.pop_front();
    auto node = items_.extract(front);
    deltas_ -= node.mapped().size();
    out.key = std::move(node.key());
    // The taker's list room goes back for a later key's list: a steady stream of changes then
    // allocates no lists.
    out.deltas.swap(node.mapped());
    node.mapped().clear();
    if (node.mapped().capacity() != 0 && spare_.size() < kSpareLists) spare_.push_back(std::move(node.mapped()));
  }

  // `next(i)` gives the key and object of the i-th listed item, or a key failure, which ends
  // the replacement (what came before it stays queued).
  template <class Next>
  Error ReplaceLocked(std::size_t n, Next next) {
    MaterializeLocked();
    // The known keys, taken before the listing is queued: nothing changes the known objects
    // while the queue's lock is held during a listing.
    std::vector<std::string> known_keys;
    if (known_) known_keys = known_->ListKeysForQueue();
    // Listed keys (views of the item map's own keys, which stay put during the replacement),
    // needed only when something may have vanished.
    bool check_vanished = known_ ? !known_keys.empty() : !items_.empty();
    std::unordered_set<std::string_view> listed;
    if (check_vanished) listed.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto item = next(i);
      if (!item) return item.error();
      const std::string* stored = QueueLocked(kSync, std::move(item->second), std::move(item->first));
      if (check_vanished) listed.insert(*stored);
    }
    std::size_t queued_deletions = 0;
    if (known_) {
      std::vector<std::string> vanished;
      for (auto& k : known_keys) {
        if (!listed.contains(k)) vanished.push_back(std::move(k));
      }
      queued_deletions = QueueTombstonesLocked(vanished);
    } else if (check_vanished) {
      // In the order the keys were first queued, as the queue hands them out.
      std::vector<std::pair<std::string, std::optional<Obj>>> vanished;
      for (auto it : queue_) {
        if (listed.contains(it->first)) continue;
        std::optional<Obj> last;
        const auto& o = it->second.back().object;
        if (const auto* p = std::get_if<0>(&o)) last = *p;
        else last = std::get<1>(o).obj;
        vanished.emplace_back(it->first, std::move(last));
      }
      for (auto& [k, last] : vanished) {
        ++queued_deletions;
        DeletedFinalStateUnknown<Obj> t{k, std::move(last)};
        QueueLocked(kDeleted, std::move(t), std::move(k));
      }
    }
    if (!populated_) {
      populated_ = true;
      initial_population_count_ = n + queued_deletions;
    }
    return {};
  }

  // Queues a tombstone deletion for each vanished known key, with the last state the known
  // objects hold; gives their number.
  std::size_t QueueTombstonesLocked(std::vector<std::string>& vanished) {
    Block slice;
    slice.keys.reserve(vanished.size());
    slice.deltas.reserve(vanished.size());
    for (auto& k : vanished) {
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
      slice.keys.push_back(k);
      slice.deltas.push_back(Delta<Obj>{kDeleted, std::move(t)});
    }
    QueueSliceLocked(std::move(slice));
    return vanished.size();
  }

  // Queues entries whose keys are distinct and, while nothing else is queued, new to the queue:
  // as a block then, which needs no place in the item map.
  void QueueSliceLocked(Block slice) {
    if (slice.keys.empty()) return;
    if (!queue_.empty() || !items_.empty()) {
      for (std::size_t i = 0; i < slice.keys.size(); ++i) {
        Delta<Obj> d = slice.Take(i);
        QueueLocked(d.type == kSync ? kSync : kDeleted, std::move(d.object), std::move(slice.keys[i]));
      }
      return;
    }
    block_keys_ += slice.keys.size();
    deltas_ += slice.keys.size();
    blocks_.push_back(std::move(slice));
    Wake();
  }

  // Moves what waits in blocks into the item map, in order: for everything but taking the oldest
  // keys. Nothing else is queued while blocks wait.
  void MaterializeLocked() {
    if (blocks_.empty()) return;
    for (auto& b : blocks_) {
      for (std::size_t i = b.next; i < b.keys.size(); ++i) {
        auto [it, inserted] = items_.try_emplace(std::move(b.keys[i]));
        it->second.push_back(b.Take(i));
        if (inserted) queue_.push_back(it);
      }
    }
    blocks_.clear();
    block_keys_ = 0;
  }

  // Calls fn(key, deltas) for every pending key, in key order.
  template <class Fn>
  void ForEachLocked(Fn fn) const {
    if (blocks_.empty()) {
      for (const auto& [k, d] : items_) fn(k, d);
      return;
    }
    // Blocks wait only while the item map is empty.
    std::vector<std::pair<const Block*, std::size_t>> all;
    all.reserve(block_keys_);
    for (const auto& b : blocks_) {
      for (std::size_t i = b.next; i < b.keys.size(); ++i) all.emplace_back(&b, i);
    }
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a.first->keys[a.second] < b.first->keys[b.second]; });
    for (const auto& [b, i] : all) fn(b->keys[i], Deltas<Obj>{b->Copy(i)});
  }

  // Appends the change to the key's list; gives the item map's own copy of the key.
  const std::string* QueueLocked(const char* type, std::variant<Obj, DeletedFinalStateUnknown<Obj>> obj,
                                 std::string key) {
    MaterializeLocked();
    auto [it, inserted] = items_.try_emplace(std::move(key));
    Deltas<Obj>& d = it->second;
    if (inserted && !spare_.empty()) {
      d = std::move(spare_.back());
      spare_.pop_back();
    }
    d.push_back(Delta<Obj>{type, std::move(obj)});
    ++deltas_;
    Dedup(d);
    if (inserted) queue_.push_back(it);
    Wake();
    return &it->first;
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
    MaterializeLocked();
    populated_ = true;
    if (items_.contains(key)) return;
    deltas_ += deltas.size();
    auto it = items_.emplace(key, std::move(deltas)).first;
    queue_.push_back(it);
    Wake();
  }

  mutable std::shared_mutex lock_;
  std::condition_variable_any cond_;
  // The nodes of the item map and the blocks of the two sequences below, reused as keys come
  // and go (changed only under lock_).
  kube::NodePool pool_;
  template <class T>
  using Alloc = kube::PoolAllocator<T>;
  // Ordered: a map that grows under a long backlog moves nothing, and its entries can be queued
  // by position, so taking the oldest needs no search.
  using Items = std::map<std::string, Deltas<Obj>, std::less<>, Alloc<std::pair<const std::string, Deltas<Obj>>>>;
  Items items_{Alloc<int>(&pool_)};
  int waiting_ = 0;  // Pops waiting on cond_
  // The entries in the order they leave; an entry leaves the map only when it is taken from the
  // front here.
  std::deque<typename Items::iterator, Alloc<typename Items::iterator>> queue_{Alloc<int>(&pool_)};
  // A first listing and its tombstones, queued as they came: before everything in queue_, and
  // only while queue_ and the item map are empty.
  std::deque<Block, Alloc<Block>> blocks_{Alloc<int>(&pool_)};
  std::size_t block_keys_ = 0;  // keys waiting in blocks_
  // Emptied lists whose room is used again for keys that get their first pending change.
  static constexpr std::size_t kSpareLists = 1024;
  std::vector<Deltas<Obj>> spare_;
  std::size_t deltas_ = 0;  // the sum of the lists' lengths, so Len needs no walk
  bool populated_ = false;
  std::size_t initial_population_count_ = 0;
  // A first listing being handed over in parts: the items handed over and taken so far.
  bool streaming_ = false;
  std::size_t streamed_ = 0, streamed_taken_ = 0;
  KeyFunc key_func_;
  const KeyListerGetter<Obj>* known_;
  base::Logger log_;
  PrintFunc print_;
  bool closed_ = false;
  mutable std::mutex closed_lock_;
};

}  // namespace yub::op::informer::queue
