// InformerCache: the controller side's cache (object and list reads, informers, field indexes,
// start and sync) over generic informers, one per group/version/kind, each fed by the
// ListerWatcher that a ClientFactory supplies for its kind. Informers are made on first use;
// before Start they do not run, and once the cache has been started every lookup of a kind
// (the one that made its informer or any other) returns only once the kind's informer has
// synced, so that no read answers from a store that is still empty. The wait ends with an
// error at the cache-sync limit, the caller's context or the stop; after the stop an unsynced
// entry is returned as it is.
//
// Any thread may call the cache. Lookups of existing kinds share a read lock; making an entry
// holds the write lock; the waits for a sync hold no lock, so a kind that never syncs holds up
// only its own readers.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "operator/base/log.h"
#include "operator/informer/pkg/cache/informer.h"
#include "operator/informer/pkg/cache/lister_watcher.h"
#include "operator/informer/pkg/cache/reader.h"
#include "operator/kube/cache.h"

namespace yub::op::informer::cache {

// A kind's informer and the reader over its store.
struct MapEntry {
  std::unique_ptr<GenericInformer> Informer;
  std::unique_ptr<CacheReader> Reader;
};

class InformerCache;
using CacheOption = std::function<void(InformerCache&)>;

CacheOption WithCacheLogger(base::Logger logger);
// Appended, in order, to the options of every informer made later.
CacheOption WithInformerOptions(std::vector<Option> opts);
// How long a lookup waits for its kind's first sync (the cache-sync limit); two minutes unless
// set.
CacheOption WithCacheSyncTimeout(std::chrono::nanoseconds limit);

class InformerCache : public kube::Cache {
 public:
  InformerCache(std::shared_ptr<ClientFactory> factory, const std::vector<CacheOption>& opts);
  // Joins the informers' run tasks: the context given to Start must have ended.
  ~InformerCache() override;

  base::Status Get(const base::Context& ctx, const kube::ObjectKey& key, kube::Object& obj) override;
  // The list's kind must end in "List"; the informer of the kind without it answers.
  base::Status List(const base::Context& ctx, kube::ObjectList& list, const kube::ListOptions& opts = {}) override;
  base::Result<kube::Informer*> GetInformer(const base::Context& ctx, const kube::Object& obj) override;
  base::Result<kube::Informer*> GetInformerForKind(const base::Context& ctx, const kube::GroupVersionKind& gvk) override;
  // Adds the index "field:<field>": values "<namespace>/<v>" then "__all_namespaces/<v>".
  base::Status IndexField(const base::Context& ctx, const kube::Object& obj, const std::string& field,
                          kube::IndexerFunc extract) override;
  // Runs every informer until ctx ends; returns once all have returned.
  base::Status Start(const base::Context& ctx) override;
  // True once every informer that exists now has synced; false when ctx ends first.
  bool WaitForCacheSync(const base::Context& ctx) override;

 private:
  friend CacheOption WithCacheLogger(base::Logger logger);
  friend CacheOption WithInformerOptions(std::vector<Option> opts);
  friend CacheOption WithCacheSyncTimeout(std::chrono::nanoseconds limit);
// How long a lookup waits for its kind's first sync (the cache-sync limit); two minutes unless
// set.
CacheOption WithCacheSyncTimeout(std::chrono::nanoseconds limit);

  // After Start, the entry's informer is synced before it is returned, unless the stop signal,
  // the cache-sync limit or the caller's context (when given) ends first.
  base::Result<MapEntry*> EntryForKind(const kube::GroupVersionKind& gvk, const base::Context* caller = nullptr);
  base::Result<MapEntry*> Synced(MapEntry* entry, const kube::GroupVersionKind& gvk, const base::Context* caller);
  // Counts one more run loop and starts it (the write lock held).
  void StartInformerLocked(MapEntry& entry, const char* context);

  std::shared_mutex mu_;
  // Run loops started and not yet returned.
  std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  int wg_ = 0;
  std::vector<std::thread> runs_;
  std::map<kube::GroupVersionKind, std::unique_ptr<MapEntry>> informers_by_gvk_;
  std::optional<base::Context> stop_ch_;
  bool started_ = false;
  std::shared_ptr<ClientFactory> client_factory_;
  base::Logger logger_;
  std::vector<Option> informer_opts_;
  std::chrono::nanoseconds sync_timeout_ = std::chrono::minutes(2);
};

std::unique_ptr<InformerCache> NewInformerCache(std::shared_ptr<ClientFactory> factory,
                                                const std::vector<CacheOption>& opts = {});

// The index function IndexField adds, over a value extractor.
kube::IndexFunc FieldIndexFunc(kube::IndexerFunc extract);

}  // namespace yub::op::informer::cache
