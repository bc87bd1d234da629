#include "operator/informer/pkg/cache/informer.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <typeinfo>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "operator/informer/pkg/cache/reader.h"

namespace yub::op::informer::cache {

namespace {

constexpr auto kInitialBackoff = std::chrono::milliseconds(100);
constexpr int kBackoffSteps = 12;
constexpr std::size_t kListenerBuffer = 1024;
// Watch events taken from the stream, and delta lists taken from a queue, in one step: a batch
// costs one lock and one wake-up where single items cost one each.
constexpr std::size_t kWatchBatch = 512;
constexpr std::size_t kDrainBatch = 512;

// Objects of a drain batch are brought into the cache this many lists ahead of their turn: most
// have not been touched since they were decoded, and their first use (a reference count, the
// metadata) would otherwise wait on memory one by one.
constexpr std::size_t kPrefetchAhead = 8;

void Prefetch(const Deltas& deltas) {
  for (const auto& d : deltas) {
    const auto* p = std::get_if<0>(&d.object);
    if (!p || !*p) continue;
    const kube::Object& obj = **p;
    // The reference counts of an object made with make_shared sit just before it.
    __builtin_prefetch(reinterpret_cast<const char*>(&obj) - sizeof(void*), 1);
    __builtin_prefetch(&obj.Name());
    __builtin_prefetch(&obj.Namespace());
  }
}

// The delta types, numbered for the per-type metric series.
constexpr const char* kDeltaTypes[] = {queue::kAdded, queue::kUpdated, queue::kDeleted, queue::kSync};
constexpr int kDeltaTypeCount = 4;
static_assert(std::size(kDeltaTypes) == kDeltaTypeCount);
int DeltaTypeIndex(const std::string& type) {
  for (int i = 0; i < kDeltaTypeCount; ++i) {
    if (type == kDeltaTypes[i]) return i;
  }
  return -1;
}

std::string Print(const kube::Object& obj) { return obj.ToJson().dump(); }

std::string PrintDeltas(const Deltas& d) {
  return queue::PrintDeltas<ObjPtr>(d, [](const ObjPtr& o) { return o ? Print(*o) : std::string("<nil>"); });
}

std::string Identity(const void* p) { return fmt::format("{}", p); }

// An open-addressed table of a listing's keys by hash and position: finds repeats without a set
// of the keys. Half a hash and a position a slot: a listing is far shorter than 2^32 items.
class RepeatTable {
 public:
  explicit RepeatTable(std::size_t n)
      : mask_(std::bit_ceil(std::max<std::size_t>(n, 1) * 2) - 1), table_(mask_ + 1, Slot{0, kFree}) {}

  // Whether an earlier position holds key (same(earlier position) decides between equal hashes);
  // if not, position i is filed under it.
  template <typename Same>
  bool Repeated(const std::string& key, std::size_t i, Same&& same) {
    const std::size_t full = std::hash<std::string>{}(key);
    const auto h = static_cast<std::uint32_t>(full >> 32);
    for (std::size_t slot = full & mask_;; slot = (slot + 1) & mask_) {
      auto& [hash, pos] = table_[slot];
      if (pos == kFree) {
        hash = h;
        pos = static_cast<std::uint32_t>(i);
        return false;
      }
      if (hash == h && same(pos)) return true;
    }
  }

 private:
  static constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    std::uint32_t hash, pos;
  };
  std::size_t mask_;
  kube::BulkVector<Slot> table_;
};

// Drops every item whose key an earlier item of the list has, keeping the list order; gives the
// number dropped.
std::size_t SkipRepeatedKeys(kube::BulkVector<ObjPtr>& items, kube::BulkVector<std::string>& keys) {
  if (keys.size() < 2) return 0;
  RepeatTable table(keys.size());
  std::vector<bool> repeated(keys.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (table.Repeated(keys[i], i, [&](std::size_t pos) { return keys[pos] == keys[i]; })) {
      repeated[i] = true;
      ++count;
    }
  }
  if (count == 0) return 0;
  std::size_t out = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (repeated[i]) continue;
    if (out != i) {
      items[out] = std::move(items[i]);
      keys[out] = std::move(keys[i]);
    }
    ++out;
  }
  items.resize(out);
  keys.resize(out);
  return count;
}

