// The type scheme: which typed object (and list) serves a group/version/kind, so that decoded
// objects and watch events come out typed where a type is registered and unstructured
// otherwise. Filled once at start-up, read-only afterwards (then safe from any thread).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <typeindex>

#include "operator/kube/object.h"

namespace yub::op::kube {

class Scheme {
 public:
  // Registers T (with T::Kind()) and TypedList<T> (its kind plus "List").
  template <class T>
  Status Add() {
    return AddType(T::Kind(), std::type_index(typeid(T)), [] { return std::make_unique<T>(); },
                   std::type_index(typeid(TypedList<T>)));
  }
  Status AddType(const GroupVersionKind& gvk, std::type_index type,
                 std::function<std::unique_ptr<Object>()> make, std::type_index list_type);

  // A new object of the kind: the registered type, else an Unstructured of that kind.
  std::unique_ptr<Object> New(const GroupVersionKind& gvk) const;
  bool Recognizes(const GroupVersionKind& gvk) const;
  // The kind of an object: the registered one for a typed object, else the object's own type
  // information. Errors when neither gives a kind.
  Result<GroupVersionKind> KindFor(const Object& obj) const;
  // The item kind of a list: by the list's registered type, else its kind without "List".
  Result<GroupVersionKind> ItemKindFor(const ObjectList& list) const;

 private:
  std::map<GroupVersionKind, std::function<std::unique_ptr<Object>()>> makers_;
  std::map<std::type_index, GroupVersionKind> kinds_;
  std::map<std::type_index, GroupVersionKind> list_kinds_;  // the item kind
};

// The built-in kinds of types.h.
Status AddBuiltinTypes(Scheme& scheme);

}  // namespace yub::op::kube
