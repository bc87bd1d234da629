/*
 * Sends each read to the cache or to the direct client, depending on the kind the direct client's
 * scheme finds for the target. Get and List follow the same path: uncached kinds leave first, then
 * a target without a kind is given one, and an unstructured target of a known kind is filled from
 * typed objects by way of JSON. The uncached set is built in the constructor and only read
 * afterwards.
 */
#include "operator/runtime/client/cached_client.h"

#include <nlohmann/json.hpp>

#include "operator/informer/pkg/cache/lister_watcher.h"

namespace yub::op::runtime::client {

CachedClient::CachedClient(kube::Cache& cache, std::unique_ptr<kube::Client> direct,
                           const std::vector<kube::GroupVersionKind>& uncached)
    : cache_(cache), direct_(std::move(direct)) {
  // Kept by group and kind, so naming one version excludes every version of that kind.
  for (const auto& gvk : uncached) uncached_.insert(gvk.GetGroupKind());
}

bool CachedClient::Uncached(const kube::GroupVersionKind& gvk) const {
  return uncached_.count(gvk.GetGroupKind()) > 0;
}

// The cache holds typed objects of the kinds the scheme knows: an unstructured read of such a
// kind is served from a typed copy.
base::Status CachedClient::Get(const base::Context& ctx, const kube::ObjectKey& key, kube::Object& obj) {
  const kube::Scheme& scheme = direct_->GetScheme();
  auto gvk = scheme.KindFor(obj);
  if (gvk && Uncached(*gvk)) return direct_->Get(ctx, key, obj);
  // The cache goes by the kind an object reports.
  if (gvk && obj.GetObjectKind().Empty()) obj.SetGroupVersionKind(*gvk);
  if (gvk && dynamic_cast<kube::Unstructured*>(&obj) && scheme.Recognizes(*gvk)) {
    auto typed = scheme.New(*gvk);
    if (auto s = cache_.Get(ctx, key, *typed); !s) return s;
    return obj.FromJson(typed->ToJson());
  }
  return cache_.Get(ctx, key, obj);
}

base::Status CachedClient::List(const base::Context& ctx, kube::ObjectList& list, const kube::ListOptions& opts) {
  const kube::Scheme& scheme = direct_->GetScheme();
  auto gvk = scheme.ItemKindFor(list);
  if (gvk && Uncached(*gvk)) return direct_->List(ctx, list, opts);
  if (gvk && list.GetObjectKind().Empty()) list.SetGroupVersionKind({gvk->group, gvk->version, gvk->kind + "List"});
  if (gvk && dynamic_cast<kube::UnstructuredList*>(&list) && scheme.Recognizes(*gvk)) {
    informer::cache::List typed;
    typed.SetGroupVersionKind(list.GetObjectKind());
    if (auto s = cache_.List(ctx, typed, opts); !s) return s;
    // Cleared only after the cache has answered, so a failed read leaves the caller's items in
    // place. An Append that fails later leaves the list partly filled.
    list.Clear();
    for (const auto& item : typed.items) {
      if (auto s = list.Append(item->ToJson(), *gvk); !s) return s;
    }
    return {};
  }
  return cache_.List(ctx, list, opts);
}

}  // namespace yub::op::runtime::client