// Hands the informer's notifications to a controller-side handler.
class HandlerAdapter : public EventHandler<ObjPtr> {
 public:
  explicit HandlerAdapter(std::shared_ptr<kube::ResourceEventHandler> h) : h_(std::move(h)) {}
  void OnAdd(const ObjPtr& obj) override { h_->OnAdd(obj); }
  void OnUpdate(const ObjPtr& old_obj, const ObjPtr& new_obj) override { h_->OnUpdate(old_obj, new_obj); }
  void OnDelete(const ObjPtr& obj) override { h_->OnDelete(obj); }

 private:
  std::shared_ptr<kube::ResourceEventHandler> h_;
};

base::Logger& DefaultLoggerSlot() {
  static base::Logger logger;
  return logger;
}

}  // namespace

void SetDefaultLogger(base::Logger logger) { DefaultLoggerSlot() = std::move(logger); }
const base::Logger& DefaultLogger() { return DefaultLoggerSlot(); }

base::Result<std::string> DecoratedKeyFunc::operator()(const Deltas& d) const {
  if (d.empty()) return base::Fail(queue::MakeKeyError(PrintDeltas(d), queue::ErrZeroLengthDeltasObject()));
  const auto& newest = d.back().object;
  if (const auto* t = std::get_if<1>(&newest)) return t->key;
  const ObjPtr& obj = std::get<0>(newest);
  if (!obj) return base::Fail(base::Error::New("object has no meta: no object"));
  return inner_(*obj);
}

DecoratedKeyFunc DecorateKeyFunc(kube::KeyFunc inner) { return DecoratedKeyFunc(std::move(inner)); }

Option WithResyncPeriod(std::chrono::nanoseconds period) {
  return [period](InformerSettings& s) { s.resync_period = period; };
}
Option WithKeyFunc(kube::KeyFunc key) {
  return [key = std::move(key)](InformerSettings& s) { s.key_func = DecorateKeyFunc(key); };
}
Option WithLogger(base::Logger logger) {
  return [logger = std::move(logger)](InformerSettings& s) { s.logger = logger; };
}
Option WithClock(sync::Clock* clock) {
  return [clock](InformerSettings& s) { s.clock = clock; };
}
Option WithIndexers(kube::Indexers indexers) {
  return [indexers = std::move(indexers)](InformerSettings& s) {
    for (const auto& [name, fn] : indexers) s.indexers[name] = fn;
  };
}

// The metric series of one informer, looked up once: the label sets are fixed.
struct GenericInformer::Counters {
  prometheus::Counter *requests, *requests_failed, *duplicate_keys;
  prometheus::Counter *enq_added, *enq_updated, *enq_deleted, *enq_sync, *enq_error, *enq_unknown;
  prometheus::Counter *store_events[kDeltaTypeCount], *store_errors[kDeltaTypeCount];
  prometheus::Gauge *store_items, *has_synced, *last_resync;

  Counters(metrics::Metrics& m, const std::string& kind) {
    metrics::Labels k{{"kind", kind}};
    auto typed = [&](const char* t) { return metrics::Labels{{"kind", kind}, {"event_type", t}}; };
    requests = &m.RequestsTotal.Add(k);
    requests_failed = &m.RequestsFailedTotal.Add(k);
    duplicate_keys = &m.DuplicateKeysTotal.Add(typed(queue::kSync));
    enq_added = &m.EnqueuedEventsTotal.Add(typed(queue::kAdded));
    enq_updated = &m.EnqueuedEventsTotal.Add(typed(queue::kUpdated));
    enq_deleted = &m.EnqueuedEventsTotal.Add(typed(queue::kDeleted));
    enq_sync = &m.EnqueuedEventsTotal.Add(typed(queue::kSync));
    enq_error = &m.EnqueuedEventsTotal.Add(typed("Error"));
    enq_unknown = &m.EnqueuedEventsTotal.Add(typed("Unknown"));
    for (int i = 0; i < kDeltaTypeCount; ++i) {
      store_events[i] = &m.StoreEventsTotal.Add(typed(kDeltaTypes[i]));
      store_errors[i] = &m.StoreErrorsTotal.Add(typed(kDeltaTypes[i]));
    }
    store_items = &m.StoreItems.Add(k);
    has_synced = &m.HasSynced.Add(k);
    last_resync = &m.LastResync.Add(k);
  }
};

