#include "operator/runtime/client/cluster_cache.h"

#include <nlohmann/json.hpp>

#include "operator/informer/pkg/cache/informer_cache.h"
#include "operator/informer/pkg/cache/reader.h"

namespace yub::op::runtime::client {

namespace {

// A generic list whose items come out typed where the scheme knows their kind.
class SchemeList : public informer::cache::List {
 public:
  explicit SchemeList(std::shared_ptr<const kube::Scheme> scheme) : scheme_(std::move(scheme)) {}
  base::Status Append(const nlohmann::json& item, const kube::GroupVersionKind& item_kind) override {
    std::shared_ptr<kube::Object> obj = scheme_->New(item_kind);
    if (auto s = obj->FromJson(item); !s) return s;
    if (obj->GetObjectKind().Empty()) obj->SetGroupVersionKind(item_kind);
    items.push_back(std::move(obj));
    return {};
  }

 private:
  std::shared_ptr<const kube::Scheme> scheme_;
};

}  // namespace

std::unique_ptr<informer::cache::List> ClusterListerWatcher::NewList() const {
  auto list = std::make_unique<SchemeList>(scheme_);
  list->SetGroupVersionKind({gvk_.group, gvk_.version, gvk_.kind + "List"});
  return list;
}

base::Result<std::unique_ptr<kube::ObjectList>> ClusterListerWatcher::List(const informer::cache::ListOptions& opts) {
  auto list = NewList();
  if (auto s = client_->List(opts.stop_ch, *list, {.namespace_ = ns_}); !s) return base::Fail(s.error());
  return std::unique_ptr<kube::ObjectList>(std::move(list));
}

base::Result<std::unique_ptr<kube::WatchInterface>> ClusterListerWatcher::Watch(const informer::cache::ListOptions& opts) {
  // Usually no resource version: the informer starts its watch before its list, so nothing
  // falls between them (the server first replays what exists, which the informer takes as
  // updates). After a failed watch the informer relists first and watches from the list's version.
  auto list = NewList();
  return client_->Watch(opts.stop_ch, *list, {.namespace_ = ns_, .resource_version = opts.resource_version});
}

base::Result<std::unique_ptr<kube::Cache>> NewClusterCache(const kube::RestConfig& config,
                                                           const ClusterCacheOptions& opts) {
  auto client = kube::NewClient(config, {opts.scheme, opts.mapper, opts.log.WithName("client")});
  if (!client) return base::Fail(client.error());
  std::shared_ptr<kube::WithWatch> shared = std::move(*client);
  auto scheme = opts.scheme;
  auto mapper = opts.mapper;
  const std::string ns = opts.namespace_;
  auto factory = std::make_shared<informer::cache::ClientFactoryFunc>(
      [shared, scheme, mapper, ns](const kube::GroupVersionKind& gvk)
          -> base::Result<std::shared_ptr<informer::cache::ListerWatcher>> {
        // The kind must be served: an unknown kind (or an unreachable server) fails here, at
        // once, instead of in an informer retrying for ever.
        auto mapping = mapper->RESTMappingFor(gvk.GetGroupKind(), {gvk.version});
        if (!mapping) return base::Fail(mapping.error());
        return std::make_shared<ClusterListerWatcher>(shared, scheme, gvk, mapping->namespaced ? ns : "");
      });
  std::vector<informer::cache::Option> informer_opts{
      informer::cache::WithKeyFunc(kube::MetaNamespaceKeyFunc),
      informer::cache::WithIndexers({{informer::cache::kNamespaceIndex, kube::MetaNamespaceIndexFunc}})};
  if (opts.resync) informer_opts.push_back(informer::cache::WithResyncPeriod(*opts.resync));
  std::vector<informer::cache::CacheOption> cache_opts{informer::cache::WithCacheLogger(opts.log.WithName("informer")),
                                                       informer::cache::WithInformerOptions(std::move(informer_opts))};
  if (opts.sync_timeout) cache_opts.push_back(informer::cache::WithCacheSyncTimeout(*opts.sync_timeout));
  return std::unique_ptr<kube::Cache>(informer::cache::NewInformerCache(factory, cache_opts));
}

}  // namespace yub::op::runtime::client
