/*
 * Routes reads, informer requests and index additions to the single entry kept for each kind.
 * EntryForKind finds or makes the entry and, once the cache is started, has its informer synced
 * through Synced and AwaitSync, which wait without a lock. Start launches the informers made so
 * far; later kinds are launched by the lookup that makes them. mu_ guards the map and start state,
 * wg_mu_ the threads and their count, and mu_ is taken first where both are held. Entries are
 * never erased, so raw pointers to them last as long as the cache.
 */
#include "operator/informer/pkg/cache/informer_cache.h"

#include <typeinfo>

namespace yub::op::informer::cache {

CacheOption WithCacheLogger(base::Logger logger) {
  return [logger = std::move(logger)](InformerCache& c) { c.logger_ = logger; };
}
CacheOption WithInformerOptions(std::vector<Option> opts) {
  return [opts = std::move(opts)](InformerCache& c) {
    c.informer_opts_.insert(c.informer_opts_.end(), opts.begin(), opts.end());
  };
}
CacheOption WithCacheSyncTimeout(std::chrono::nanoseconds limit) {
  return [limit](InformerCache& c) {
    if (limit > std::chrono::nanoseconds::zero()) c.sync_timeout_ = limit;
  };
}

InformerCache::InformerCache(std::shared_ptr<ClientFactory> factory, const std::vector<CacheOption>& opts)
    : client_factory_(std::move(factory)), logger_(DefaultLogger()) {
  // Options run after the default logger is set, so they can replace it. An empty function is
  // skipped because calling it would throw.
  for (const auto& o : opts) {
    if (o) o(*this);
  }
}

InformerCache::~InformerCache() {
  std::vector<std::thread> runs;
  {
    std::lock_guard lk(wg_mu_);
    // The threads are taken out under the lock but joined outside it: a run loop's last step locks
    // wg_mu_, so joining while holding it would deadlock.
    runs.swap(runs_);
  }
  for (auto& t : runs) t.join();
}

std::unique_ptr<InformerCache> NewInformerCache(std::shared_ptr<ClientFactory> factory,
                                                const std::vector<CacheOption>& opts) {
  return std::make_unique<InformerCache>(std::move(factory), opts);
}

// Needs stop_ch_ to be set. The thread keeps a raw informer pointer, which holds because the
// destructor joins the threads before the entries go.
void InformerCache::StartInformerLocked(MapEntry& entry, const char* context) {
  GenericInformer* informer = entry.Informer.get();
  base::Context stop = *stop_ch_;
  base::Logger log = logger_.WithValues({{"context", context}, {"task", "informerRun"}});
  std::lock_guard lk(wg_mu_);
  ++wg_;
  runs_.emplace_back([this, informer, stop, log] {
    log.Info("start");
    informer->Run(stop);
    log.Info("done");
    std::lock_guard lk(wg_mu_);
    --wg_;
    wg_cv_.notify_all();
  });
}

namespace {

// Waits until the informer has synced, one of `ends` ends (a null one is skipped), or the limit
// or the earliest deadline among them passes; true when it has synced. Deadlines run no hooks,
// so they bound the wait instead.
bool AwaitSync(GenericInformer& informer, std::initializer_list<const base::Context*> ends,
               base::Clock::duration limit) {
  if (informer.HasSynced()) return true;
  // One private context stands for all the ends: whichever comes first, the sync included, cancels
  // it and wakes the wait.
  auto [wake, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::pair<const base::Context*, std::uint64_t>> hooks;
  hooks.emplace_back(&informer.Synced(), informer.Synced().OnDone(cancel));
  for (const base::Context* c : ends) {
    if (!c) continue;
    hooks.emplace_back(c, c->OnDone(cancel));
    if (auto deadline = c->Deadline()) {
      // With a limit of 2 minutes and a deadline 30 seconds off, the wait is 30 seconds; a
      // deadline already past gives zero, not a negative wait.
      limit = std::min(limit, std::max(base::Clock::duration::zero(), *deadline - base::Clock::now()));
    }
  }
  wake.WaitFor(limit);
  // The contexts can outlive this call, so hooks left on them would pile up with each waiting
  // lookup.
  for (const auto& [c, id] : hooks) c->StopOnDone(id);
  cancel();
  // Asks the informer, not what woke the wait, so a sync that coincides with a deadline still
  // counts.
  return informer.HasSynced();
}

}  // namespace

base::Result<MapEntry*> InformerCache::Synced(MapEntry* entry, const kube::GroupVersionKind& gvk,
                                              const base::Context* caller) {
  GenericInformer* informer = entry->Informer.get();
  if (informer->HasSynced()) return entry;
  base::Context stop;
  {
    std::shared_lock lk(mu_);
    if (!started_) return entry;  // nothing runs before Start
    stop = *stop_ch_;
  }
  if (stop.Done()) return entry;  // stopped: nothing will sync any more
  // Waited for without the lock: an informer that never syncs (its lists refused) must not
  // hold up the reads of every other kind.
  AwaitSync(*informer, {&stop, caller}, std::chrono::duration_cast<base::Clock::duration>(sync_timeout_));
  if (!informer->HasSynced()) return base::Fail(base::Errorf("failed waiting for {} Informer to sync", gvk.String()));
  return entry;
}

base::Result<MapEntry*> InformerCache::EntryForKind(const kube::GroupVersionKind& gvk, const base::Context* caller) {
  {
    std::shared_lock lk(mu_);
    if (auto it = informers_by_gvk_.find(gvk); it != informers_by_gvk_.end()) {
      MapEntry* e = it->second.get();
      lk.unlock();
      return Synced(e, gvk, caller);
    }
  }
  std::unique_lock lk(mu_);
  if (auto it = informers_by_gvk_.find(gvk); it != informers_by_gvk_.end()) {
    MapEntry* e = it->second.get();
    lk.unlock();
    return Synced(e, gvk, caller);
  }
  if (!client_factory_) return base::Fail(base::Error::New("nil client factory"));
  // Called under the write lock, so racing callers of a new kind cause one call. A failure stores
  // nothing, and the next lookup asks the factory again.
  auto lw = client_factory_->For(gvk);
  if (!lw) return base::Fail(base::Wrap(lw.error(), "creating listWatcher for type " + gvk.String()));
  std::vector<Option> opts{WithLogger(logger_)};
  opts.insert(opts.end(), informer_opts_.begin(), informer_opts_.end());
  auto entry = std::make_unique<MapEntry>();
  entry->Informer = NewGenericInformer(std::move(*lw), opts);
  entry->Reader = std::make_unique<CacheReader>(entry->Informer->GetIndexer(), gvk);
  MapEntry* e = informers_by_gvk_.emplace(gvk, std::move(entry)).first->second.get();
  if (!started_) return e;
  StartInformerLocked(*e, "InformerCache.entryForKind");
  // An informer made after the stop fails here, where Synced would return the entry without error.
  // The entry stays in the map, so later lookups do get it unsynced.
  const bool stopped = stop_ch_->Done();
  lk.unlock();
  if (stopped) return base::Fail(base::Errorf("failed waiting for {} Informer to sync", gvk.String()));
  return Synced(e, gvk, caller);
}

base::Status InformerCache::Get(const base::Context& ctx, const kube::ObjectKey& key, kube::Object& obj) {
  auto e = EntryForKind(obj.GetObjectKind(), &ctx);
  if (!e) return base::Fail(e.error());
  return (*e)->Reader->Get(ctx, key, obj);
}

base::Status InformerCache::List(const base::Context& ctx, kube::ObjectList& list, const kube::ListOptions& opts) {
  kube::GroupVersionKind gvk = list.GetObjectKind();
  if (gvk.kind.size() < 4 || !gvk.kind.ends_with("List")) {
    return base::Fail(base::Errorf("non-list type {} (kind \"{}\") passed as output", kube::TypeName(typeid(list).name()),
                                   gvk.String()));
  }
  gvk.kind.resize(gvk.kind.size() - 4);
  auto e = EntryForKind(gvk, &ctx);
  if (!e) return base::Fail(e.error());
  return (*e)->Reader->List(ctx, list, opts);
}

base::Result<kube::Informer*> InformerCache::GetInformer(const base::Context& ctx, const kube::Object& obj) {
  return GetInformerForKind(ctx, obj.GetObjectKind());
}

base::Result<kube::Informer*> InformerCache::GetInformerForKind(const base::Context& ctx, const kube::GroupVersionKind& gvk) {
  auto e = EntryForKind(gvk, &ctx);
  if (!e) return base::Fail(e.error());
  return static_cast<kube::Informer*>((*e)->Informer.get());
}

// An object in namespace "n" with value "x" is filed under "n/x" and "__all_namespaces/x", so a
// lookup with or without a namespace is one exact match. An object without a namespace gets just
// the second.
kube::IndexFunc FieldIndexFunc(kube::IndexerFunc extract) {
  return [extract = std::move(extract)](const kube::Object& obj) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> raw = extract(obj);
    std::vector<std::string> out;
    const std::string& ns = obj.Namespace();
    out.reserve(ns.empty() ? raw.size() : raw.size() * 2);
    if (!ns.empty()) {
      for (const auto& v : raw) out.push_back(ns + "/" + v);
    }
    for (const auto& v : raw) out.push_back(std::string(kAllNamespaces) + "/" + v);
    return out;
  };
}

// Call it before Start: a running informer refuses new indexers.
base::Status InformerCache::IndexField(const base::Context& ctx, const kube::Object& obj, const std::string& field,
                                       kube::IndexerFunc extract) {
  auto informer = GetInformer(ctx, obj);
  if (!informer) return base::Fail(informer.error());
  return (*informer)->AddIndexers({{kFieldIndexPrefix + field, FieldIndexFunc(std::move(extract))}});
}

base::Status InformerCache::Start(const base::Context& ctx) {
  {
    std::unique_lock lk(mu_);
    // Set first because StartInformerLocked reads it. Launching and setting started_ under one
    // hold of the lock means an entry is run by this loop or by EntryForKind, not by both or
    // neither.
    stop_ch_ = ctx;
    for (auto& [gvk, entry] : informers_by_gvk_) StartInformerLocked(*entry, "InformerCache.Start");
    started_ = true;
  }
  std::unique_lock lk(wg_mu_);
  wg_cv_.wait(lk, [&] { return wg_ == 0; });
  return {};
}

bool InformerCache::WaitForCacheSync(const base::Context& ctx) {
  std::vector<GenericInformer*> informers;
  {
    std::shared_lock lk(mu_);
    for (auto& [gvk, entry] : informers_by_gvk_) informers.push_back(entry->Informer.get());
  }
  for (auto* i : informers) {
    // The hour is just a slice of the wait: when it passes, the loop waits again, so only the end
    // of ctx gives false.
    while (!AwaitSync(*i, {&ctx}, std::chrono::hours(1))) {
      if (ctx.Done()) return false;
    }
  }
  return true;
}

}  // namespace yub::op::informer::cache
