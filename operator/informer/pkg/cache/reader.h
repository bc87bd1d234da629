// The read side of an informer's store: CacheReader answers gets and lists of one kind from the
// store, always with copies, so callers may change what they get. Also the store's default key
// function and the marker error with which a cycle's resync timer ends.
//
// A reader takes no lock of its own: the store is safe for concurrent readers and its writer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operator/base/errors.h"
#include "operator/kube/cache.h"
#include "operator/kube/client.h"
#include "operator/kube/selector.h"

namespace yub::op::informer::cache {

// The index of the objects' namespaces, and the prefix of field indexes.
inline constexpr const char* kNamespaceIndex = "namespace";
inline constexpr const char* kFieldIndexPrefix = "field:";
inline constexpr const char* kAllNamespaces = "__all_namespaces";

// "resync": how a cycle's resync timer task ends; not a failure.
const base::Error& ResyncFired();

class CacheReader : public kube::Reader {
 public:
  CacheReader(kube::Indexer& indexer, kube::GroupVersionKind gvk)
      : indexer_(indexer), gvk_(std::move(gvk)) {}

  // A copy of the stored object; not found names the reader's kind and group.
  base::Status Get(const base::Context& ctx, const kube::ObjectKey& key, kube::Object& obj) override;
  // Copies of every match of the namespace, field and label selectors; limit and continue
  // token are ignored.
  base::Status List(const base::Context& ctx, kube::ObjectList& list, const kube::ListOptions& opts = {}) override;

 private:
  kube::Indexer& indexer_;
  kube::GroupVersionKind gvk_;
};

// The field and value of a selector that is exactly one equality.
std::optional<std::pair<std::string, std::string>> RequiresExactMatch(const kube::Selector& fields);

// The objects whose labels the selector matches (all without one), in order.
std::vector<std::shared_ptr<const kube::Object>> FilterWithLabels(
    const std::vector<std::shared_ptr<const kube::Object>>& objects, const kube::Selector* labels);

// The namespace, "/" and the name, with the "/" also for an object without namespace.
base::Result<std::string> ObjectMetaKeyFunc(const kube::Object& obj);

}  // namespace yub::op::informer::cache