// The store as the delta queues' source of already handled objects.
class GenericInformer::KnownObjects : public queue::KeyListerGetter<ObjPtr> {
 public:
  explicit KnownObjects(kube::Indexer& store) : store_(store) {}
  base::Result<std::optional<ObjPtr>> GetByKeyForQueue(const std::string& key) const override {
    auto r = store_.GetByKey(key);
    if (!r) return base::Fail(r.error());
    if (!*r) return std::optional<ObjPtr>{};
    return std::optional<ObjPtr>{*r};
  }
  std::vector<std::string> ListKeysForQueue() const override { return store_.ListKeys(); }
  bool EmptyForQueue() const override { return store_.Empty(); }

 private:
  kube::Indexer& store_;
};

GenericInformer::GenericInformer(std::shared_ptr<ListerWatcher> lw, const std::vector<Option>& opts)
    : list_watcher_(std::move(lw)) {
  kind_ = list_watcher_ ? kube::TypeName(typeid(*list_watcher_).name()) : "<nil>";
  InformerSettings s;
  for (const auto& o : opts) {
    if (o) o(s);
  }
  resync_period_ = s.resync_period;
  logger_ = s.logger ? *s.logger : DefaultLogger();
  key_func_ = s.key_func ? *s.key_func : DecorateKeyFunc(ObjectMetaKeyFunc);
  // The two meta key functions give a key for every object.
  using PlainKeyFunc = base::Result<std::string> (*)(const kube::Object&);
  if (const auto* f = key_func_.Inner().target<PlainKeyFunc>()) {
    keys_cannot_fail_ = *f == &ObjectMetaKeyFunc || *f == &kube::MetaNamespaceKeyFunc;
  }
  clock_ = s.clock ? s.clock : sync::RealClock().get();
  metrics_ = metrics::NoopMetrics();
  counters_ = std::make_unique<Counters>(*metrics_, kind_);
  store_ = kube::NewIndexer(key_func_.Inner(), s.indexers);
  known_ = std::make_unique<KnownObjects>(*store_);
  pop_sync_.Set();
  ResetMetrics();
}

GenericInformer::~GenericInformer() = default;

std::unique_ptr<GenericInformer> NewGenericInformer(std::shared_ptr<ListerWatcher> lw, const std::vector<Option>& opts) {
  return std::make_unique<GenericInformer>(std::move(lw), opts);
}

void GenericInformer::AddEventHandler(std::shared_ptr<kube::ResourceEventHandler> handler) {
  std::lock_guard started(started_lock_);
  if (stopped_) {
    logger_.Info("handler was not added to shared informer because it has stopped already",
                 {{"handler", Identity(handler.get())}});
    return;
  }
  auto listener = std::make_shared<ProcessorListener<ObjPtr>>(std::make_shared<HandlerAdapter>(std::move(handler)),
                                                              kListenerBuffer, ProcessHandlers{logger_});
  if (!started_) {
    processor_.AddListener(listener);
    return;
  }
  // Under blockDeltas no delta is applied between the snapshot and the registration.
  std::lock_guard block(block_deltas_);
  processor_.AddListener(listener);
  for (const auto& obj : store_->List()) listener->Add(AddNotification<ObjPtr>{obj});
}

base::Status GenericInformer::AddEventHandlerWithResyncPeriod(std::shared_ptr<kube::ResourceEventHandler>,
                                                              std::chrono::milliseconds) {
  return base::Fail(base::Error::New("not supported"));
}

base::Status GenericInformer::AddIndexers(const kube::Indexers& indexers) {
  std::lock_guard lk(mu_);
  return store_->AddIndexers(indexers);
}

bool GenericInformer::HasSynced() const {
  std::lock_guard lk(mu_);
  return has_synced_;
}

void GenericInformer::SetSynced(bool value) {
  {
    std::lock_guard lk(mu_);
    has_synced_ = value;
    counters_->has_synced->Set(1);
  }
  if (value) synced_.Set();
}

base::Status GenericInformer::SetWatchErrorHandler(std::function<void(const base::Error&)>) { return {}; }
base::Status GenericInformer::SetTransform(std::function<ObjPtr(ObjPtr)>) { return {}; }
base::Status GenericInformer::GetController() const { return base::Fail(base::Error::New("not supported")); }
base::Result<std::string> GenericInformer::LastSyncResourceVersion() const {
  return base::Fail(base::Error::New("not supported"));
}

