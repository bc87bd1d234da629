/*
 * Keeps three maps in step: kind to maker, object type to kind, and list type to item kind.
 * AddType fills them together, and the lookups fall back to what an object or list says about
 * itself when its C++ type is not registered. That way unregistered kinds still work, as
 * Unstructured objects.
 */
#include "operator/kube/scheme.h"

#include "operator/kube/types.h"

namespace yub::op::kube {

Status Scheme::AddType(const GroupVersionKind& gvk, std::type_index type,
                       std::function<std::unique_ptr<Object>()> make, std::type_index list_type) {
  if (gvk.kind.empty() || gvk.version.empty())
    return base::Fail(base::Errorf("cannot register a type without version and kind: {}", gvk.String()));
  // Checked before anything is written, so a refused type leaves the maps unchanged. Registering
  // the same type and kind again is accepted.
  if (auto it = kinds_.find(type); it != kinds_.end() && it->second != gvk)
    return base::Fail(base::Errorf("type already registered as {}", it->second.String()));
  makers_[gvk] = std::move(make);
  kinds_.insert_or_assign(type, gvk);
  list_kinds_.insert_or_assign(list_type, gvk);
  return {};
}

std::unique_ptr<Object> Scheme::New(const GroupVersionKind& gvk) const {
  auto it = makers_.find(gvk);
  if (it != makers_.end()) return it->second();
  return std::make_unique<Unstructured>(gvk);
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const { return makers_.contains(gvk); }

Result<GroupVersionKind> Scheme::KindFor(const Object& obj) const {
  // typeid on the reference gives the object's dynamic type, which is what was registered.
  if (auto it = kinds_.find(std::type_index(typeid(obj))); it != kinds_.end()) return it->second;
  if (!obj.GetObjectKind().kind.empty() && !obj.GetObjectKind().version.empty())
    return obj.GetObjectKind();
  return base::Fail(base::Error::New("Object 'Kind' is missing in '" + Subject(obj) + "'"));
}

Result<GroupVersionKind> Scheme::ItemKindFor(const ObjectList& list) const {
  if (auto it = list_kinds_.find(std::type_index(typeid(list))); it != list_kinds_.end())
    return it->second;
  GroupVersionKind gvk = list.GetObjectKind();
  // "ConfigMapList" gives "ConfigMap"; a bare "List" is refused, as nothing would be left.
  if (gvk.kind.size() > 4 && gvk.kind.ends_with("List")) {
    gvk.kind.resize(gvk.kind.size() - 4);
    return gvk;
  }
  return base::Fail(base::Errorf("non-list type (kind \"{}\") passed as output", gvk.String()));
}

Status AddBuiltinTypes(Scheme& scheme) {
  // The braces run every Add before the loop starts; the loop then returns the first failure.
  for (auto s : {scheme.Add<ConfigMap>(), scheme.Add<Secret>(), scheme.Add<Lease>(),
                 scheme.Add<Service>(), scheme.Add<Deployment>(), scheme.Add<Ingress>(),
                 scheme.Add<ServiceAccount>()})
    if (!s) return s;
  return {};
}

}  // namespace yub::op::kube
