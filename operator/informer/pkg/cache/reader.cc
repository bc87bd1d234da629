/*
 * Serves gets and lists out of an indexer that the reader only references, so the indexer must
 * outlive it. A get turns the object key into a store key and copies the object found into the
 * caller's. A list takes one candidate set, from a field index, the namespace index or the whole
 * store, narrows it by labels and appends deep copies to the caller's list.
 */
#include "operator/informer/pkg/cache/reader.h"

#include <typeinfo>

#include "operator/informer/pkg/cache/lister_watcher.h"
#include "operator/kube/errors.h"
#include "operator/kube/types.h"

namespace yub::op::informer::cache {

const base::Error& ResyncFired() {
  static const base::Error e = base::Error::New("resync");
  return e;
}

base::Status CacheReader::Get(const base::Context&, const kube::ObjectKey& key, kube::Object& obj) {
  // {"a", "w1"} becomes "a/w1" and {"", "w4"} becomes "w4". The store's own key function must
  // build the same strings; one that writes "/w4" makes that object unreachable here.
  std::string store_key = key.namespace_.empty() ? key.name : key.namespace_ + "/" + key.name;
  auto found = indexer_.GetByKey(store_key);
  if (!found) return base::Fail(found.error());
  // A lookup that succeeds with a null pointer means the key is absent, which is a different
  // outcome from the failed lookup above.
  if (!*found) return base::Fail(kube::NewNotFound({gvk_.group, gvk_.kind}, key.name));
  const kube::Object& stored = **found;
  if (!obj.AssignFrom(stored)) {
    return base::Fail(base::Errorf("cache had type {}, but {} was asked for", kube::TypeName(typeid(stored).name()),
                                   kube::TypeName(typeid(obj).name())));
  }
  return {};
}

base::Status CacheReader::List(const base::Context&, kube::ObjectList& list, const kube::ListOptions& opts) {
  base::Result<std::vector<std::shared_ptr<const kube::Object>>> candidates;
  std::optional<kube::Selector> fields;
  if (!opts.field_selector.empty()) {
    auto parsed = kube::Selector::ParseFields(opts.field_selector);
    if (!parsed) return base::Fail(parsed.error());
    // A selector that parses as empty leaves fields unset, so the list falls through to the
    // namespace or full listing instead of being refused as non-exact.
    if (!parsed->Empty()) fields = std::move(*parsed);
  }
  if (fields) {
    auto exact = RequiresExactMatch(*fields);
    if (!exact) return base::Fail(base::Error::New("non-exact field matches are not supported by the cache"));
    // Field index values carry their scope: value x asked for in namespace b is looked up as
    // "b/x", without a namespace as "__all_namespaces/x". One lookup therefore covers both
    // conditions.
    std::string scope = opts.namespace_.empty() ? kAllNamespaces : opts.namespace_;
    candidates = indexer_.ByIndex(kFieldIndexPrefix + exact->first, scope + "/" + exact->second);
  } else if (!opts.namespace_.empty()) {
    candidates = indexer_.ByIndex(kNamespaceIndex, opts.namespace_);
  } else {
    candidates = indexer_.List();
  }
  if (!candidates) return base::Fail(candidates.error());
  std::optional<kube::Selector> labels;
  if (!opts.label_selector.empty()) {
    auto parsed = kube::Selector::ParseLabels(opts.label_selector);
    if (!parsed) return base::Fail(parsed.error());
    labels = std::move(*parsed);
  }
  auto matches = FilterWithLabels(*candidates, labels ? &*labels : nullptr);
  // Cleared only after the selectors and the lookup have succeeded, so those failures leave the
  // caller's list as it was. A failing append below leaves it partly filled.
  list.Clear();
  for (const auto& obj : matches) {
    if (auto s = list.AppendObject(obj->DeepCopyObject()); !s) return s;
  }
  return {};
}

std::optional<std::pair<std::string, std::string>> RequiresExactMatch(const kube::Selector& fields) {
  const auto& reqs = fields.Requirements();
  if (reqs.size() != 1) return std::nullopt;
  const auto& r = reqs[0];
  if (r.op != "=" && r.op != "==") return std::nullopt;
  // An equality without a value is treated as one with the empty string.
  return std::pair{r.key, r.values.empty() ? std::string() : r.values[0]};
}

std::vector<std::shared_ptr<const kube::Object>> FilterWithLabels(
    const std::vector<std::shared_ptr<const kube::Object>>& objects, const kube::Selector* labels) {
  std::vector<std::shared_ptr<const kube::Object>> out;
  out.reserve(objects.size());
  for (const auto& o : objects) {
    if (!labels || labels->Matches(o->Meta().labels)) out.push_back(o);
  }
  return out;
}

base::Result<std::string> ObjectMetaKeyFunc(const kube::Object& obj) { return obj.Namespace() + "/" + obj.Name(); }

base::Status List::Append(const nlohmann::json& item, const kube::GroupVersionKind& item_kind) {
  auto obj = std::make_shared<kube::Unstructured>();
  if (auto s = obj->FromJson(item); !s) return s;
  // The list's item kind is only a fallback for items whose JSON names none.
  if (obj->GetObjectKind().Empty()) obj->SetGroupVersionKind(item_kind);
  items.push_back(std::move(obj));
  return {};
}

base::Status List::AppendObject(std::unique_ptr<kube::Object> item) {
  items.push_back(std::shared_ptr<kube::Object>(std::move(item)));
  return {};
}

std::unique_ptr<List> NewList(kube::GroupVersionKind gvk, std::optional<std::vector<std::shared_ptr<kube::Object>>> items) {
  auto l = std::make_unique<List>();
  // "Widget" becomes "WidgetList", "WidgetList" stays, and "Li" becomes "LiList".
  if (gvk.kind.size() < 4 || !gvk.kind.ends_with("List")) gvk.kind += "List";
  l->SetGroupVersionKind(std::move(gvk));
  if (items) {
    l->items = std::move(*items);
    // Counted after the move, from the list's own items. The count stays unset when no items were
    // passed, but is 0 for an empty vector.
    l->Meta().remaining_item_count = static_cast<std::int64_t>(l->items.size());
  }
  return l;
}

}  // namespace yub::op::informer::cache
