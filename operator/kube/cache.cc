/*
 * Gives stores their object keys and namespace index values; an object without a namespace is
 * indexed under the empty string.
 */
#include "operator/kube/cache.h"

namespace yub::op::kube {

base::Result<std::string> MetaNamespaceKeyFunc(const Object& obj) {
  if (obj.Namespace().empty()) return obj.Name();
  return obj.Namespace() + "/" + obj.Name();
}

base::Result<std::vector<std::string>> MetaNamespaceIndexFunc(const Object& obj) {
  return std::vector<std::string>{obj.Namespace()};
}

}  // namespace yub::op::kube