void GenericInformer::Run(const base::Context& stop) {
  base::Logger log = logger_.WithValues({{"context", "informer.Run"}, {"type", kind_}});
  log.Info("start");
  sync::Signal run_stop;
  sync::TaskGroup run_group(run_stop.Ctx());
  run_group.Go([this, log, &run_stop] {
    log.Info("start", {{"task", "eventProcessor"}});
    processor_.Run(run_stop.Ctx());
    log.Info("done", {{"task", "eventProcessor"}});
    return base::Error();
  });
  {
    std::lock_guard lk(started_lock_);
    started_ = true;
  }
  SetInitialStoreCount();
  log.Info("enter loop");
  while (!stop.Done()) BackoffSeries(stop);
  log.Info("exit loop");
  run_stop.Set();
  run_group.Wait();
  {
    std::lock_guard lk(started_lock_);
    stopped_ = true;
  }
  log.Info("done");
}

void GenericInformer::BackoffSeries(const base::Context& stop) {
  std::chrono::nanoseconds delay = kInitialBackoff;
  for (int attempt = 1; attempt <= kBackoffSteps; ++attempt) {
    if (stop.Done()) return;
    logger_.V(1).Info("connecting...", {{"type", kind_}});
    base::Error err = ListWatch(stop);
    if (!err) return;
    if (!(err == base::Canceled())) logger_.Error(err, "listWatch loop", {{"type", kind_}});
    if (attempt == kBackoffSteps) return;
    clock_->Sleep(delay);
    delay *= 2;
  }
}

void GenericInformer::Go(sync::TaskGroup& group, const base::Logger& log, const char* name,
                         std::function<base::Error()> fn) {
  group.Go([log = log.WithValues({{"task", name}}), fn = std::move(fn)] {
    log.V(1).Info("start");
    base::Error err = fn();
    log.V(1).Info("done");
    return err;
  });
}

base::Error GenericInformer::ListWatch(const base::Context& stop) {
  base::Derived cycle = sync::ContextForChannel(&stop);
  base::Logger log = logger_.WithValues({{"context", "listWatch"}, {"type", kind_}, {"seq", sequence_.load()}}).V(1);
  std::function<void()> unregister;
  base::Error result;
  {
    sync::TaskGroup group(cycle.ctx);
    const base::Context& signal = group.Ctx();
    log.Info("start");
    counters_->last_resync->Set(static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count()));

    // After a failed watch this cycle relists: the list first, into the store, then the watch
    // from the list's version, so that a watch that fails again cannot cut the list short.
    const bool relist = relist_next_.exchange(false);
    auto listed = std::make_shared<sync::Signal>();
    auto got = std::make_shared<Listed>();
    // The after-sync step runs once the list queue is synced and its last delta is in the store
    // (so that no reader told "synced" finds the store short of the list): from the drain after
    // it applied the list's last delta, or from the list task for an empty list.
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::function<void(Queue&)> after_sync = [this, log, listed, once](Queue& q) {
      if (once->exchange(true)) return;
      log.Info("list queue synced", {{"queue", Identity(&q)}});
      SetSynced(true);
      q.Close();
      log.Info("list queue closed", {{"queue", Identity(&q)}});
      listed->Set();
    };
    auto list_queue = NewQueue(group, log);
    auto watch_queue = NewQueue(group, log);
    log.Info("created", {{"listQueue", Identity(list_queue.get())}, {"watchQueue", Identity(watch_queue.get())},
                         {"relist", relist}});

    auto watch_started = std::make_shared<sync::Signal>();
    Go(group, log, "processList", [this, relist, list_queue, watch_started, got, after_sync, &signal,
                                   log]() -> base::Error {
      if (!relist && (sync::WaitAny({&watch_started->Ctx(), &signal}) == 1 || !watch_started->IsSet())) {
        return base::Canceled();
      }
      if (base::Error e = ProcessList(list_queue.get(), signal, log, got.get())) return base::Wrap(e, "processList");
      // Deletions an empty list queued for what the store held leave to the drain.
      if (got->items == 0 && list_queue->HasSynced()) after_sync(*list_queue);
      return {};
    });
    Go(group, log, "processWatch", [this, relist, watch_queue, watch_started, listed, got, &signal,
                                    log]() -> base::Error {
      if (relist && (sync::WaitAny({&listed->Ctx(), &signal}) == 1 || !listed->IsSet())) {
        relist_next_ = true;  // the list did not make it: the next cycle lists first again
        watch_queue->Close();
        return base::Canceled();
      }
      if (base::Error e = ProcessWatch(watch_queue.get(), signal, watch_started.get(), log, relist ? got->version : "")) {
        relist_next_ = true;
        return base::Wrap(e, "processWatch");
      }
      return {};
    });
    if (resync_period_ <= std::chrono::nanoseconds::zero()) {
      // Without a period the timer task ends at once, without error: it needs no thread.
      base::Logger timer_log = log.WithValues({{"task", "resyncTimer"}});
      timer_log.V(1).Info("start");
      timer_log.V(1).Info("done");
    } else {
      Go(group, log, "resyncTimer", [this, &signal, log]() -> base::Error {
        if (!clock_->WaitFor(signal, resync_period_)) log.Info("resync fired", {{"task", "resyncTimer"}});
        return ResyncFired();
      });
    }
    unregister = RegisterQueueDepthMetric({list_queue, watch_queue});

    log.Info("draining list queue...");
    DrainQueue(signal, *list_queue, log, &after_sync);
    log.Info("draining watch queue...");
    DrainQueue(signal, *watch_queue, log);

    log.Info("waiting for cycle tasks");
    cycle.cancel();
    result = group.Wait();
    log.Info("cycle tasks completed");
  }
  if (result == ResyncFired()) {
    log.Info("returning due to resync");
    result = {};
  }
  log.Info("unregistering queue depth metrics");
  unregister();
  log.Info("done");
  ++sequence_;
  cycle.cancel();
  return result;
}

