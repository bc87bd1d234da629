/*
 * Converts objects between JSON and C++ values in both directions. FromJson splits the input into
 * type, metadata and body: MetaFromJson fills the modelled metadata and keeps the remainder in
 * extra, while the body goes to the subclass through BodyFromJson. ToJson reassembles the pieces
 * in an order that lets type and metadata overwrite body keys of the same name. JsonValue supports
 * this by holding a json behind a pointer that is never null, and the functions at the end build
 * names and texts for error messages.
 */
#include "operator/kube/object.h"

#include <cxxabi.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace yub::op::kube {

using nlohmann::json;

JsonValue::JsonValue() : value_(std::make_unique<json>()) {}
JsonValue::JsonValue(const json& value) : value_(std::make_unique<json>(value)) {}
JsonValue::JsonValue(const JsonValue& other) : value_(std::make_unique<json>(*other.value_)) {}
// The source is left holding a fresh JSON null instead of a null pointer, so get() on a moved-from
// value still works. Because of noexcept, a failed allocation here ends the program.
JsonValue::JsonValue(JsonValue&& other) noexcept : value_(std::make_unique<json>()) {
  value_.swap(other.value_);
}
JsonValue& JsonValue::operator=(const JsonValue& other) {
  *value_ = *other.value_;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  // The source receives the target's old value, so both pointers stay set and nothing is
  // allocated.
  value_.swap(other.value_);
  return *this;
}
JsonValue::~JsonValue() = default;
bool operator==(const JsonValue& a, const JsonValue& b) { return *a.value_ == *b.value_; }

// Splits at the first slash: "apps/v1" gives group "apps" and version "v1", while "v1" alone gives
// the empty group.
GroupVersion GroupVersion::Parse(const std::string& api_version) {
  size_t slash = api_version.find('/');
  if (slash == std::string::npos) return {"", api_version};
  return {api_version.substr(0, slash), api_version.substr(slash + 1)};
}

namespace {

// A missing key and a value that is not a string both read as "", so neither makes the decoding
// fail.
std::string Str(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::map<std::string, std::string> StrMap(const json& obj, const char* key) {
  std::map<std::string, std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// Must match the fields MetaFromJson reads. A key read but not listed here would stay in extra
// too, and MetaToJson would then append owner references or managed fields to the copy already
// there. A key listed but not read would be lost on a round trip.
const char* const kModelled[] = {"name", "generateName", "namespace", "uid", "resourceVersion",
                                 "creationTimestamp", "generation", "deletionTimestamp",
                                 "deletionGracePeriodSeconds", "labels", "annotations",
                                 "finalizers", "ownerReferences", "managedFields"};

Status MetaFromJson(const json& m, ObjectMeta& meta) {
  if (!m.is_object()) return base::Fail(base::Error::New("metadata is not an object"));
  // Clears what an earlier decode left, since absent optional and list fields are not assigned
  // below.
  meta = ObjectMeta{};
  meta.name = Str(m, "name");
  meta.generate_name = Str(m, "generateName");
  meta.namespace_ = Str(m, "namespace");
  meta.uid = Str(m, "uid");
  meta.resource_version = Str(m, "resourceVersion");
  meta.creation_timestamp = Str(m, "creationTimestamp");
  if (m.contains("generation") && m["generation"].is_number_integer())
    meta.generation = m["generation"].get<std::int64_t>();
  if (m.contains("deletionTimestamp") && m["deletionTimestamp"].is_string())
    meta.deletion_timestamp = m["deletionTimestamp"].get<std::string>();
  if (m.contains("deletionGracePeriodSeconds") && m["deletionGracePeriodSeconds"].is_number_integer())
    meta.deletion_grace_period_seconds = m["deletionGracePeriodSeconds"].get<std::int64_t>();
  meta.labels = StrMap(m, "labels");
  meta.annotations = StrMap(m, "annotations");
  if (m.contains("finalizers") && m["finalizers"].is_array())
    for (const auto& f : m["finalizers"])
      if (f.is_string()) meta.finalizers.push_back(f.get<std::string>());
  if (m.contains("ownerReferences") && m["ownerReferences"].is_array())
    for (const auto& o : m["ownerReferences"]) {
      OwnerReference ref{Str(o, "apiVersion"), Str(o, "kind"), Str(o, "name"), Str(o, "uid"), {}, {}};
      if (o.contains("controller") && o["controller"].is_boolean()) ref.controller = o["controller"].get<bool>();
      if (o.contains("blockOwnerDeletion") && o["blockOwnerDeletion"].is_boolean())
        ref.block_owner_deletion = o["blockOwnerDeletion"].get<bool>();
      meta.owner_references.push_back(std::move(ref));
    }
  if (m.contains("managedFields") && m["managedFields"].is_array())
    for (const auto& e : m["managedFields"])
      meta.managed_fields.push_back({Str(e, "manager"), Str(e, "operation"), Str(e, "apiVersion"),
                                     Str(e, "time"), Str(e, "fieldsType"), Str(e, "subresource"),
                                     e.value("fieldsV1", json())});
  json extra = m;
  for (const char* key : kModelled) extra.erase(key);
  meta.extra = extra;
  return {};
}

json MetaToJson(const ObjectMeta& meta) {
  // In metadata that was never decoded extra is JSON null, hence the fallback to an empty object.
  // The modelled fields are then written over it.
  json m = meta.extra->is_object() ? meta.extra.get() : json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) m[key] = v;
  };
  put("name", meta.name);
  put("generateName", meta.generate_name);
  put("namespace", meta.namespace_);
  put("uid", meta.uid);
  put("resourceVersion", meta.resource_version);
  put("creationTimestamp", meta.creation_timestamp);
  // Zero counts as unset here, whereas the optional grace period below is written even when it is
  // 0.
  if (meta.generation) m["generation"] = meta.generation;
  if (meta.deletion_timestamp) m["deletionTimestamp"] = *meta.deletion_timestamp;
  if (meta.deletion_grace_period_seconds) m["deletionGracePeriodSeconds"] = *meta.deletion_grace_period_seconds;
  if (!meta.labels.empty()) m["labels"] = meta.labels;
  if (!meta.annotations.empty()) m["annotations"] = meta.annotations;
  if (!meta.finalizers.empty()) m["finalizers"] = meta.finalizers;
  for (const auto& o : meta.owner_references) {
    json ref = {{"apiVersion", o.api_version}, {"kind", o.kind}, {"name", o.name}, {"uid", o.uid}};
    if (o.controller) ref["controller"] = *o.controller;
    if (o.block_owner_deletion) ref["blockOwnerDeletion"] = *o.block_owner_deletion;
    // Indexing creates a null member and push_back turns it into an array, so without owners this
    // loop adds no key.
    m["ownerReferences"].push_back(ref);
  }
  for (const auto& e : meta.managed_fields) {
    json entry = {{"manager", e.manager}, {"operation", e.operation}, {"apiVersion", e.api_version}};
    if (!e.time.empty()) entry["time"] = e.time;
    if (!e.fields_type.empty()) entry["fieldsType"] = e.fields_type;
    if (!e.subresource.empty()) entry["subresource"] = e.subresource;
    if (!e.fields_v1->is_null()) entry["fieldsV1"] = e.fields_v1.get();
    m["managedFields"].push_back(entry);
  }
  return m;
}

}  // namespace

