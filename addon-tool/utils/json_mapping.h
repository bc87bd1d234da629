// The tool's JSON mapping of typed records. A record describes its fields once, with Go-style tags
// (`json:"name,omitempty" map:"other"`), and every JSON operation of this package (decoding,
// encoding, relaxed coercion, map decoding) works from that description:
//
//   struct Listener {
//     bool enabled = false;
//     int64_t port = 0;
//     std::vector<std::string> tags;
//     static void Describe(utils::RecordBuilder<Listener>& r) {
//       r.Field("Enabled", &Listener::enabled, R"(json:"enabled")");
//       r.Field("Port", &Listener::port, R"(json:"port,omitempty")");
//       r.Field("Tags", &Listener::tags, R"(json:"tags")");
//     }
//   };
//
// Kinds: bool; int and int64_t are the default integers (8 and 16-bit and unsigned integers
// are integers that relaxed coercion leaves alone); float and double; std::string; std::vector,
// std::deque (for lists of bool) and std::array (lists; an empty list is written as []);
// std::map with text keys; std::optional, std::unique_ptr and std::shared_ptr (references:
// empty is JSON null); nlohmann::json (an untyped slot: numbers read into it become doubles);
// described records; and types with a JSON form of their own (such as a list of records told
// apart by a key of theirs), which declare
//
//   static errors::Status FromJson(const nlohmann::json& value, T* target);  // not null
//   errors::Status ToJson(nlohmann::json* out) const;
//   bool empty() const;                                                       // for omitempty
//
// (a null empties them: they are reset). Descriptions are read-only after first use and safe to
// share between threads.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "addon-tool/errors/errors.h"

namespace yub::addon::utils {

enum class Kind {
  kBool,
  kInt,       // int and 64-bit signed integers: the default integers
  kOtherInt,  // 8 and 16-bit signed integers
  kUint,
  kFloat32,
  kFloat64,
  kString,
  kList,   // growable
  kArray,  // fixed length
  kMap,    // text keys
  kRecord,
  kReference,
  kAny,
  kCustom,  // its own JSON form
};

struct TypeInfo;

struct FieldInfo {
  std::string name;  // the field's own name
  std::string tag;   // Go-style tag text
  bool embedded = false;
  const TypeInfo& (*type)() = nullptr;
  std::function<void*(void*)> at;
  // The tag's value for `key` (`json`, `map`, ...), or none when the tag does not name it.
  std::optional<std::string_view> TagValue(std::string_view key) const;
};

// Everything the mapping knows about one C++ type; reached through TypeOf<T>().
struct TypeInfo {
  Kind kind;
  std::string_view name;
  int bits = 0;  // integers
  const TypeInfo& (*elem)() = nullptr;                    // lists, arrays, maps, references
  const std::vector<FieldInfo>& (*fields)() = nullptr;  // records
  std::size_t fixed_size = 0;                             // arrays
  // Lists and arrays.
  std::size_t (*size)(const void*) = nullptr;
  void (*resize)(void*, std::size_t) = nullptr;
  void* (*at)(void*, std::size_t) = nullptr;
  // Maps.
  void (*map_clear)(void*) = nullptr;
  void* (*map_slot)(void*, const std::string&) = nullptr;  // inserts a zero value when absent
  void (*map_each)(const void*, const std::function<void(const std::string&, const void*)>&) =
      nullptr;
  // References.
  const void* (*ref_get)(const void*) = nullptr;  // null when empty
  void (*ref_reset)(void*) = nullptr;
  void* (*ref_ensure)(void*) = nullptr;  // makes a zero value when empty
  // Records: resets to a default-made value.
  void (*reset)(void*) = nullptr;
  // Records with a member `void AfterDecode()`: called after an object was decoded into one
  // (defaults that every reading applies).
  void (*after_decode)(void*) = nullptr;
  // Types with their own JSON form (reset is set too).
  errors::Status (*custom_decode)(const nlohmann::json&, void*) = nullptr;
  errors::Status (*custom_encode)(const void*, nlohmann::json*) = nullptr;
  bool (*custom_empty)(const void*) = nullptr;
};

template <class T>
const TypeInfo& TypeOf();

template <class T>
class RecordBuilder {
 public:
  template <class M>
  RecordBuilder& Field(std::string name, M T::*member, std::string tag = {}) {
    fields_.push_back(
        FieldInfo{std::move(name), std::move(tag), false, &TypeOf<M>,
                  [member](void* obj) -> void* { return &(static_cast<T*>(obj)->*member); }});
    return *this;
  }
  // An embedded record: flattened into its parent unless its tag names a key.
  template <class M>
  RecordBuilder& Embedded(std::string name, M T::*member, std::string tag = {}) {
    Field(std::move(name), member, std::move(tag));
    fields_.back().embedded = true;
    return *this;
  }
  std::vector<FieldInfo> Take() { return std::move(fields_); }

