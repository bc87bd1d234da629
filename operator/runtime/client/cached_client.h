// The manager's client: reads (typed and unstructured) come from the cache, except for the
// uncached kinds, which are read, like every write, through the direct client. So a reconcile
// that only reads sends nothing to the API server once the cache has synced.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include "operator/kube/cache.h"
#include "operator/kube/client.h"

namespace yub::op::runtime::client {

class CachedClient : public kube::Client {
 public:
  // The cache must outlive the client.
  CachedClient(kube::Cache& cache, std::unique_ptr<kube::Client> direct,
               const std::vector<kube::GroupVersionKind>& uncached);

  base::Status Get(const base::Context& ctx, const kube::ObjectKey& key, kube::Object& obj) override;
  base::Status List(const base::Context& ctx, kube::ObjectList& list, const kube::ListOptions& opts = {}) override;
  base::Status Create(const base::Context& ctx, kube::Object& obj, const kube::CreateOptions& opts = {}) override {
    return direct_->Create(ctx, obj, opts);
  }
  base::Status Update(const base::Context& ctx, kube::Object& obj, const kube::UpdateOptions& opts = {}) override {
    return direct_->Update(ctx, obj, opts);
  }
  base::Status Patch(const base::Context& ctx, kube::Object& obj, const kube::Patch& patch,
                     const kube::PatchOptions& opts = {}) override {
    return direct_->Patch(ctx, obj, patch, opts);
  }
  base::Status Delete(const base::Context& ctx, kube::Object& obj, const kube::DeleteOptions& opts = {}) override {
    return direct_->Delete(ctx, obj, opts);
  }
  base::Status DeleteAllOf(const base::Context& ctx, kube::Object& obj,
                           const kube::DeleteAllOfOptions& opts = {}) override {
    return direct_->DeleteAllOf(ctx, obj, opts);
  }
  kube::StatusWriter& Status() override { return direct_->Status(); }
  const kube::Scheme& GetScheme() const override { return direct_->GetScheme(); }
  kube::RESTMapper& GetRESTMapper() override { return direct_->GetRESTMapper(); }

 private:
  bool Uncached(const kube::GroupVersionKind& gvk) const;

  kube::Cache& cache_;
  std::unique_ptr<kube::Client> direct_;
  std::set<kube::GroupKind> uncached_;
};

}  // namespace yub::op::runtime::client
