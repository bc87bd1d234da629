// GenericInformer keeps an in-memory indexed store of what one list-and-watch source provides
// and tells its event handlers about every change. It works in cycles: a cycle starts a watch,
// lists everything once the watch runs, applies the list to the store, then applies the watch's
// events until the cycle ends (the watch closes, a task fails, the resync period elapses, or
// the informer stops). Failed cycles are retried with exponential back-off (0.1 s doubling to
// 102.4 s, twelve attempts per series). A cycle whose watch failed (refused, an "ERROR" event
// such as 410 Gone) is followed by a relist: the next cycle lists first, replaces the store, and
// only then watches, from the list's version; so changes still arrive, one relist at a time,
// while watches keep failing. Every relist hands the handlers an update for every object still
// listed, changed or not.
//
// Run runs on the caller's thread; each cycle runs its list, watch, resync-timer and
// queue-stopper tasks on threads of their own, and the event processor and each handler's
// listener have threads for the informer's lifetime. Every public member may be called from any
// thread; Run once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "operator/base/log.h"
#include "operator/informer/pkg/cache/lister_watcher.h"
#include "operator/informer/pkg/cache/processor.h"
#include "operator/informer/pkg/internal/queue/delta_fifo.h"
#include "operator/informer/pkg/metrics/metrics.h"
#include "operator/informer/pkg/sync/clock.h"
#include "operator/informer/pkg/sync/group.h"
#include "operator/kube/cache.h"

namespace yub::op::informer::cache {

using ObjPtr = std::shared_ptr<const kube::Object>;
using Deltas = queue::Deltas<ObjPtr>;
using Tombstone = queue::DeletedFinalStateUnknown<ObjPtr>;

// A key function that also keys delta lists (by their newest object) and deletion tombstones
// (by their key). Decorating it again keys the same.
class DecoratedKeyFunc {
 public:
  DecoratedKeyFunc() = default;
  explicit DecoratedKeyFunc(kube::KeyFunc inner) : inner_(std::move(inner)) {}
  base::Result<std::string> operator()(const kube::Object& obj) const { return inner_(obj); }
  base::Result<std::string> operator()(const Tombstone& t) const { return t.key; }
  // An empty list: "couldn't create key for object []: 0 length Deltas object; can't get key".
  base::Result<std::string> operator()(const Deltas& d) const;
  const kube::KeyFunc& Inner() const { return inner_; }

 private:
  kube::KeyFunc inner_;
};
DecoratedKeyFunc DecorateKeyFunc(kube::KeyFunc inner);
inline DecoratedKeyFunc DecorateKeyFunc(DecoratedKeyFunc decorated) { return decorated; }

// What the options set; unset fields get the defaults at construction.
struct InformerSettings {
  std::chrono::nanoseconds resync_period{0};
  std::optional<DecoratedKeyFunc> key_func;
  std::optional<base::Logger> logger;
  sync::Clock* clock = nullptr;  // the real clock when null
  kube::Indexers indexers;       // the store's indexes from the start
};
using Option = std::function<void(InformerSettings&)>;

Option WithResyncPeriod(std::chrono::nanoseconds period);
Option WithKeyFunc(kube::KeyFunc key);
Option WithLogger(base::Logger logger);
// The clock for sleeps, timers and polls (tests pass a FakeClock).
Option WithClock(sync::Clock* clock);
// Indexes the store has from the start (a cache cannot add them once it is filled).
Option WithIndexers(kube::Indexers indexers);

// The process-wide default logger of the informers (discards until set). Set it at start-up,
// before any informer is made.
void SetDefaultLogger(base::Logger logger);
const base::Logger& DefaultLogger();

class GenericInformer : public kube::Informer {
 public:
  GenericInformer(std::shared_ptr<ListerWatcher> lw, const std::vector<Option>& opts);
  ~GenericInformer() override;