std::shared_ptr<GenericInformer::Queue> GenericInformer::NewQueue(sync::TaskGroup& group,
                                                                  const base::Logger& cycle_log) {
  auto q = std::make_shared<Queue>(
      [kf = key_func_](const ObjPtr& o) -> base::Result<std::string> {
        if (!o) return base::Fail(base::Error::New("object has no meta: no object"));
        return kf(*o);
      },
      known_.get(), logger_, [](const ObjPtr& o) { return o ? Print(*o) : std::string("<nil>"); });
  base::Logger log = logger_.WithValues({{"context", "newQueue"}, {"type", kind_}, {"queue", Identity(q.get())},
                                         {"seq", sequence_.load()}});
  (void)cycle_log;
  const base::Context& signal = group.Ctx();
  Go(group, log, "queueStopper", [q, &signal, log]() -> base::Error {
    signal.Wait();
    log.V(1).Info("received stop signal, closing", {{"task", "queueStopper"}});
    q->Close();
    return {};
  });
  return q;
}

base::Error GenericInformer::ProcessList(Queue* q, const base::Context& signal, const base::Logger& cycle_log,
                                         Listed* listed_out) {
  if (!q) return base::Error::New("nil queue");
  base::Logger log = logger_.WithValues({{"context", "processList"}, {"type", kind_}, {"queue", Identity(q)},
                                         {"seq", sequence_.load()}}).V(1);
  (void)cycle_log;
  log.Info("start");
  counters_->duplicate_keys->Increment(0);
  counters_->requests->Increment();
  auto listed = list_watcher_->List(ListOptions{signal});
  if (!listed) {
    counters_->requests_failed->Increment();
    return base::Wrap(listed.error(), "listing");
  }
  std::unique_ptr<kube::ObjectList>& list = *listed;
  log.Info(fmt::format("list received {} items", list ? list->Size() : 0));
  if (listed_out && list) *listed_out = {list->Meta().resource_version, list->Size()};
  if (!list) return q->Replace({}, "0");

  auto* shared = dynamic_cast<List*>(list.get());
  if (shared && !shared->items.empty() && keys_cannot_fail_ &&
      std::none_of(shared->items.begin(), shared->items.end(), [](const auto& o) { return !o; }) &&
      q->BeginListing()) {
    return StreamList(*q, *shared, log);
  }

  // Both are as long as the list: their room comes mapped in one step rather than a page at a
  // time.
  kube::BulkVector<ObjPtr> items;
  kube::BulkVector<std::string> keys;  // keys[i] of items[i], handed to the queue with them
  items.reserve(list->Size());
  keys.reserve(list->Size());
  for (std::size_t i = 0; i < list->Size(); ++i) {
    if (shared && i + kPrefetchAhead < shared->items.size() && shared->items[i + kPrefetchAhead]) {
      const kube::Object& ahead = *shared->items[i + kPrefetchAhead];
      __builtin_prefetch(&ahead.Name());
      __builtin_prefetch(&ahead.Namespace());
    }
    // The list is this step's own: its items move on rather than being shared once more.
    ObjPtr obj = shared ? ObjPtr(std::move(shared->items[i])) : ObjPtr(list->At(i).DeepCopyObject());
    if (!obj) {
      return base::Wrap(queue::MakeKeyError("<nil>", base::Error::New("object has no meta: no object")),
                        fmt::format("list returned unexpected type: {}", kube::TypeName(typeid(*list).name())));
    }
    auto key = key_func_(*obj);
    if (!key) {
      return base::Wrap(queue::MakeKeyError(Print(*obj), key.error()),
                        fmt::format("list returned unexpected type: {}", kube::TypeName(typeid(*list).name())));
    }
    keys.push_back(std::move(*key));
    items.push_back(std::move(obj));
  }
  std::size_t skipped = SkipRepeatedKeys(items, keys);
  if (skipped) {
    log.Info(fmt::format("skipping {} duplicate keys", skipped));
    counters_->duplicate_keys->Increment(static_cast<double>(skipped));
  }
  std::size_t queued = items.size();
  if (base::Error e = q->ReplaceKeyed(std::move(items), std::move(keys), "0")) return e;
  counters_->enq_sync->Increment(static_cast<double>(queued));
  log.Info("done");
  return {};
}

