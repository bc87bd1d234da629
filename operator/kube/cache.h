// The interfaces of an informer-backed cache, as the controller side uses them: a cache reads
// objects from informer stores (Reader), hands out the informer of a kind for event handlers
// and indexes, adds field indexes, and is started and synced. The informer library implements
// them (its InformerCache over generic informers); sources that are not an API server feed
// informers through ListerWatcher-style sources of their own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "operator/base/context.h"
#include "operator/kube/client.h"
#include "operator/kube/object.h"

namespace yub::op::kube {

// Reactions to the changes an informer sees. Objects are shared read-only snapshots. An
// informer calls one handler's callbacks one at a time, in the order of the changes, on a
// task of its own; a fault (exception) in a callback ends the process.
class ResourceEventHandler {
 public:
  virtual ~ResourceEventHandler() = default;
  virtual void OnAdd(const std::shared_ptr<const Object>& obj) = 0;
  virtual void OnUpdate(const std::shared_ptr<const Object>& old_obj,
                        const std::shared_ptr<const Object>& new_obj) = 0;
  // obj may be a tombstone's last known state.
  virtual void OnDelete(const std::shared_ptr<const Object>& obj) = 0;
};

// The index values of an object; an error stops the store operation that asked.
using IndexFunc = std::function<base::Result<std::vector<std::string>>(const Object&)>;
using Indexers = std::map<std::string, IndexFunc>;
// The store key of an object.
using KeyFunc = std::function<base::Result<std::string>(const Object&)>;

// "namespace/name", or the name alone for an object without a namespace.
base::Result<std::string> MetaNamespaceKeyFunc(const Object& obj);
// The index "namespace": an object's namespace.
base::Result<std::vector<std::string>> MetaNamespaceIndexFunc(const Object& obj);

// An indexed store of objects keyed by a key function. Safe from any thread.
class Indexer {
 public:
  virtual ~Indexer() = default;
  virtual base::Status Add(std::shared_ptr<const Object> obj) = 0;
  virtual base::Status Update(std::shared_ptr<const Object> obj) = 0;
  virtual base::Status Delete(const Object& obj) = 0;
  virtual std::vector<std::shared_ptr<const Object>> List() const = 0;
  virtual std::vector<std::string> ListKeys() const = 0;
  // Whether the store holds nothing (without listing its keys).
  virtual bool Empty() const { return ListKeys().empty(); }
  // Null when absent.
  virtual base::Result<std::shared_ptr<const Object>> GetByKey(const std::string& key) const = 0;
  virtual base::Result<std::vector<std::shared_ptr<const Object>>> ByIndex(const std::string& index,
                                                                          const std::string& value) const = 0;
  virtual base::Status AddIndexers(const Indexers& indexers) = 0;
  // Adds or replaces the object under its key in one step; gives the object it replaced, or
  // null when the key was new.
  virtual base::Result<std::shared_ptr<const Object>> Upsert(std::shared_ptr<const Object> obj) = 0;
  // As Upsert and Delete, for a caller that already holds the key that the store's key function
  // gives for the object (an informer carries it from its queue), so it is not computed again.
  virtual base::Result<std::shared_ptr<const Object>> UpsertByKey(std::string key, std::shared_ptr<const Object> obj) {
    (void)key;
    return Upsert(std::move(obj));
  }
  virtual base::Status DeleteByKey(const std::string& key, const Object& obj) {
    (void)key;
    return Delete(obj);
  }
};

// A thread-safe store keyed by `key`, with the given indices (made in store.cc).
std::unique_ptr<Indexer> NewIndexer(KeyFunc key, Indexers indexers = {});

// The informer of one kind.
class Informer {
 public:
  virtual ~Informer() = default;
  // A handler added while the informer runs first gets an add for every stored object.
  virtual void AddEventHandler(std::shared_ptr<ResourceEventHandler> handler) = 0;
  // Per-handler resync periods: the informer library's informers answer "not supported".
  virtual base::Status AddEventHandlerWithResyncPeriod(std::shared_ptr<ResourceEventHandler> handler,
                                                       std::chrono::milliseconds resync) = 0;
  // Refused once the store holds objects, or for a name it has already.
  virtual base::Status AddIndexers(const Indexers& indexers) = 0;
  virtual bool HasSynced() const = 0;
  // Runs until ctx ends (the stop signal), then returns once all its tasks have ended.
  virtual void Run(const base::Context& ctx) = 0;
};

// The values of one field of an object, for a field index.
using IndexerFunc = std::function<std::vector<std::string>(const Object&)>;

class Cache : public Reader {
 public:
  // The informer of the object's kind (created on first use).
  virtual base::Result<Informer*> GetInformer(const base::Context& ctx, const Object& obj) = 0;
  virtual base::Result<Informer*> GetInformerForKind(const base::Context& ctx, const GroupVersionKind& gvk) = 0;
  virtual base::Status IndexField(const base::Context& ctx, const Object& obj, const std::string& field,
                                  IndexerFunc extract) = 0;
  // Runs every informer until ctx ends.
  virtual base::Status Start(const base::Context& ctx) = 0;
  virtual bool WaitForCacheSync(const base::Context& ctx) = 0;
};

}  // namespace yub::op::kube
