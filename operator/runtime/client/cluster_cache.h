// The manager's default cache: an informer cache whose informers list and watch one kind each
// on the API server, in every namespace or in one. Objects are keyed namespace/name, indexed by
// namespace, decoded typed where the scheme knows the kind (unstructured otherwise), and handed
// to the handlers again every resync period.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "operator/base/log.h"
#include "operator/informer/pkg/cache/lister_watcher.h"
#include "operator/kube/cache.h"
#include "operator/kube/client.h"
#include "operator/kube/config.h"

namespace yub::op::runtime::client {

struct ClusterCacheOptions {
  std::shared_ptr<const kube::Scheme> scheme;
  std::shared_ptr<kube::RESTMapper> mapper;
  std::optional<std::chrono::milliseconds> resync;
  std::string namespace_;  // empty: all namespaces
  base::Logger log;
  std::optional<std::chrono::milliseconds> sync_timeout;  // of reads waiting for a first sync
};

// The list-and-watch source of one kind on the API server.
class ClusterListerWatcher : public informer::cache::ListerWatcher {
 public:
  ClusterListerWatcher(std::shared_ptr<kube::WithWatch> client, std::shared_ptr<const kube::Scheme> scheme,
                       kube::GroupVersionKind gvk, std::string namespace_)
      : client_(std::move(client)), scheme_(std::move(scheme)), gvk_(std::move(gvk)), ns_(std::move(namespace_)) {}
  base::Result<std::unique_ptr<kube::ObjectList>> List(const informer::cache::ListOptions& opts) override;
  base::Result<std::unique_ptr<kube::WatchInterface>> Watch(const informer::cache::ListOptions& opts) override;

 private:
  std::unique_ptr<informer::cache::List> NewList() const;

  std::shared_ptr<kube::WithWatch> client_;
  std::shared_ptr<const kube::Scheme> scheme_;
  kube::GroupVersionKind gvk_;
  std::string ns_;
};

base::Result<std::unique_ptr<kube::Cache>> NewClusterCache(const kube::RestConfig& config,
                                                           const ClusterCacheOptions& opts);

}  // namespace yub::op::runtime::client
