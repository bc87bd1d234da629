/*
 * Keeps an object's owners as JSON text in one annotation. Reading decodes the whole list and
 * writing replaces the whole list, so upsertOwnerRef decodes, edits the vector and writes it back.
 * SetControllerReference checks the namespaces, asks the scheme for the owner's kind, refuses a
 * second controller and only then upserts, so a failure leaves the object unchanged. Identity is
 * judged in two ways: referSameObject goes by group, kind and name, IsControlledBy by UID alone.
 */
#include "operator/internal/controller/nebrix/util/owner.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/boundedjson/bounded_json.h"
#include "common/encoding/quote.h"

namespace yub::op::internal::controller::nebrix::util {

namespace encoding = ::yub::common::encoding;
using nlohmann::json;

// Takes what stands before a single slash: "apps/v1" gives "apps", "v1" has no slash and gives the
// empty group, "a/b/c" has two and fails.
base::Result<std::string> GroupOf(const std::string& apiVersion) {
  if (apiVersion.empty() || apiVersion == "/") return std::string();
  switch (std::count(apiVersion.begin(), apiVersion.end(), '/')) {
    case 0: return std::string();
    case 1: return apiVersion.substr(0, apiVersion.find('/'));
    default: return base::Fail(base::Errorf("unexpected GroupVersion string: {}", apiVersion));
  }
}

std::vector<kube::OwnerReference> getOwnerReferences(const kube::Object& object) {
  const auto& annotations = object.Meta().annotations;
  auto it = annotations.find(OwnerReferencesAnnotation);
  if (it == annotations.end()) return {};
  json value = ::yub::common::boundedjson::ParseOrDiscarded(it->second);
  // Text that does not parse and valid JSON of another type, such as null, both end here as no
  // references.
  if (!value.is_array()) return {};
  std::vector<kube::OwnerReference> refs;
  // Returns whether the field is acceptable, not whether it is there: a missing or null field
  // leaves out at its default, and only a value of another type fails.
  auto text = [](const json& o, const char* key, std::string& out) {
    auto f = o.find(key);
    if (f == o.end() || f->is_null()) return true;
    if (!f->is_string()) return false;
    out = f->get<std::string>();
    return true;
  };
  auto flag = [](const json& o, const char* key, std::optional<bool>& out) {
    auto f = o.find(key);
    if (f == o.end() || f->is_null()) return true;
    if (!f->is_boolean()) return false;
    out = f->get<bool>();
    return true;
  };
  for (const json& o : value) {
    if (o.is_null()) {
      // A null element becomes an empty reference and keeps its place in the list.
      refs.emplace_back();
      continue;
    }
    kube::OwnerReference ref;
    if (!o.is_object() || !text(o, "apiVersion", ref.api_version) || !text(o, "kind", ref.kind) ||
        !text(o, "name", ref.name) || !text(o, "uid", ref.uid) || !flag(o, "controller", ref.controller) ||
        !flag(o, "blockOwnerDeletion", ref.block_owner_deletion)) {
      return {};  // as a failed decoding: no references
    }
    refs.push_back(std::move(ref));
  }
  return refs;
}

void setOwnerReferences(kube::Object& object, const std::vector<kube::OwnerReference>& refs) {
  // Building the text by hand fixes the key order; a default nlohmann json object would sort the
  // keys by name and put blockOwnerDeletion before controller.
  std::string out = "[";
  for (const auto& r : refs) {
    if (out.size() > 1) out += ',';
    out += "{\"apiVersion\":" + encoding::JsonQuote(r.api_version) + ",\"kind\":" + encoding::JsonQuote(r.kind) +
           ",\"name\":" + encoding::JsonQuote(r.name) + ",\"uid\":" + encoding::JsonQuote(r.uid);
    // An unset flag writes no key, so unset and false stay distinct when the annotation is read
    // again.
    if (r.controller) out += std::string(",\"controller\":") + (*r.controller ? "true" : "false");
    if (r.block_owner_deletion) {
      out += std::string(",\"blockOwnerDeletion\":") + (*r.block_owner_deletion ? "true" : "false");
    }
    out += '}';
  }
  out += ']';
  object.Meta().annotations[OwnerReferencesAnnotation] = std::move(out);
}

bool referSameObject(const kube::OwnerReference& a, const kube::OwnerReference& b) {
  auto ga = GroupOf(a.api_version);
  auto gb = GroupOf(b.api_version);
  // An apiVersion that does not parse matches nothing, not even an identical reference.
  return ga && gb && *ga == *gb && a.kind == b.kind && a.name == b.name;
}

void upsertOwnerRef(const kube::OwnerReference& ref, kube::Object& object) {
  auto refs = getOwnerReferences(object);
  auto same = std::find_if(refs.begin(), refs.end(),
                           [&](const kube::OwnerReference& r) { return referSameObject(r, ref); });
  if (same != refs.end()) {
    *same = ref;
  } else {
    refs.push_back(ref);
  }
  // If the annotation could not be decoded, refs started out empty and this write replaces the old
  // text.
  setOwnerReferences(object, refs);
}

base::Status validateOwner(const kube::Object& owner, const kube::Object& object) {
  const std::string& ownerNs = owner.Namespace();
  if (ownerNs.empty()) return {};
  // Tested before the comparison below, which would also catch an empty namespace but report it as
  // a cross-namespace owner.
  if (object.Namespace().empty()) {
    return base::Fail(base::Errorf(
        "cluster-scoped resource must not have a namespace-scoped owner, owner's namespace {}", ownerNs));
  }
  if (object.Namespace() != ownerNs) {
    return base::Fail(base::Errorf(
        "cross-namespace owner references are disallowed, owner's namespace {}, obj's namespace {}",
        ownerNs, object.Namespace()));
  }
  return {};
}

std::optional<kube::OwnerReference> getControllerOfNoCopy(const kube::Object& object) {
  for (auto& r : getOwnerReferences(object)) {
    // An unset flag counts as false. The return copies the entry, so the result outlives the
    // decoded vector.
    if (r.controller.value_or(false)) return r;
  }
  return std::nullopt;
}

base::Status SetControllerReference(const kube::Object& owner, kube::Object& object,
                                    const kube::Scheme& scheme) {
  if (auto s = validateOwner(owner, object); !s) return s;
  auto gvk = scheme.KindFor(owner);
  if (!gvk) return base::Fail(gvk.error());
  kube::OwnerReference ref{.api_version = gvk->ApiVersion(),
                           .kind = gvk->kind,
                           .name = owner.Name(),
                           .uid = owner.Meta().uid,
                           .controller = true,
                           .block_owner_deletion = false};
  // An existing controller with the same group, kind and name passes even under another UID, so an
  // app that was created again can take over its old entry.
  if (auto existing = getControllerOfNoCopy(object); existing && !referSameObject(*existing, ref)) {
    return base::Fail(base::Errorf("Object {}/{} is already owned by another {} controller {}",
                                   object.Namespace(), object.Name(), existing->kind, existing->name));
  }
  upsertOwnerRef(ref, object);
  return {};
}

bool IsControlledBy(const kube::Object& object, const kube::Object& owner) {
  auto ref = getControllerOfNoCopy(object);
  return ref && ref->uid == owner.Meta().uid;
}

}  // namespace yub::op::internal::controller::nebrix::util