  void AddEventHandler(std::shared_ptr<kube::ResourceEventHandler> handler) override;
  // "not supported".
  base::Status AddEventHandlerWithResyncPeriod(std::shared_ptr<kube::ResourceEventHandler> handler,
                                               std::chrono::milliseconds resync) override;
  base::Status AddIndexers(const kube::Indexers& indexers) override;
  // True once a cycle's whole list is in the store (never false again).
  bool HasSynced() const override;
  // Ends once HasSynced turns true (and never ends when the informer never syncs): for waiting
  // on the first sync without polling.
  const base::Context& Synced() const { return synced_.Ctx(); }
  void Run(const base::Context& stop) override;

  kube::Indexer& GetStore() { return *store_; }
  kube::Indexer& GetIndexer() { return *store_; }
  // Accepted and ignored.
  base::Status SetWatchErrorHandler(std::function<void(const base::Error&)> handler);
  base::Status SetTransform(std::function<ObjPtr(ObjPtr)> transform);
  // "not supported": this informer has no controller object and no resource versions.
  base::Status GetController() const;
  base::Result<std::string> LastSyncResourceVersion() const;

  // The type name of the source: the `kind` label of the metrics and the log key `type`.
  const std::string& Kind() const { return kind_; }
  const metrics::Metrics& Metrics() const { return *metrics_; }

 private:
  using Queue = queue::DeltaFIFO<ObjPtr>;
  struct Counters;
  class KnownObjects;

  void SetSynced(bool value);
  void BackoffSeries(const base::Context& stop);
  base::Error ListWatch(const base::Context& stop);
  std::shared_ptr<Queue> NewQueue(sync::TaskGroup& group, const base::Logger& log);
  // What a list step brought: the list's version and its number of items.
  struct Listed {
    std::string version;
    std::size_t items = 0;
  };
  base::Error ProcessList(Queue* q, const base::Context& signal, const base::Logger& log, Listed* listed = nullptr);
  base::Error StreamList(Queue& q, List& list, const base::Logger& log);
  base::Error ProcessWatch(Queue* q, const base::Context& signal, const sync::Signal* watch_started,
                           const base::Logger& log, const std::string& from_version = "");
  // With after_sync, the drain runs it as soon as the queue reports synced (it runs once).
  void DrainQueue(const base::Context& signal, Queue& q, const base::Logger& log,
                  const std::function<void(Queue&)>* after_sync = nullptr);
  // Deltas applied, per type ("Added", "Updated", "Deleted", "Sync").
  using AppliedCounts = std::array<int, 4>;
  base::Error HandleDeltas(const base::Context& signal, std::string& key, Deltas& deltas,
                           std::vector<Notification<ObjPtr>>& notes, AppliedCounts& applied);
  std::function<void()> RegisterQueueDepthMetric(std::vector<std::shared_ptr<Queue>> queues);
  void ResetMetrics();
  void SetInitialStoreCount();
  // Starts a cycle task that logs "start" and "done" with its name.
  void Go(sync::TaskGroup& group, const base::Logger& log, const char* name, std::function<base::Error()> fn);

  mutable std::mutex mu_;
  std::shared_ptr<ListerWatcher> list_watcher_;
  DecoratedKeyFunc key_func_;
  bool keys_cannot_fail_ = false;  // key_func_ gives a key for every object
  bool has_synced_ = false;
  std::chrono::nanoseconds resync_period_{0};
  std::unique_ptr<kube::Indexer> store_;
  std::unique_ptr<KnownObjects> known_;
  SharedProcessor<ObjPtr> processor_;
  base::Logger logger_;
  std::unique_ptr<metrics::Metrics> metrics_;
  std::unique_ptr<Counters> counters_;
  std::string kind_;
  std::atomic<std::uint64_t> sequence_ = 0;
  std::atomic<bool> relist_next_ = false;  // the last cycle's watch failed
  bool started_ = false;
  bool stopped_ = false;
  std::mutex started_lock_;
  std::mutex block_deltas_;
  sync::Signal pop_sync_;
  sync::Signal synced_;
  sync::Clock* clock_;
};

std::unique_ptr<GenericInformer> NewGenericInformer(std::shared_ptr<ListerWatcher> lw,
                                                    const std::vector<Option>& opts = {});

}  // namespace yub::op::informer::cache
