/*
 * Turns JSON objects into sets of owned fields and merges objects by the same list rules. A set is
 * nested JSON: "f:" tokens name object fields, "k:" tokens name list items by key, "." stands for
 * the item itself, and an empty object is a leaf. FieldSetOf builds a set, Leaves flattens it into
 * paths, and SetContains, SetAdd and SetRemove work on a set by such a path. ValueAt and RemoveAt
 * follow the same paths through the object. ListKeys decides for both set building and merging
 * whether a list is keyed or atomic, so the two must keep sharing it.
 */
#include "testing/kube_fake/fields.h"

#include <set>

namespace yub::testsupport::kube {
namespace {

// Server-kept metadata: never owned by a manager.
const std::set<std::string>& ServerMetadata() {
  static const std::set<std::string> keys = {
      "name",           "namespace",         "uid",          "resourceVersion",
      "generation",     "creationTimestamp", "managedFields", "deletionTimestamp",
      "selfLink",       "deletionGracePeriodSeconds"};
  return keys;
}

// Key fields of the lists Kubernetes merges by key; empty for atomic lists.
std::vector<std::string> ListKeys(const std::string& field, const Json& items) {
  std::vector<std::string> keys;
  // For "ports" the first item decides: containerPort if it has one, otherwise port, which is also
  // the choice for an empty list.
  if (field == "containers" || field == "initContainers" || field == "ephemeralContainers" ||
      field == "env" || field == "volumes" || field == "imagePullSecrets")
    keys = {"name"};
  else if (field == "volumeMounts")
    keys = {"mountPath"};
  else if (field == "ports")
    keys = {items.size() && items[0].is_object() && items[0].contains("containerPort")
                ? "containerPort"
                : "port",
            "protocol"};
  if (keys.empty()) return keys;
  // One item without the first key makes the whole list atomic. A missing second key, protocol, is
  // accepted.
  for (const auto& item : items)
    if (!item.is_object() || !item.contains(keys[0])) return {};
  return keys;
}

// With keys {"name"}, the item {"name":"web","image":"x"} gives k:{"name":"web"}. Absent key
// fields are left out, so a port without protocol is keyed by its number alone.
std::string ItemKey(const Json& item, const std::vector<std::string>& keys) {
  Json k = Json::object();
  for (const auto& name : keys)
    if (item.contains(name)) k[name] = item[name];
  return "k:" + k.dump();
}

Json Fields(const Json& value);

Json ListFields(const std::string& field, const Json& items) {
  auto keys = ListKeys(field, items);
  // An atomic list becomes a single leaf, owned as a whole.
  if (keys.empty()) return Json::object();
  Json out = Json::object();
  for (const auto& item : items) {
    Json child = Fields(item);
    // The "." leaf records ownership of the item apart from its fields; RemoveAt relies on it to
    // drop the whole item.
    child["."] = Json::object();
    out[ItemKey(item, keys)] = std::move(child);
  }
  return out;
}

// {"replicas":3,"selector":{}} gives {"f:replicas":{},"f:selector":{}}: scalars, nulls and empty
// containers all end as leaves.
Json Fields(const Json& value) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  for (const auto& [k, v] : value.items()) {
    if (v.is_object() && !v.empty())
      out["f:" + k] = Fields(v);
    else if (v.is_array() && !v.empty())
      out["f:" + k] = ListFields(k, v);
    else
      out["f:" + k] = Json::object();
  }
  return out;
}

void Collect(const Json& node, FieldPath& prefix, std::vector<FieldPath>& out) {
  if (node.empty()) {
    // An empty root means an empty set, not a leaf with an empty path.
    if (!prefix.empty()) out.push_back(prefix);
    return;
  }
  for (const auto& [k, v] : node.items()) {
    prefix.push_back(k);
    Collect(v, prefix, out);
    prefix.pop_back();
  }
}

// The item of a keyed list whose key fields equal those of the token.
Json* FindItem(Json& list, const std::string& token) {
  if (!list.is_array()) return nullptr;
  // Parsing without exceptions yields a discarded value for bad text, which the object check then
  // turns into "not found".
  Json key = Json::parse(token.substr(2), nullptr, false);
  if (!key.is_object()) return nullptr;
  for (auto& item : list) {
    if (!item.is_object()) continue;
    bool match = true;
    // Only the fields in the token are compared, so a key without protocol matches the first item
    // with that port, whatever its protocol.
    for (const auto& [k, v] : key.items())
      if (!item.contains(k) || item[k] != v) match = false;
    if (match) return &item;
  }
  return nullptr;
}

void MergeImpl(Json& live, const Json& applied, bool patch_nulls) {
  if (!live.is_object() || !applied.is_object()) {
    live = applied;
    return;
  }
  for (const auto& [k, v] : applied.items()) {
    // Only a patch deletes on null; an apply stores the null like another value.
    if (patch_nulls && v.is_null()) {
      live.erase(k);
      continue;
    }
    if (k.starts_with("$")) continue;  // strategic-merge directives
    if (!live.contains(k)) {
      live[k] = v;
      continue;
    }
    Json& target = live[k];
    if (v.is_object() && target.is_object()) {
      MergeImpl(target, v, patch_nulls);
    } else if (v.is_array() && target.is_array() && !ListKeys(k, v).empty() &&
               !ListKeys(k, target).empty()) {
      // Matching items are merged in place, new ones appended, and live items that the applied
      // list does not mention stay. An empty applied list therefore changes nothing here.
      auto keys = ListKeys(k, v);
      for (const auto& item : v) {
        Json* existing = FindItem(target, ItemKey(item, keys));
        if (existing)
          MergeImpl(*existing, item, patch_nulls);
        else
          target.push_back(item);
      }
    } else {
      target = v;
    }
  }
}

}  // namespace

