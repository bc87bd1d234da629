/*
 * Finds an app's objects with one namespaced list call, narrowed by the entity label, and then
 * looks up the endpoint's TLS Secret among Secrets already listed. ListOperands does the listing
 * for each kind; ConfigMaps and Secrets wrap its typed result into base-class pointers so that
 * callers can handle both alike. GetYubEndpointTlsSecret makes no request of its own and searches
 * just the vector it is given.
 */
#include "operator/internal/common/operands.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "operator/internal/common/conditions.h"
#include "operator/internal/common/log.h"
#include "operator/internal/common/names.h"

namespace yub::op::internal::common {
namespace {

// A Kubernetes label value: at most 63 characters, alphanumerics with "-", "_" and "." inside.
bool IsLabelValue(std::string_view v) {
  if (v.size() > 63) return false;
  // The cast matters: isalnum is undefined for negative values, which bytes outside ASCII have
  // where char is signed.
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  // An empty value is valid, and it has to return before front() and back(), which need at least
  // one character.
  if (v.empty()) return true;
  if (!alnum(v.front()) || !alnum(v.back())) return false;
  for (char c : v) {
    if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// Moves each item to the heap behind its base type, keeping the order; a failed list passes its
// error through.
template <class T>
base::Result<std::vector<std::unique_ptr<kube::Object>>> AsObjects(base::Result<std::vector<T>> items) {
  if (!items) return base::Fail(items.error());
  std::vector<std::unique_ptr<kube::Object>> out;
  for (auto& item : *items) out.push_back(std::make_unique<T>(std::move(item)));
  return out;
}

}  // namespace

template <class T>
base::Result<std::vector<T>> ListOperands(kube::Reader& client, const base::Context& ctx,
                                          std::string_view entityUuid) {
  kube::ListOptions opts{.namespace_ = OperandNamespace};
  // A blank uuid sets no selector and so lists every object of the kind. An unusable uuid gives an
  // empty success without any request.
  if (!IsBlank(entityUuid)) {
    // No object can carry a label value that is not one; nor can it widen the selector.
    if (!IsLabelValue(entityUuid)) return std::vector<T>{};
    opts.label_selector = std::string(LabelEntityId) + "=" + std::string(entityUuid);
  }
  kube::TypedList<T> list;
  // The list's kind is the item's kind plus "List", as in ConfigMapList.
  list.SetGroupVersionKind({T::Kind().group, T::Kind().version, T::Kind().kind + "List"});
  if (auto s = client.List(ctx, list, opts); !s) return base::Fail(s.error());
  // The move is needed because items is a member, not a local variable, and would otherwise be
  // copied.
  return std::move(list.items);
}

// The template's body is in this source file, so each kind used elsewhere needs an instantiation
// here; without one, the program does not link.
template base::Result<std::vector<kube::ConfigMap>> ListOperands(kube::Reader&, const base::Context&, std::string_view);
template base::Result<std::vector<kube::Secret>> ListOperands(kube::Reader&, const base::Context&, std::string_view);
template base::Result<std::vector<kube::Deployment>> ListOperands(kube::Reader&, const base::Context&, std::string_view);
template base::Result<std::vector<kube::Ingress>> ListOperands(kube::Reader&, const base::Context&, std::string_view);

base::Result<std::vector<std::unique_ptr<kube::Object>>> ConfigMaps::List(
    kube::Reader& client, const base::Context& ctx, std::string_view entityUuid) const {
  return AsObjects(ListOperands<kube::ConfigMap>(client, ctx, entityUuid));
}

base::Result<std::vector<std::unique_ptr<kube::Object>>> Secrets::List(
    kube::Reader& client, const base::Context& ctx, std::string_view entityUuid) const {
  return AsObjects(ListOperands<kube::Secret>(client, ctx, entityUuid));
}

base::Result<kube::Secret> GetYubEndpointTlsSecret(const std::vector<kube::Secret>& secrets,
                                                   const kube::Ingress* ingress) {
  if (!ingress) return base::Fail(base::Error::New("YUB ingress is not ready and failed to get its TLS secret"));
  const nlohmann::json& spec = ingress->spec.get();
  // The spec is raw JSON. Its type and the key are tested first, since contains() is false for a
  // non-object and a const lookup of a missing key is undefined.
  const nlohmann::json* tls = spec.is_object() && spec.contains("tls") ? &spec["tls"] : nullptr;
  if (!tls || !tls->is_array() || tls->size() != 1) {
    return base::Fail(base::Error::New(" no TLS or more than one TLS in YUB ingress, which is not supported"));
  }
  // value() throws on anything but an object, hence the test. An entry without a secretName gives
  // "", which then goes through the same search.
  std::string name = (*tls)[0].is_object() ? (*tls)[0].value("secretName", "") : "";
  Log().Info("Getting YUB TLS secret", {{"name", name}});
  // Only names are compared, so the Secrets passed in must come from the Ingress's own namespace.
  // The match is returned as a copy.
  for (const auto& s : secrets) {
    if (s.Name() == name) return s;
  }
  return base::Fail(base::Errorf("no secret found with namne {}", name));
}

}  // namespace yub::op::internal::common