// The list step for a first listing whose keys cannot fail: the queue takes it in parts, the
// first ones while the rest is keyed, so the drain starts on it at once. The same items go on in
// the same order as the whole walk would send them, repeated keys skipped; the listing's own
// items stay in it until the end, for comparing the key of a later item with an earlier one.
base::Error GenericInformer::StreamList(Queue& q, List& list, const base::Logger& log) {
  const std::size_t n = list.items.size();
  RepeatTable table(n);
  std::size_t queued = 0, skipped = 0;
  // Small parts first, so that the drain starts early; larger ones after, for fewer hand-overs.
  std::size_t part = 256;
  for (std::size_t next = 0; next < n; next += part, part = std::min<std::size_t>(part * 2, 8192)) {
    const std::size_t end = std::min(n, next + part);
    kube::BulkVector<ObjPtr> items;
    kube::BulkVector<std::string> keys;
    items.reserve(end - next);
    keys.reserve(end - next);
    for (std::size_t i = next; i < end; ++i) {
      if (i + kPrefetchAhead < n) {
        const kube::Object& ahead = *list.items[i + kPrefetchAhead];
        __builtin_prefetch(&ahead.Name());
        __builtin_prefetch(&ahead.Namespace());
      }
      const kube::Object& obj = *list.items[i];
      auto key = key_func_(obj);
      if (!key) {  // not for these key functions; the queue is left unsynced, the cycle fails
        return base::Wrap(queue::MakeKeyError(Print(obj), key.error()),
                          fmt::format("list returned unexpected type: {}", kube::TypeName(typeid(list).name())));
      }
      const bool repeated = table.Repeated(*key, i, [&](std::size_t pos) {
        auto earlier = key_func_(*list.items[pos]);
        return earlier && *earlier == *key;
      });
      if (repeated) {
        ++skipped;
        continue;
      }
      keys.push_back(std::move(*key));
      items.push_back(list.items[i]);
    }
    queued += items.size();
    if (!items.empty()) q.AppendListing(std::move(items), std::move(keys));
  }
  // Counted before the listing ends: whoever sees the queue synced sees these too.
  if (skipped) {
    log.Info(fmt::format("skipping {} duplicate keys", skipped));
    counters_->duplicate_keys->Increment(static_cast<double>(skipped));
  }
  counters_->enq_sync->Increment(static_cast<double>(queued));
  q.EndListing();
  log.Info("done");
  return {};
}

