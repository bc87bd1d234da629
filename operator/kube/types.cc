/*
 * Converts the members of the built-in kinds to and from the JSON body of an object. Reading fills
 * members from the modelled keys and passes those same keys to Rest, which leaves the others in
 * `extra`; writing lays down `extra` first and sets the members over it. A key that gains a member
 * must therefore enter the reader, the writer and the list given to Rest together.
 */
#include "operator/kube/types.h"

#include <nlohmann/json.hpp>

#include "common/encoding/base64.h"

namespace yub::op::kube {

using nlohmann::json;

namespace {

json Rest(const json& value, std::initializer_list<const char*> modelled) {
  json rest = value.is_object() ? value : json::object();
  for (const char* key : modelled) rest.erase(key);
  return rest;
}

// An `extra` that is not an object adds nothing. update() overwrites equal keys in `out`, which is
// why writers call this before setting members.
void PutRest(json& out, const JsonValue& extra) {
  if (extra->is_object()) out.update(extra.get());
}

// An absent or null key means an empty map, not an error. `out` is cleared up front so no entries
// of an earlier read survive; on failure it keeps the entries converted before the bad one.
Status Strings(const json& value, const char* key, std::map<std::string, std::string>& out,
               bool base64) {
  out.clear();
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return {};
  if (!it->is_object()) return base::Fail(base::Errorf("{} is not an object", key));
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return base::Fail(base::Errorf("{}.{} is not a string", key, k));
    if (!base64) {
      out[k] = v.get<std::string>();
      continue;
    }
    auto decoded = common::encoding::Base64Decode(v.get<std::string>());
    if (!decoded) return base::Fail(base::Errorf("{}.{}: illegal base64 data at input byte {}", key, k, decoded.error()));
    out[k] = *decoded;
  }
  return {};
}

json Encoded(const std::map<std::string, std::string>& values) {
  json out = json::object();
  for (const auto& [k, v] : values) out[k] = common::encoding::Base64Encode(v);
  return out;
}

// A value of the wrong type is treated like an absent or null one: get() throws before the
// assignment and `out` stays empty.
template <class T>
void OptionalFrom(const json& value, const char* key, std::optional<T>& out) {
  out.reset();
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const json::exception&) {
  }
}

}  // namespace

void ConfigMap::BodyToJson(json& out) const {
  PutRest(out, extra);
  if (!data.empty()) out["data"] = data;
  if (!binary_data.empty()) out["binaryData"] = Encoded(binary_data);
  if (immutable) out["immutable"] = *immutable;
}

Status ConfigMap::BodyFromJson(const json& value) {
  if (auto s = Strings(value, "data", data, false); !s) return s;
  if (auto s = Strings(value, "binaryData", binary_data, true); !s) return s;
  OptionalFrom(value, "immutable", immutable);
  extra = Rest(value, {"data", "binaryData", "immutable"});
  return {};
}

void Secret::BodyToJson(json& out) const {
  PutRest(out, extra);
  if (!type.empty()) out["type"] = type;
  if (!data.empty()) out["data"] = Encoded(data);
  if (!string_data.empty()) out["stringData"] = string_data;
  if (immutable) out["immutable"] = *immutable;
}

Status Secret::BodyFromJson(const json& value) {
  type = value.value("type", "");
  if (auto s = Strings(value, "data", data, true); !s) return s;
  if (auto s = Strings(value, "stringData", string_data, false); !s) return s;
  OptionalFrom(value, "immutable", immutable);
  extra = Rest(value, {"type", "data", "stringData", "immutable"});
  return {};
}

void Lease::BodyToJson(json& out) const {
  PutRest(out, extra);
  json s = spec.extra->is_object() ? spec.extra.get() : json::object();
  if (spec.holder_identity) s["holderIdentity"] = *spec.holder_identity;
  if (spec.lease_duration_seconds) s["leaseDurationSeconds"] = *spec.lease_duration_seconds;
  if (spec.acquire_time) s["acquireTime"] = *spec.acquire_time;
  if (spec.renew_time) s["renewTime"] = *spec.renew_time;
  if (spec.lease_transitions) s["leaseTransitions"] = *spec.lease_transitions;
  out["spec"] = s;
}

Status Lease::BodyFromJson(const json& value) {
  // A missing spec becomes an empty object and is accepted; an explicit null is returned as null
  // and fails the check.
  json s = value.value("spec", json::object());
  if (!s.is_object()) return base::Fail(base::Error::New("spec is not an object"));
  OptionalFrom(s, "holderIdentity", spec.holder_identity);
  OptionalFrom(s, "leaseDurationSeconds", spec.lease_duration_seconds);
  OptionalFrom(s, "acquireTime", spec.acquire_time);
  OptionalFrom(s, "renewTime", spec.renew_time);
  OptionalFrom(s, "leaseTransitions", spec.lease_transitions);
  spec.extra = Rest(s, {"holderIdentity", "leaseDurationSeconds", "acquireTime", "renewTime",
                        "leaseTransitions"});
  extra = Rest(value, {"spec"});
  return {};
}

template <class Self>
void SpecStatus<Self>::BodyToJson(json& out) const {
  PutRest(out, this->extra);
  if (!spec->is_null()) out["spec"] = spec.get();
  if (!status->is_null()) out["status"] = status.get();
}

template <class Self>
Status SpecStatus<Self>::BodyFromJson(const json& value) {
  // The null default is the mark for an absent key, which BodyToJson leaves out again. No shape is
  // checked: a spec that is a string is kept as that string.
  spec = value.value("spec", json());
  status = value.value("status", json());
  this->extra = Rest(value, {"spec", "status"});
  return {};
}

// The member templates are defined in this source file, so each kind built on SpecStatus needs its
// instantiation here or its virtual functions fail to link.
template class SpecStatus<Service>;
template class SpecStatus<Deployment>;
template class SpecStatus<Ingress>;

void ServiceAccount::BodyToJson(json& out) const { PutRest(out, extra); }

Status ServiceAccount::BodyFromJson(const json& value) {
  extra = Rest(value, {});
  return {};
}

}  // namespace yub::op::kube
