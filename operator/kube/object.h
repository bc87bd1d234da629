// Kubernetes objects as the operator sees them: type information (group, version, kind), the
// full object metadata, and a body. Unstructured objects keep their body as JSON; typed objects
// model the fields the operator reads and keep every other field, so a JSON round trip loses
// nothing. Lists carry list metadata and items. Objects are plain values: copy them, or
// DeepCopyObject() through the base class; nothing is shared between copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "operator/base/errors.h"

namespace yub::op::kube {

using base::Error;
using base::Result;
using base::Status;

// A JSON value held by value (deep copies), usable where only json_fwd.hpp is included.
class JsonValue {
 public:
  JsonValue();
  JsonValue(const nlohmann::json& value);  // NOLINT: implicit by design
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  nlohmann::json& get() { return *value_; }
  const nlohmann::json& get() const { return *value_; }
  nlohmann::json* operator->() { return value_.get(); }
  const nlohmann::json* operator->() const { return value_.get(); }
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::unique_ptr<nlohmann::json> value_;
};

struct GroupVersion {
  std::string group, version;
  // "v1" or "apps/v1".
  std::string String() const { return group.empty() ? version : group + "/" + version; }
  static GroupVersion Parse(const std::string& api_version);
  friend auto operator<=>(const GroupVersion&, const GroupVersion&) = default;
};

struct GroupKind {
  std::string group, kind;
  std::string String() const { return group.empty() ? kind : kind + "." + group; }
  friend auto operator<=>(const GroupKind&, const GroupKind&) = default;
};

struct GroupVersionKind {
  std::string group, version, kind;
  std::string ApiVersion() const { return GroupVersion{group, version}.String(); }
  GroupKind GetGroupKind() const { return {group, kind}; }
  // "apps/v1, Kind=Deployment", "/v1, Kind=ConfigMap".
  std::string String() const { return group + "/" + version + ", Kind=" + kind; }
  bool Empty() const { return kind.empty(); }
  friend auto operator<=>(const GroupVersionKind&, const GroupVersionKind&) = default;
};

struct GroupResource {
  std::string group, resource;
  // "configmaps", "deployments.apps".
  std::string String() const { return group.empty() ? resource : resource + "." + group; }
  friend auto operator<=>(const GroupResource&, const GroupResource&) = default;
};

struct GroupVersionResource {
  std::string group, version, resource;
  GroupResource GetGroupResource() const { return {group, resource}; }
  std::string String() const { return group + "/" + version + ", Resource=" + resource; }
  friend auto operator<=>(const GroupVersionResource&, const GroupVersionResource&) = default;
};

struct OwnerReference {
  std::string api_version, kind, name, uid;
  std::optional<bool> controller, block_owner_deletion;
  friend bool operator==(const OwnerReference&, const OwnerReference&) = default;
};

struct ManagedFieldsEntry {
  std::string manager, operation, api_version, time, fields_type, subresource;
  JsonValue fields_v1;
  friend bool operator==(const ManagedFieldsEntry&, const ManagedFieldsEntry&) = default;
};

struct ObjectMeta {
  std::string name, generate_name, namespace_, uid, resource_version, creation_timestamp;
  std::int64_t generation = 0;
  std::optional<std::string> deletion_timestamp;
  std::optional<std::int64_t> deletion_grace_period_seconds;
  std::map<std::string, std::string> labels, annotations;
  std::vector<std::string> finalizers;
  std::vector<OwnerReference> owner_references;
  std::vector<ManagedFieldsEntry> managed_fields;
  JsonValue extra;  // metadata fields not modelled above, as an object

  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

class Object {
 public:
  virtual ~Object() = default;

  // The type information the object carries (empty until set or decoded). A kind whose type
  // is fixed answers that type whatever it carries.
  virtual const GroupVersionKind& GetObjectKind() const { return type_; }
  void SetGroupVersionKind(GroupVersionKind gvk) { type_ = std::move(gvk); }
  ObjectMeta& Meta() { return meta_; }
  const ObjectMeta& Meta() const { return meta_; }
  const std::string& Name() const { return meta_.name; }
  const std::string& Namespace() const { return meta_.namespace_; }

  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;
  // Makes this object a copy of `other` when both are of the same type; false (and nothing
  // changed) otherwise.
  virtual bool AssignFrom(const Object& other) = 0;