Json FieldSetOf(const Json& object, FieldScope scope) {
  Json out = Json::object();
  if (!object.is_object()) return out;
  for (const auto& [k, v] : object.items()) {
    if (k == "apiVersion" || k == "kind") continue;
    // Status scope takes only "status"; otherwise everything but "status" is taken.
    if ((scope == FieldScope::kStatus) != (k == "status")) continue;
    if (k == "metadata") {
      if (!v.is_object()) continue;
      Json meta = Json::object();
      for (const auto& [mk, mv] : v.items())
        if (!ServerMetadata().contains(mk)) meta[mk] = mv;
      // An empty "f:metadata" would read as a leaf owning all metadata, so it is omitted.
      if (!meta.empty()) out["f:metadata"] = Fields(meta);
      continue;
    }
    // Fields needs the key as well as the value, since the name decides how a list is treated.
    Json wrapper = Json::object();
    wrapper[k] = v;
    out.update(Fields(wrapper));
  }
  return out;
}

std::vector<FieldPath> Leaves(const Json& set) {
  std::vector<FieldPath> out;
  FieldPath prefix;
  if (set.is_object()) Collect(set, prefix, out);
  return out;
}

// True only when the path ends on a leaf; a path that stops at a parent gives false.
bool SetContains(const Json& set, const FieldPath& path) {
  const Json* node = &set;
  for (const auto& token : path) {
    if (!node->is_object() || !node->contains(token)) return false;
    node = &(*node)[token];
  }
  return node->is_object() && node->empty();
}

// Removing f:spec, f:replicas from {"f:spec":{"f:replicas":{}}} leaves {}, as emptied parents go
// too.
void SetRemove(Json& set, const FieldPath& path) {
  if (path.empty() || !set.is_object() || !set.contains(path[0])) return;
  if (path.size() == 1) {
    set.erase(path[0]);
    return;
  }
  Json& child = set[path[0]];
  if (child.empty()) return;  // a leaf covering the longer path: leave it
  SetRemove(child, FieldPath(path.begin() + 1, path.end()));
  if (child.empty()) set.erase(path[0]);  // keep an emptied parent from turning into a leaf
}

// Adding a path below an existing leaf turns that leaf into a parent; adding a path that already
// exists changes nothing.
void SetAdd(Json& set, const FieldPath& path) {
  Json* node = &set;
  for (const auto& token : path) {
    if (!node->contains(token)) (*node)[token] = Json::object();
    node = &(*node)[token];
  }
}

// The result points into object, so it holds only while object is unchanged. An empty path gives
// object itself.
const Json* ValueAt(const Json& object, const FieldPath& path) {
  const Json* node = &object;
  for (const auto& token : path) {
    if (token == ".") return node;
    if (token.starts_with("f:")) {
      std::string name = token.substr(2);
      if (!node->is_object() || !node->contains(name)) return nullptr;
      node = &(*node)[name];
    } else if (token.starts_with("k:")) {
      // The cast only fits FindItem's signature; it reads the list and changes nothing.
      node = FindItem(const_cast<Json&>(*node), token);
      if (!node) return nullptr;
    } else {
      return nullptr;
    }
  }
  return node;
}

void RemoveAt(Json& object, const FieldPath& path) {
  if (path.empty()) return;
  Json* parent = &object;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const std::string& token = path[i];
    if (path[i + 1] == "." && token.starts_with("k:")) {  // the item itself goes
      if (!parent->is_array()) return;
      Json* item = FindItem(*parent, token);
      if (!item) return;
      // erase needs an index while FindItem gives a pointer, so the item is located by address.
      // The loop must stop after erasing, because the pointer is then stale.
      for (size_t j = 0; j < parent->size(); ++j)
        if (&(*parent)[j] == item) {
          parent->erase(j);
          break;
        }
      return;
    }
    const Json* next = ValueAt(*parent, {token});
    if (!next) return;
    parent = const_cast<Json*>(next);
  }
  // Only the field goes; a parent left empty stays in the object.
  const std::string& last = path.back();
  if (last.starts_with("f:") && parent->is_object()) parent->erase(last.substr(2));
}

// f:spec, f:containers, k:{"name":"web"}, f:image reads .spec.containers[name="web"].image; a "."
// token adds no text.
std::string PathText(const FieldPath& path) {
  std::string out;
  for (const auto& token : path) {
    if (token.starts_with("f:")) {
      out += "." + token.substr(2);
    } else if (token.starts_with("k:")) {
      Json key = Json::parse(token.substr(2), nullptr, false);
      std::string inner;
      if (key.is_object())
        for (const auto& [k, v] : key.items())
          inner += (inner.empty() ? "" : ",") + k + "=" + v.dump();
      out += "[" + inner + "]";
    }
  }
  return out;
}

void MergeApplied(Json& live, const Json& applied) { MergeImpl(live, applied, false); }
void StrategicMerge(Json& live, const Json& patch) { MergeImpl(live, patch, true); }

}  // namespace yub::testsupport::kube