 private:
  std::vector<FieldInfo> fields_;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Elem = T;
  static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no element references: use std::deque<bool>");
};
template <class T, class A>
struct IsVector<std::deque<T, A>> : std::true_type {
  using Elem = T;
};
// A list type of its own (with operations) that derives from std::vector is a list.
template <class T>
  requires(std::is_class_v<T> && requires { typename T::value_type; typename T::allocator_type; } &&
           !std::is_same_v<T, std::vector<typename T::value_type, typename T::allocator_type>> &&
           std::is_base_of_v<std::vector<typename T::value_type, typename T::allocator_type>, T>)
struct IsVector<T> : IsVector<std::vector<typename T::value_type, typename T::allocator_type>> {};
template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {
  using Elem = T;
  static constexpr std::size_t kSize = N;
};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {
  using Elem = V;
};
template <class T>
struct IsRef : std::false_type {};
template <class T>
struct IsRef<std::optional<T>> : std::true_type {
  using Elem = T;
  static void Ensure(std::optional<T>& r) {
    if (!r) r.emplace();
  }
};
template <class T>
struct IsRef<std::unique_ptr<T>> : std::true_type {
  using Elem = T;
  static void Ensure(std::unique_ptr<T>& r) {
    if (!r) r = std::make_unique<T>();
  }
};
template <class T>
struct IsRef<std::shared_ptr<T>> : std::true_type {
  using Elem = T;
  static void Ensure(std::shared_ptr<T>& r) {
    if (!r) r = std::make_shared<T>();
  }
};

template <class T>
concept Described = requires(RecordBuilder<T>& r) { T::Describe(r); };
template <class T>
concept HasAfterDecode = requires(T& t) { t.AfterDecode(); };

template <class T>
concept OwnJson = requires(const T& c) {
  static_cast<errors::Status (*)(const nlohmann::json&, T*)>(&T::FromJson);
  static_cast<errors::Status (T::*)(nlohmann::json*) const>(&T::ToJson);
  { c.empty() } -> std::convertible_to<bool>;
};

template <class T>
const std::vector<FieldInfo>& FieldsOf() {
  static const std::vector<FieldInfo> fields = [] {
    RecordBuilder<T> r;
    T::Describe(r);
    return r.Take();
  }();
  return fields;
}

const TypeInfo& AnyType();
const TypeInfo& ScalarType(Kind kind, int bits);

template <class T>
TypeInfo MakeTypeInfo() {
  TypeInfo t{};
  if constexpr (OwnJson<T>) {
    t.kind = Kind::kCustom;
    t.name = "custom";
    t.reset = [](void* p) { *static_cast<T*>(p) = T{}; };
    t.custom_decode = [](const nlohmann::json& v, void* p) { return T::FromJson(v, static_cast<T*>(p)); };
    t.custom_encode = [](const void* p, nlohmann::json* out) { return static_cast<const T*>(p)->ToJson(out); };
    t.custom_empty = [](const void* p) -> bool { return static_cast<const T*>(p)->empty(); };
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Elem;
    t.kind = Kind::kList;
    t.name = "list";
    t.elem = &TypeOf<E>;
    t.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.resize = [](void* p, std::size_t n) {
      auto& v = *static_cast<T*>(p);
      v.clear();
      v.resize(n);
    };
    t.at = [](void* p, std::size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
  } else if constexpr (IsArray<T>::value) {
    using E = typename IsArray<T>::Elem;
    t.kind = Kind::kArray;
    t.name = "array";
    t.elem = &TypeOf<E>;
    t.fixed_size = IsArray<T>::kSize;
    t.size = [](const void*) { return IsArray<T>::kSize; };
    t.resize = [](void* p, std::size_t) { static_cast<T*>(p)->fill(E{}); };
    t.at = [](void* p, std::size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
  } else if constexpr (IsMap<T>::value) {
    using E = typename IsMap<T>::Elem;
    t.kind = Kind::kMap;
    t.name = "map";
    t.elem = &TypeOf<E>;
    t.map_clear = [](void* p) { static_cast<T*>(p)->clear(); };
    t.map_slot = [](void* p, const std::string& k) -> void* { return &(*static_cast<T*>(p))[k]; };
    t.map_each = [](const void* p,
                    const std::function<void(const std::string&, const void*)>& f) {
      for (const auto& [k, v] : *static_cast<const T*>(p)) f(k, &v);
    };
  } else if constexpr (IsRef<T>::value) {
    using E = typename IsRef<T>::Elem;
    t.kind = Kind::kReference;
    t.name = "reference";
    t.elem = &TypeOf<E>;
    t.ref_get = [](const void* p) -> const void* {
      const auto& r = *static_cast<const T*>(p);
      return r ? static_cast<const void*>(&*r) : nullptr;
    };
    t.ref_reset = [](void* p) { static_cast<T*>(p)->reset(); };
    t.ref_ensure = [](void* p) -> void* {
      auto& r = *static_cast<T*>(p);
      IsRef<T>::Ensure(r);
      return &*r;
    };
  } else if constexpr (Described<T>) {
    t.kind = Kind::kRecord;
    t.name = "record";
    t.fields = &FieldsOf<T>;
    t.reset = [](void* p) { *static_cast<T*>(p) = T{}; };
    if constexpr (HasAfterDecode<T>) {
      t.after_decode = [](void* p) { static_cast<T*>(p)->AfterDecode(); };
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON mapping: describe it with Describe()");
  }
  return t;
}

}  // namespace detail

template <class T>
const TypeInfo& TypeOf() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, nlohmann::json>) {
    return detail::AnyType();
  } else if constexpr (std::is_same_v<U, bool>) {
    return detail::ScalarType(Kind::kBool, 0);
  } else if constexpr (std::is_same_v<U, std::string>) {
    return detail::ScalarType(Kind::kString, 0);
  } else if constexpr (std::is_same_v<U, float>) {
    return detail::ScalarType(Kind::kFloat32, 32);
  } else if constexpr (std::is_same_v<U, double>) {
    return detail::ScalarType(Kind::kFloat64, 64);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && sizeof(U) >= sizeof(int)) {
    return detail::ScalarType(Kind::kInt, int(sizeof(U) * 8));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && !std::is_same_v<U, char>) {
    return detail::ScalarType(Kind::kOtherInt, int(sizeof(U) * 8));
  } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U>) {
    return detail::ScalarType(Kind::kUint, int(sizeof(U) * 8));
  } else {
    static const TypeInfo info = detail::MakeTypeInfo<U>();
    return info;
  }
}