base::Error GenericInformer::ProcessWatch(Queue* q, const base::Context& signal, const sync::Signal* watch_started,
                                          const base::Logger& cycle_log, const std::string& from_version) {
  base::Logger log = logger_.WithValues({{"context", "processWatch"}, {"type", kind_}, {"queue", Identity(q)},
                                         {"seq", sequence_.load()}});
  (void)cycle_log;
  log.V(1).Info("start");
  if (!q) return base::Error::New("nil queue");
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  };
  Finally close_queue{[&] {
    log.V(1).Info("closing watch queue");
    q->Close();
    log.V(1).Info("done");
  }};
  counters_->requests->Increment();
  auto started = list_watcher_->Watch(ListOptions{signal, from_version});
  if (!started) {
    counters_->requests_failed->Increment();
    return base::Wrap(started.error(), "starting watch");
  }
  std::unique_ptr<kube::WatchInterface> w = std::move(*started);
  Finally stop_watch{[&] {
    log.V(1).Info("stopping watch interface");
    if (w) w->Stop();
  }};
  if (watch_started) watch_started->Set();
  std::vector<kube::WatchEvent> events;
  std::vector<Queue::Change> changes;
  double added = 0, updated = 0, deleted = 0;
  // Queues what the batch gathered so far, then counts it.
  auto flush = [&] {
    q->QueueChanges(changes);
    changes.clear();
    if (added) counters_->enq_added->Increment(added);
    if (updated) counters_->enq_updated->Increment(updated);
    if (deleted) counters_->enq_deleted->Increment(deleted);
    added = updated = deleted = 0;
  };
  for (;;) {
    if (w) w->ResultChan().ReceiveMany(signal, events, kWatchBatch);
    else events.clear();
    if (events.empty()) {
      if (!signal.Done()) log.V(1).Info("watch stream closed");
      return {};
    }
    bool trace = log.V(2).Enabled();
    for (auto& ev : events) {
      if (trace) {
        log.V(2).Info("received",
                      {{"event", ev.type + " " + (ev.object ? kube::Subject(*ev.object) : ev.error.Text())}});
      }
      // An "ERROR" event of an API server carries its Status as the error, not as an object.
      if (!ev.object && !ev.error) continue;
      ObjPtr obj = std::move(ev.object);
      const char* type = nullptr;
      const char* verb = "putting";
      if (ev.type == kube::kAdded) {
        type = queue::kAdded;
      } else if (ev.type == kube::kModified) {
        type = queue::kUpdated;
      } else if (ev.type == kube::kDeleted) {
        type = queue::kDeleted;
        verb = "deleting";
      } else if (ev.type == kube::kError) {
        flush();
        counters_->enq_error->Increment();
        return base::Errorf("received error event for object: {}", obj ? Print(*obj) : ev.error.Text());
      } else {
        flush();
        counters_->enq_unknown->Increment();
        return base::Errorf("unknown event type: {}", ev.type);
      }
      if (!obj) continue;
      // The key is computed once here and carried through the queue into the store.
      auto key = key_func_(*obj);
      if (!key) {
        flush();
        // A key that cannot be computed leaves the key in the text empty.
        return base::Wrap(queue::MakeKeyError(Print(*obj), key.error()), fmt::format("{} key ", verb));
      }
      changes.push_back(Queue::Change{type, std::move(obj), std::move(*key)});
      (type == queue::kAdded ? added : type == queue::kUpdated ? updated : deleted) += 1;
    }
    flush();
  }
}

