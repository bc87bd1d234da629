// Typed objects of the built-in kinds the operator writes and reads. Each models the fields the
// operator uses; every other field of the body lands in `extra` and is written back unchanged.
// Kinds whose spec the operator only renders and applies keep spec and status as JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <typeinfo>

#include "operator/kube/object.h"

namespace yub::op::kube {

// A typed object: type information is stamped by the constructor.
template <class Self>
class Typed : public Object {
 public:
  std::unique_ptr<Object> DeepCopyObject() const override {
    return std::make_unique<Self>(static_cast<const Self&>(*this));
  }
  bool AssignFrom(const Object& other) override {
    if (typeid(other) != typeid(Self)) return false;
    static_cast<Self&>(*this) = static_cast<const Self&>(other);
    return true;
  }
  JsonValue extra;  // unmodelled body fields, as an object
};

class ConfigMap : public Typed<ConfigMap> {
 public:
  static GroupVersionKind Kind() { return {"", "v1", "ConfigMap"}; }
  ConfigMap() { SetGroupVersionKind(Kind()); }
  std::map<std::string, std::string> data;
  std::map<std::string, std::string> binary_data;  // decoded bytes
  std::optional<bool> immutable;

 protected:
  void BodyToJson(nlohmann::json& out) const override;
  Status BodyFromJson(const nlohmann::json& value) override;
};

class Secret : public Typed<Secret> {
 public:
  static GroupVersionKind Kind() { return {"", "v1", "Secret"}; }
  Secret() { SetGroupVersionKind(Kind()); }
  std::string type;
  std::map<std::string, std::string> data;         // decoded bytes
  std::map<std::string, std::string> string_data;  // write-only: the server moves it to data
  std::optional<bool> immutable;

 protected:
  void BodyToJson(nlohmann::json& out) const override;
  Status BodyFromJson(const nlohmann::json& value) override;
};

struct LeaseSpec {
  std::optional<std::string> holder_identity, acquire_time, renew_time;
  std::optional<std::int32_t> lease_duration_seconds, lease_transitions;
  JsonValue extra;
};

class Lease : public Typed<Lease> {
 public:
  static GroupVersionKind Kind() { return {"coordination.k8s.io", "v1", "Lease"}; }
  Lease() { SetGroupVersionKind(Kind()); }
  LeaseSpec spec;

 protected:
  void BodyToJson(nlohmann::json& out) const override;
  Status BodyFromJson(const nlohmann::json& value) override;
};

// Kinds with a spec and a status held as JSON.
template <class Self>
class SpecStatus : public Typed<Self> {
 public:
  JsonValue spec, status;  // null when absent

 protected:
  void BodyToJson(nlohmann::json& out) const override;
  Status BodyFromJson(const nlohmann::json& value) override;
};

class Service : public SpecStatus<Service> {
 public:
  static GroupVersionKind Kind() { return {"", "v1", "Service"}; }
  Service() { SetGroupVersionKind(Kind()); }
};

class Deployment : public SpecStatus<Deployment> {
 public:
  static GroupVersionKind Kind() { return {"apps", "v1", "Deployment"}; }
  Deployment() { SetGroupVersionKind(Kind()); }
};

class Ingress : public SpecStatus<Ingress> {
 public:
  static GroupVersionKind Kind() { return {"networking.k8s.io", "v1", "Ingress"}; }
  Ingress() { SetGroupVersionKind(Kind()); }
};

class ServiceAccount : public Typed<ServiceAccount> {
 public:
  static GroupVersionKind Kind() { return {"", "v1", "ServiceAccount"}; }
  ServiceAccount() { SetGroupVersionKind(Kind()); }

 protected:
  void BodyToJson(nlohmann::json& out) const override;
  Status BodyFromJson(const nlohmann::json& value) override;
};

using ConfigMapList = TypedList<ConfigMap>;
using SecretList = TypedList<Secret>;
using LeaseList = TypedList<Lease>;
using ServiceList = TypedList<Service>;
using DeploymentList = TypedList<Deployment>;
using IngressList = TypedList<Ingress>;
using ServiceAccountList = TypedList<ServiceAccount>;

}  // namespace yub::op::kube
