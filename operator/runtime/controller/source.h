// Sources of events for a controller. A Kind source takes the events of one kind from a cache's
// informer: Start asks the cache for the informer on a task of its own (the cache may make it
// and wait for its first list) and registers the handler there; WaitForSync waits, as long as
// its context allows, until that informer has synced.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "operator/base/context.h"
#include "operator/kube/cache.h"
#include "operator/runtime/controller/handler.h"

namespace yub::op::runtime::controller {

class Source {
 public:
  virtual ~Source() = default;
  // Begins delivering events through the predicates to the handler, which adds to the queue.
  // Called once.
  virtual base::Status Start(const base::Context& ctx, std::shared_ptr<EventHandler> handler,
                             std::shared_ptr<Queue> queue, Predicates predicates) = 0;
  virtual std::string String() const = 0;
};

class SyncingSource : public Source {
 public:
  // Success once the source's cache has synced; an error when ctx ends first or the source
  // could not start.
  virtual base::Status WaitForSync(const base::Context& ctx) = 0;
};

class Kind : public SyncingSource {
 public:
  // The cache must outlive the source.
  Kind(kube::Cache& cache, kube::GroupVersionKind gvk) : cache_(cache), gvk_(std::move(gvk)) {}
  ~Kind() override;

  base::Status Start(const base::Context& ctx, std::shared_ptr<EventHandler> handler,
                     std::shared_ptr<Queue> queue, Predicates predicates) override;
  base::Status WaitForSync(const base::Context& ctx) override;
  // "kind source: <group/version, Kind=kind>".
  std::string String() const override;

 private:
  kube::Cache& cache_;
  kube::GroupVersionKind gvk_;
  std::thread starter_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;        // Start was called
  bool informer_ready_ = false; // the informer is known and has the handler
  base::Error start_error_;
  kube::Informer* informer_ = nullptr;
};

}  // namespace yub::op::runtime::controller
