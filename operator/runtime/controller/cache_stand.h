// Test support: a cache whose informers the test drives by hand (controller tests need no API
// server). Emit* calls the registered
// handlers on the caller's thread and keeps the store in step; a kind marked never-syncing
// reports HasSynced false forever. Only Get by key and List by namespace are served.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "operator/kube/cache.h"
#include "operator/kube/errors.h"

namespace yub::op::runtime::testing {

// One mutex covers the store changes, the handler list and the calls to the handlers. It is not
// recursive, so a handler must not add handlers to, or emit on, the same informer from within its
// call.
class FakeInformer : public kube::Informer {
 public:
  // A late handler first gets an OnAdd for each stored object. Replay and registration share one
  // lock, so no emitted event is missed or seen twice.
  void AddEventHandler(std::shared_ptr<kube::ResourceEventHandler> handler) override {
    std::lock_guard g(mu_);
    for (auto& obj : store_->List()) handler->OnAdd(obj);
    handlers_.push_back(std::move(handler));
  }
  base::Status AddEventHandlerWithResyncPeriod(std::shared_ptr<kube::ResourceEventHandler>,
                                               std::chrono::milliseconds) override {
    return base::Fail(base::Error::New("not supported"));
  }
  base::Status AddIndexers(const kube::Indexers&) override { return {}; }
  bool HasSynced() const override { return synced; }
  void Run(const base::Context& ctx) override { ctx.Wait(); }
  kube::Indexer& Store() { return *store_; }

  // The store changes before the handlers run, so a reconcile set off by the event finds the
  // object in the cache.
  void EmitAdd(std::shared_ptr<const kube::Object> obj) {
    std::lock_guard g(mu_);
    (void)store_->Add(obj);
    for (auto& h : handlers_) h->OnAdd(obj);
  }
  void EmitUpdate(std::shared_ptr<const kube::Object> obj) {
    std::lock_guard g(mu_);
    // Read before Update replaces it. An object the store did not hold is passed to the handlers
    // as both old and new.
    auto old = *store_->GetByKey(*kube::MetaNamespaceKeyFunc(*obj));
    (void)store_->Update(obj);
    for (auto& h : handlers_) h->OnUpdate(old ? old : obj, obj);
  }
  void EmitDelete(std::shared_ptr<const kube::Object> obj) {
    // Removed first, so a Get prompted by the event answers NotFound.
    std::lock_guard g(mu_);
    (void)store_->Delete(*obj);
    for (auto& h : handlers_) h->OnDelete(obj);
  }
  std::size_t Handlers() const {
    std::lock_guard g(mu_);
    return handlers_.size();
  }

  bool synced = true;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<kube::Indexer> store_ = kube::NewIndexer(kube::MetaNamespaceKeyFunc);
  std::vector<std::shared_ptr<kube::ResourceEventHandler>> handlers_;
};

class FakeCache : public kube::Cache {
 public:
  base::Status Get(const base::Context&, const kube::ObjectKey& key, kube::Object& obj) override {
    auto& inf = Informer(obj.GetObjectKind());
    // Must match the store's key function: namespace "ns" and name "a" give "ns/a", no namespace
    // gives "a". The kind comes from obj, so the caller has to set it before the read.
    std::string k = key.namespace_.empty() ? key.name : key.namespace_ + "/" + key.name;
    auto got = *inf.Store().GetByKey(k);
    if (!got) return base::Fail(kube::NewNotFound({obj.GetObjectKind().group, obj.GetObjectKind().kind}, key.name));
    // Filled through JSON, so the caller gets its own copy and cannot change the stored object.
    return obj.FromJson(got->ToJson());
  }
  base::Status List(const base::Context&, kube::ObjectList& list, const kube::ListOptions& opts) override {
    auto gvk = list.GetObjectKind();
    // Takes the "List" ending off to find the item kind: "PodList" has 7 letters, 7 - 4 = 3,
    // leaving "Pod".
    gvk.kind = gvk.kind.substr(0, gvk.kind.size() - 4);
    list.Clear();
    for (auto& obj : Informer(gvk).Store().List()) {
      if (!opts.namespace_.empty() && obj->Namespace() != opts.namespace_) continue;
      if (auto s = list.Append(obj->ToJson(), gvk); !s) return s;
    }
    return {};
  }
  base::Result<kube::Informer*> GetInformer(const base::Context& ctx, const kube::Object& obj) override {
    return GetInformerForKind(ctx, obj.GetObjectKind());
  }
  base::Result<kube::Informer*> GetInformerForKind(const base::Context&, const kube::GroupVersionKind& gvk) override {
    {
      std::lock_guard g(mu_);
      // The lock ends with this block because Informer takes the same mutex; holding it any longer
      // would deadlock.
      if (refused_.count(gvk)) return base::Fail(base::Errorf("refused kind {}", gvk.String()));
    }
    return &Informer(gvk);
  }
  base::Status IndexField(const base::Context&, const kube::Object&, const std::string&, kube::IndexerFunc) override {
    return {};
  }
  base::Status Start(const base::Context& ctx) override {
    ctx.Wait();
    return {};
  }
  // Answers at once instead of waiting. Only kinds already asked for count, so an unused cache
  // reports true.
  bool WaitForCacheSync(const base::Context&) override {
    std::lock_guard g(mu_);
    for (auto& [k, v] : informers_) {
      if (!v->HasSynced()) return false;
    }
    return true;
  }

  // Creates the informer on first use, which lets a test emit before or after the controller asks
  // for the kind. The map holds pointers, so a returned reference stays valid as more kinds are
  // added.
  FakeInformer& Informer(const kube::GroupVersionKind& gvk) {
    std::lock_guard g(mu_);
    auto& p = informers_[gvk];
    if (!p) p = std::make_unique<FakeInformer>();
    return *p;
  }
  void Refuse(const kube::GroupVersionKind& gvk) {
    std::lock_guard g(mu_);
    refused_.insert(gvk);
  }

 private:
  std::mutex mu_;
  std::map<kube::GroupVersionKind, std::unique_ptr<FakeInformer>> informers_;
  std::set<kube::GroupVersionKind> refused_;
};

}  // namespace yub::op::runtime::testing