// Untyped decoding and encoding over a described type (the standard mapping): object keys match
// a field's JSON name, else its field name, without regard to case; unknown keys are ignored;
// null leaves a value alone and empties a reference, list or map. Decoding goes on past a type
// mismatch and returns the first one, so a failed decode may have filled some fields.
errors::Status DecodeJsonValue(const nlohmann::json& value, const TypeInfo& type, void* target);
errors::Result<nlohmann::json> EncodeJsonValue(const TypeInfo& type, const void* source);

// A field of a record as one tag key ("json", "yaml") sees it: its key and the chain of fields
// that reaches it through flattened embedded records (embedded records without a key of their
// own). Without a tag the key is the field's name for "json"; for another tag key it is the
// "json" tag's name, else the field's name in lower case.
struct VisibleField {
  std::string key;
  bool omitempty = false;
  std::vector<const FieldInfo*> path;
  const TypeInfo& type() const { return path.back()->type(); }
  void* Reach(void* record) const;
};
// Worked out once per record type and tag key; safe to call from any thread.
const std::vector<VisibleField>& VisibleFields(const TypeInfo& record,
                                               std::string_view tag_key = "json");
// Go's notion of an empty value for omitempty in JSON (a record is never empty).
bool IsEmptyValue(const TypeInfo& type, const void* value);
// Sets the value to its zero value.
void ResetValue(const TypeInfo& type, void* value);
// What a null in a document does: empties a reference, list, map or untyped slot, leaves others.
void DecodeNull(const TypeInfo& type, void* value);

// Go's text form of a JSON number read back as a number: integral doubles below 1e21 become
// integers, the way writing the tree as JSON text and reading it again would leave them.
void NormalizeWrittenNumbers(nlohmann::json& value);

}  // namespace yub::addon::utils