  // The whole object as the API server writes it.
  nlohmann::json ToJson() const;
  // Replaces type, metadata and body from a JSON object.
  Status FromJson(const nlohmann::json& value);

 protected:
  // The fields beside apiVersion, kind and metadata.
  virtual void BodyToJson(nlohmann::json& out) const = 0;
  virtual Status BodyFromJson(const nlohmann::json& value) = 0;

 private:
  GroupVersionKind type_;
  ObjectMeta meta_;
};

// An object of any kind, its body kept as JSON.
class Unstructured : public Object {
 public:
  Unstructured() = default;
  explicit Unstructured(GroupVersionKind gvk) { SetGroupVersionKind(std::move(gvk)); }
  std::unique_ptr<Object> DeepCopyObject() const override {
    return std::make_unique<Unstructured>(*this);
  }
  bool AssignFrom(const Object& other) override {
    if (typeid(other) != typeid(Unstructured)) return false;
    *this = static_cast<const Unstructured&>(other);
    return true;
  }
  // Every field except apiVersion, kind and metadata.
  nlohmann::json& Content() { return body_.get(); }
  const nlohmann::json& Content() const { return body_.get(); }

 protected:
  void BodyToJson(nlohmann::json& out) const override;
  Status BodyFromJson(const nlohmann::json& value) override;

 private:
  JsonValue body_;
};

struct ListMeta {
  std::string resource_version, continue_;
  std::optional<std::int64_t> remaining_item_count;
};

// A list of objects of one kind.
class ObjectList {
 public:
  virtual ~ObjectList() = default;
  virtual const GroupVersionKind& GetObjectKind() const { return type_; }
  void SetGroupVersionKind(GroupVersionKind gvk) { type_ = std::move(gvk); }
  ListMeta& Meta() { return meta_; }
  const ListMeta& Meta() const { return meta_; }

  virtual std::size_t Size() const = 0;
  virtual Object& At(std::size_t i) = 0;
  virtual void Clear() = 0;
  // Appends an item decoded from JSON; the item's kind is stamped when it carries none.
  virtual Status Append(const nlohmann::json& item, const GroupVersionKind& item_kind) = 0;
  // Appends an object taken over from the caller; refused when it is not of the item type.
  virtual Status AppendObject(std::unique_ptr<Object> item) = 0;
  virtual std::unique_ptr<ObjectList> DeepCopyList() const = 0;

 private:
  GroupVersionKind type_;
  ListMeta meta_;
};

// "cannot put <type of item> into a list of <item type>".
Error ItemTypeError(const Object& item, const char* item_type);
// The readable name of a type (from its typeid name).
std::string TypeName(const char* mangled);

template <class T>
class TypedList : public ObjectList {
 public:
  std::vector<T> items;

  std::size_t Size() const override { return items.size(); }
  Object& At(std::size_t i) override { return items.at(i); }
  void Clear() override { items.clear(); }
  Status Append(const nlohmann::json& item, const GroupVersionKind& item_kind) override {
    T obj;
    if (auto s = obj.FromJson(item); !s) return s;
    if (obj.GetObjectKind().Empty()) obj.SetGroupVersionKind(item_kind);
    items.push_back(std::move(obj));
    return {};
  }
  Status AppendObject(std::unique_ptr<Object> item) override {
    auto* t = dynamic_cast<T*>(item.get());
    if (!t) return base::Fail(ItemTypeError(*item, typeid(T).name()));
    items.push_back(std::move(*t));
    return {};
  }
  std::unique_ptr<ObjectList> DeepCopyList() const override {
    return std::make_unique<TypedList<T>>(*this);
  }
};

using UnstructuredList = TypedList<Unstructured>;

// Kind, namespace and name joined by "/", the namespace left out when empty: how errors name
// an object.
std::string Subject(const Object& obj);

}  // namespace yub::op::kube