json Object::ToJson() const {
  json out = json::object();
  BodyToJson(out);
  if (!type_.kind.empty()) {
    out["apiVersion"] = type_.ApiVersion();
    out["kind"] = type_.kind;
  }
  out["metadata"] = MetaToJson(meta_);
  return out;
}

Status Object::FromJson(const json& value) {
  if (!value.is_object()) return base::Fail(base::Error::New("object is not a JSON object"));
  GroupVersion gv = GroupVersion::Parse(Str(value, "apiVersion"));
  std::string kind = Str(value, "kind");
  // Without a kind, the type already carried stays and the apiVersion just read is not used.
  if (!kind.empty()) type_ = {gv.group, gv.version, kind};
  if (auto it = value.find("metadata"); it != value.end() && !it->is_null()) {
    if (auto s = MetaFromJson(*it, meta_); !s) return s;
  } else {
    meta_ = ObjectMeta{};
  }
  json body = value;
  body.erase("apiVersion");
  body.erase("kind");
  body.erase("metadata");
  // An override of BodyFromJson may let the library's own exceptions escape; they become a failed
  // Status here.
  try {
    return BodyFromJson(body);
  } catch (const json::exception& e) {  // a field of an unexpected type
    return base::Fail(base::Errorf("decode {}: {}", kind, e.what()));
  }
}

void Unstructured::BodyToJson(json& out) const {
  // A default-constructed body is JSON null and adds nothing; update() would throw on it.
  if (body_->is_object()) out.update(body_.get());
}

Status Unstructured::BodyFromJson(const json& value) {
  body_ = value;
  return {};
}

std::string TypeName(const char* mangled) {
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || !readable) return mangled;
  std::string out(readable);
  // The demangler returns malloc'ed memory, which is released with free once the text is copied.
  std::free(readable);
  return out;
}

Error ItemTypeError(const Object& item, const char* item_type) {
  // typeid on the reference gives the item's dynamic type, not Object.
  return base::Errorf("cannot put {} into a list of {}", TypeName(typeid(item).name()), TypeName(item_type));
}

std::string Subject(const Object& obj) {
  // A Node named "n1" without a namespace gives "Node/n1"; an object that carries no kind gives a
  // text starting with "/".
  std::string out = obj.GetObjectKind().kind;
  if (!obj.Namespace().empty()) out += "/" + obj.Namespace();
  return out + "/" + obj.Name();
}

}  // namespace yub::op::kube
