// Records mapped to JSON objects by one field table each, for nlohmann::json's own protocol
// (to_json / from_json found by argument-dependent lookup). A record says each field once:
//
//   YUB_JSON_RECORD(Endpoint, "Endpoint") {
//     t.Field("url", &Endpoint::url)
//         .Field("region", &Endpoint::region, jsonmap::kOmitEmpty)
//         .Field("timeout", &Endpoint::timeout, jsonmap::kOmitEmpty, DurationText{});
//   }
//
// defines to_json and from_json of Endpoint (declare them in a header as usual) from the table.
//
// Writing: an object of the fields; a field is left out when kOmitEmpty is set and it is empty
// (an empty text, list or map, an unset optional, zero or false, whatever the type's own
// empty() or IsSet() says, else equal to a default-made value; never, for a type with none of
// these); an unset optional otherwise is null. Reading, in table order: an
// absent key or null leaves the field as it is; an optional is set from a value; unknown keys
// are ignored; a document that is neither an object nor null throws "json: cannot unmarshal
// <kind> into <into>", and a value of the wrong kind throws what the field's conversion throws
// (callers at a boundary turn it into an error value). Key order is nlohmann::json's (sorted).
//
// Field types convert through their own to_json / from_json (nested records, lists, maps,
// texts, numbers), or through a form given with the field: a type with
//   static nlohmann::json Write(const M&);  static void Read(const nlohmann::json&, M&);
// (for an optional field, M is the held type). Inline fields and bases are flattened into the
// record's own object: their JSON (an object) is merged in, and they read the whole object.
// Tables are made once, on first use, and are read-only after: safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace yub::common::jsonmap {

enum Options : unsigned {
  kAlways = 0,
  kOmitEmpty = 1,  // left out of the object when empty
};

// The field's own to_json / from_json.
struct Native {
  template <class M>
  static nlohmann::json Write(const M& v) {
    return nlohmann::json(v);
  }
  template <class M>
  static void Read(const nlohmann::json& j, M& v) {
    j.get_to(v);
  }
};

// Throws "json: cannot unmarshal <JSON kind> into <into>" unless j is an object or null.
inline void RequireObject(const nlohmann::json& j, std::string_view into) {
  if (!j.is_object() && !j.is_null()) {
    throw std::invalid_argument(fmt::format("json: cannot unmarshal {} into {}", j.type_name(), into));
  }
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool Empty(const T& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.IsSet(); }) {
    return !v.IsSet();
  } else if constexpr (requires { v == T{}; }) {
    return v == T{};
  } else {
    return false;  // a record without a notion of empty
  }
}

}  // namespace detail

template <class T>
class Table {
 public:
  template <class M, class Form = Native>
  Table& Field(std::string key, M T::*member, unsigned options = kAlways, Form = {}) {
    entries_.push_back(
        {[key, member, options](nlohmann::json& obj, const T& record) {
           const M& v = record.*member;
           if ((options & kOmitEmpty) && detail::Empty(v)) return;
           if constexpr (detail::IsOptional<M>::value) {
             obj[key] = v ? Form::Write(*v) : nlohmann::json(nullptr);
           } else {
             obj[key] = Form::Write(v);
           }
         },
         [key, member](const nlohmann::json& obj, T& record) {
           auto it = obj.find(key);
           if (it == obj.end() || it->is_null()) return;
           if constexpr (detail::IsOptional<M>::value) {
             typename M::value_type v{};
             Form::Read(*it, v);
             record.*member = std::move(v);
           } else {
             Form::Read(*it, record.*member);
           }
         }});
    return *this;
  }

  // A member whose keys stand in the record's own object.
  template <class M, class Form = Native>
  Table& Inline(M T::*member, Form = {}) {
    entries_.push_back({[member](nlohmann::json& obj, const T& record) {
                          obj.update(Form::Write(record.*member));
                        },
                        [member](const nlohmann::json& obj, T& record) { Form::Read(obj, record.*member); }});
    return *this;
  }

  // A base whose keys stand in the record's own object.
  template <class Base>
  Table& InlineBase() {
    static_assert(std::is_base_of_v<Base, T>);
    entries_.push_back(
        {[](nlohmann::json& obj, const T& record) { obj.update(Native::Write(static_cast<const Base&>(record))); },
         [](const nlohmann::json& obj, T& record) { Native::Read(obj, static_cast<Base&>(record)); }});
    return *this;
  }

  // The fields into an existing object, and out of an object.
  void WriteFields(nlohmann::json& obj, const T& record) const {
    for (const Entry& e : entries_) e.write(obj, record);
  }
  void ReadFields(const nlohmann::json& obj, T& record) const {
    for (const Entry& e : entries_) e.read(obj, record);
  }

 private:
  struct Entry {
    std::function<void(nlohmann::json&, const T&)> write;
    std::function<void(const nlohmann::json&, T&)> read;
  };
  std::vector<Entry> entries_;
};

// The record's table: its Describe(Table<T>&), found by argument-dependent lookup.
template <class T>
const Table<T>& TableOf() {
  static const Table<T> table = [] {
    Table<T> t;
    Describe(t);
    return t;
  }();
  return table;
}

template <class T>
void Write(nlohmann::json& j, const T& record) {
  j = nlohmann::json::object();
  TableOf<T>().WriteFields(j, record);
}

template <class T>
void Read(const nlohmann::json& j, T& record, std::string_view into) {
  RequireObject(j, into);
  if (j.is_object()) TableOf<T>().ReadFields(j, record);
}

}  // namespace yub::common::jsonmap

// The declarations of T's to_json and from_json, for a header.
#define YUB_JSON_DECLARE(T)                    \
  void to_json(nlohmann::json& j, const T& v); \
  void from_json(const nlohmann::json& j, T& v)

// to_json and from_json of T from the table the following body fills in on `t`; `into` names
// the record in the error for a document of the wrong kind.
#define YUB_JSON_RECORD(T, into)                                                                \
  void Describe(::yub::common::jsonmap::Table<T>& t);                                           \
  void to_json(nlohmann::json& j, const T& v) { ::yub::common::jsonmap::Write(j, v); }          \
  void from_json(const nlohmann::json& j, T& v) { ::yub::common::jsonmap::Read(j, v, into); } \
  void Describe(::yub::common::jsonmap::Table<T>& t)
