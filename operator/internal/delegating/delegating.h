// A cache and a client that route every call by the API group of the object's kind: the groups
// in the intercept set go to the intercept side, everything else to the default side. The
// operator intercepts its own group when it runs against Pellory (apps come from defined
// entities) and nothing otherwise. A kind the scheme cannot tell (no object, or not exactly one
// kind) has an empty group, intercepted only when the empty group is in the set.
//
// Both are read-only after construction and may be called from any task; the sides do their
// own locking. The sides must outlive them.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "operator/kube/cache.h"
#include "operator/kube/client.h"

namespace yub::op::internal::delegating {

// Start and WaitForCacheSync run both caches' calls as two tasks, the first failure ending the
// other.
std::unique_ptr<kube::Cache> NewCache(std::shared_ptr<const kube::Scheme> scheme, std::unique_ptr<kube::Cache> default_cache,
                                      std::unique_ptr<kube::Cache> intercept_cache,
                                      const std::vector<std::string>& intercept_groups);

// Scheme and RESTMapper answer the ones given.
std::unique_ptr<kube::Client> NewClient(std::shared_ptr<const kube::Scheme> scheme, std::shared_ptr<kube::RESTMapper> mapper,
                                        std::unique_ptr<kube::Client> default_client,
                                        std::unique_ptr<kube::Client> intercept_client,
                                        const std::vector<std::string>& intercept_groups);

}  // namespace yub::op::internal::delegating