void GenericInformer::DrainQueue(const base::Context& signal, Queue& q, const base::Logger& cycle_log,
                                 const std::function<void(Queue&)>* after_sync) {
  base::Logger log = logger_.WithValues({{"context", "drainQueue"}, {"queue", Identity(&q)}, {"type", kind_},
                                         {"seq", sequence_.load()}});
  (void)cycle_log;
  log.V(1).Info("draining new queue");
  std::vector<Queue::Entry> batch;
  std::vector<Notification<ObjPtr>> notes;
  for (;;) {
    // The pop gate is always set: after a stop the drain returns here.
    if (signal.Done() || !pop_sync_.IsSet()) return;
    // Each list popped as Pop would, with nothing to do under the queue's lock; several at once.
    if (q.PopBatch(kDrainBatch, batch) == queue::ErrFIFOClosed()) {
      log.V(1).Info("finished draining queue - queue was closed");
      return;
    }
    std::lock_guard block(block_deltas_);
    notes.clear();
    AppliedCounts applied{};
    bool stopped = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i + 2 * kPrefetchAhead < batch.size()) __builtin_prefetch(batch[i + 2 * kPrefetchAhead].deltas.data(), 1);
      if (i + kPrefetchAhead < batch.size()) Prefetch(batch[i + kPrefetchAhead].deltas);
      auto& entry = batch[i];
      if (base::Error e = HandleDeltas(signal, entry.key, entry.deltas, notes, applied)) {
        log.Error(e, "handling deltas");
        // After the stop the remaining lists are dropped.
        if (signal.Done()) {
          stopped = true;
          break;
        }
      }
    }
    for (int i = 0; i < kDeltaTypeCount; ++i) {
      if (applied[i]) counters_->store_events[i]->Increment(applied[i]);
    }
    // Under blockDeltas, like the store changes: a handler added meanwhile sees each change once.
    processor_.DistributeAll(std::move(notes));
    notes.clear();  // keeps its room for the next batch
    if (stopped) return;
    if (after_sync && q.HasSynced()) (*after_sync)(q);
  }
}

// Applies one key's delta list to the store and gathers the notifications to distribute; the
// caller holds blockDeltas. The list is used up: its objects and key move on into the store and
// the notifications.
base::Error GenericInformer::HandleDeltas(const base::Context& signal, std::string& key, Deltas& deltas,
                                          std::vector<Notification<ObjPtr>>& notes, AppliedCounts& applied) {
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    auto& d = deltas[i];
    if (signal.Done()) return base::Canceled();
    int type = DeltaTypeIndex(d.type);
    // The store_errors series of every type exist from construction on.
    auto fail = [&](const base::Error& e) {
      if (type >= 0) counters_->store_errors[type]->Increment();
      return e;
    };
    ObjPtr obj;
    if (auto* p = std::get_if<0>(&d.object)) {
      obj = std::move(*p);
    } else {
      Tombstone& t = std::get<1>(d.object);
      if (t.obj) obj = std::move(*t.obj);
      // A tombstone without its last state still removes what the store holds under its key.
      if (!obj) {
        auto stored = store_->GetByKey(t.key);
        if (!stored) return fail(stored.error());
        obj = *stored;
      }
      if (!obj) continue;
    }
    if (d.type == queue::kSync || d.type == queue::kAdded || d.type == queue::kUpdated) {
      // One store step: an object the store lacked is an add, one it held an update.
      auto old = store_->UpsertByKey(i + 1 == deltas.size() ? std::move(key) : key, obj);
      if (!old) return fail(old.error());
      if (!*old) {
        counters_->store_items->Increment();
        notes.push_back(AddNotification<ObjPtr>{std::move(obj)});
      } else {
        notes.push_back(UpdateNotification<ObjPtr>{std::move(*old), std::move(obj)});
      }
    } else if (d.type == queue::kDeleted) {
      if (auto s = store_->DeleteByKey(key, *obj); !s) return fail(s.error());
      counters_->store_items->Decrement();
      notes.push_back(DeleteNotification<ObjPtr>{std::move(obj)});
    }
    if (type >= 0) ++applied[type];
  }
  return {};
}

std::function<void()> GenericInformer::RegisterQueueDepthMetric(std::vector<std::shared_ptr<Queue>> queues) {
  metrics::Registry* registry = metrics_->Registry();
  if (!registry) return [] {};
  auto gauge = std::make_shared<metrics::GaugeFunc>(
      "informer_queue_depth", "Number of unprocessed events", metrics::Labels{{"kind", kind_}},
      [queues = std::move(queues)] {
        double sum = 0;
        for (const auto& q : queues) {
          if (q) sum += static_cast<double>(q->Len());
        }
        return sum;
      });
  if (auto r = registry->Register(gauge); !r) logger_.Error(r.error(), "registering queue_depth gauge");
  return [registry, gauge] { registry->Unregister(gauge); };
}

void GenericInformer::ResetMetrics() {
  counters_->requests->Increment(0);
  counters_->requests_failed->Increment(0);
  counters_->store_items->Set(0);
  counters_->has_synced->Set(0);
  counters_->last_resync->Set(0);
}

void GenericInformer::SetInitialStoreCount() {
  counters_->store_items->Set(static_cast<double>(store_->ListKeys().size()));
}

}  // namespace yub::op::informer::cache
