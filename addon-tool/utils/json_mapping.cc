/*
 * Moves values between JSON and raw C++ memory, led by TypeInfo descriptions that give a value's
 * kind, its width and the functions that reach its parts. Decoder and Encode both recurse on the
 * kind, and for a record both take the keys from VisibleFields, which resolves tags and embedded
 * records once per type and keeps the answer. Decoding records the first fault and carries on,
 * while encoding stops at the first fault. A pointer must point to an object of exactly the type
 * passed with it, because it is cast on the word of the description alone.
 */
#include "addon-tool/utils/json_mapping.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "addon-tool/utils/text.h"

namespace yub::addon::utils {

using nlohmann::json;


// Reads the pairs from left to right and returns a view into the tag's own text, without a copy.
// For the tag json:"port,omitempty" yaml:"p" the key "yaml" gives "p". An escaped quote is not
// understood: a value ends at the next quote.
std::optional<std::string_view> FieldInfo::TagValue(std::string_view key) const {
  // Go's tag convention: space-separated key:"value" pairs.
  std::string_view rest = tag;
  while (!rest.empty()) {
    std::size_t i = rest.find_first_not_of(' ');
    if (i == std::string_view::npos) break;
    rest.remove_prefix(i);
    std::size_t colon = rest.find(':');
    // A malformed pair ends the search, so pairs after it are not found.
    if (colon == std::string_view::npos || colon + 1 >= rest.size() || rest[colon + 1] != '"') break;
    std::string_view name = rest.substr(0, colon);
    std::size_t close = rest.find('"', colon + 2);
    if (close == std::string_view::npos) break;
    std::string_view value = rest.substr(colon + 2, close - colon - 2);
    if (name == key) return value;
    rest.remove_prefix(close + 1);
  }
  return std::nullopt;
}

namespace detail {

// A function-local static is built once, even when threads race for it, and keeps one address for
// the whole process.
const TypeInfo& AnyType() {
  static const TypeInfo info{.kind = Kind::kAny, .name = "any"};
  return info;
}

const TypeInfo& ScalarType(Kind kind, int bits) {
  // One description per scalar kind and width.
  static const TypeInfo kBoolInfo{.kind = Kind::kBool, .name = "bool"};
  static const TypeInfo kStringInfo{.kind = Kind::kString, .name = "string"};
  static const TypeInfo kF32{.kind = Kind::kFloat32, .name = "float32", .bits = 32};
  static const TypeInfo kF64{.kind = Kind::kFloat64, .name = "float64", .bits = 64};
  static const TypeInfo kInt{.kind = Kind::kInt, .name = "int", .bits = 64};
  static const TypeInfo kInt32{.kind = Kind::kInt, .name = "int32", .bits = 32};
  static const TypeInfo kI8{.kind = Kind::kOtherInt, .name = "int8", .bits = 8};
  static const TypeInfo kI16{.kind = Kind::kOtherInt, .name = "int16", .bits = 16};
  static const TypeInfo kU8{.kind = Kind::kUint, .name = "uint8", .bits = 8};
  static const TypeInfo kU16{.kind = Kind::kUint, .name = "uint16", .bits = 16};
  static const TypeInfo kU32{.kind = Kind::kUint, .name = "uint32", .bits = 32};
  static const TypeInfo kU64{.kind = Kind::kUint, .name = "uint64", .bits = 64};
  // An unlisted width falls to the 64-bit description for kInt and for the unsigned default, but
  // to the 16-bit one for kOtherInt.
  switch (kind) {
    case Kind::kBool: return kBoolInfo;
    case Kind::kString: return kStringInfo;
    case Kind::kFloat32: return kF32;
    case Kind::kFloat64: return kF64;
    case Kind::kInt: return bits == 32 ? kInt32 : kInt;
    case Kind::kOtherInt: return bits == 8 ? kI8 : kI16;
    default: return bits == 8 ? kU8 : bits == 16 ? kU16 : bits == 32 ? kU32 : kU64;
  }
}

}  // namespace detail

namespace {

// Signed and unsigned integers of any width, read and written through their bit count.
void SetSigned(const TypeInfo& t, void* p, int64_t v) {
  // The casts narrow without a check, so the caller has to bring a value that fits; Decoder
  // compares with the range first.
  switch (t.bits) {
    case 8: *static_cast<int8_t*>(p) = static_cast<int8_t>(v); break;
    case 16: *static_cast<int16_t*>(p) = static_cast<int16_t>(v); break;
    case 32: *static_cast<int32_t*>(p) = static_cast<int32_t>(v); break;
    default: *static_cast<int64_t*>(p) = v; break;
  }
}
// Widening keeps the sign: a stored int8_t of -1 comes back as the 64-bit -1.
int64_t GetSigned(const TypeInfo& t, const void* p) {
  switch (t.bits) {
    case 8: return *static_cast<const int8_t*>(p);
    case 16: return *static_cast<const int16_t*>(p);
    case 32: return *static_cast<const int32_t*>(p);
    default: return *static_cast<const int64_t*>(p);
  }
}
void SetUnsigned(const TypeInfo& t, void* p, uint64_t v) {
  switch (t.bits) {
    case 8: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(v); break;
    case 16: *static_cast<uint16_t*>(p) = static_cast<uint16_t>(v); break;
    case 32: *static_cast<uint32_t*>(p) = static_cast<uint32_t>(v); break;
    default: *static_cast<uint64_t*>(p) = v; break;
  }
}
// Widening fills with zeros, so a stored byte of 255 stays 255.
uint64_t GetUnsigned(const TypeInfo& t, const void* p) {
  switch (t.bits) {
    case 8: return *static_cast<const uint8_t*>(p);
    case 16: return *static_cast<const uint16_t*>(p);
    case 32: return *static_cast<const uint32_t*>(p);
    default: return *static_cast<const uint64_t*>(p);
  }
}

std::string_view JsonKindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // Signed, unsigned and floating numbers share one name in messages.
    default: return "number";
  }
}

// Every number of an untyped slot is a double.
json AsUntyped(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    // A double holds integers exactly up to 2^53; larger ones are rounded here.
    case json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case json::value_t::array: {
      json out = json::array();
      for (const auto& e : v) out.push_back(AsUntyped(e));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [k, e] : v.items()) out[k] = AsUntyped(e);
      return out;
    }
    default: return v;
  }
}

struct FieldTag {
  bool skip = false;
  std::string name;  // empty when the tag names no key
  bool omitempty = false;
};

FieldTag ParseTag(const FieldInfo& f, std::string_view key) {
  FieldTag out;
  auto tag = f.TagValue(key);
  // Another tag key falls back to the JSON tag's key, without its options.
  if (!tag && key != "json") {
    // The second call has the key "json" and so cannot recurse again. A "-" in the JSON tag
    // carries over: a field hidden there is hidden for this key too.
    out = ParseTag(f, "json");
    out.omitempty = false;
    return out;
  }
  if (!tag) return out;
  // Just the bare "-" hides a field; "-," gives a field whose key is "-".
  if (*tag == "-") {
    out.skip = true;
    return out;
  }
  std::string_view t = *tag;
  std::size_t comma = t.find(',');
  out.name = std::string(t.substr(0, comma));
  // Each turn drops the text up to the last comma found, so t starts at the next option. With
  // ",omitempty" the name stays empty and the option is still set.
  while (comma != std::string_view::npos) {
    t.remove_prefix(comma + 1);
    comma = t.find(',');
    if (t.substr(0, comma) == "omitempty") out.omitempty = true;
  }
  return out;
}

// Adds the record's own fields first and those of its embedded records afterwards, so an outer
// field hides an inner one with the same key. The embedded records follow in declaration order,
// each with everything below it, and the first to bring a key keeps it. prefix holds the steps
// from the outermost record to this one.
void CollectFields(const TypeInfo& record, std::string_view tag_key,
                   std::vector<const FieldInfo*> prefix, std::vector<VisibleField>& out,
                   int depth) {
  std::vector<const FieldInfo*> embedded;
  for (const FieldInfo& f : record.fields()) {
    FieldTag tag = ParseTag(f, tag_key);
    if (tag.skip) continue;
    // An embedded record with a key in its tag is not flattened: it becomes an ordinary field
    // holding a nested object.
    if (f.embedded && tag.name.empty() && f.type().kind == Kind::kRecord) {
      embedded.push_back(&f);
      continue;
    }
    std::string key = tag.name;
    if (key.empty()) {
      key = f.name;
      // An untagged field "MaxSize" keeps that key for JSON and becomes "maxsize" for other tag
      // keys.
      if (tag_key != "json") {
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    bool taken = false;
    for (const auto& v : out) taken = taken || v.key == key;
    if (taken) continue;  // a shallower field of the same key wins
    auto path = prefix;
    path.push_back(&f);
    out.push_back(VisibleField{std::move(key), tag.omitempty, std::move(path)});
  }
  // Bounds the recursion: beyond this depth, embedded records add no more fields.
  if (depth > 16) return;
  for (const FieldInfo* f : embedded) {
    auto path = prefix;
    path.push_back(f);
    CollectFields(f->type(), tag_key, std::move(path), out, depth + 1);
  }
}

}  // namespace

// Each step turns the address of the enclosing record into that of a field in it. The steps before
// the last are embedded records, never references, so no null pointer has to be crossed on the
// way.
void* VisibleField::Reach(void* record) const {
  void* p = record;
  for (const FieldInfo* step : path) p = step->at(p);
  return p;
}

namespace {

// Record types with their visible fields for one tag key, read without a lock: an entry is only
// ever added (under the writers' mutex), its fields before its type, and never changed. Open
// addressing on the type's address; a full table leaves the rest to the locked map.
class FieldIndex {
 public:
  const std::vector<VisibleField>* Find(const TypeInfo* type) const {
    for (std::size_t i = Start(type), n = 0; n < kSize; i = (i + 1) % kSize, ++n) {
      // Pairs with the release store in Add: whoever sees the type here also sees the fields
      // stored before it, so the load of fields can be relaxed.
      const TypeInfo* at = slots_[i].type.load(std::memory_order_acquire);
      if (at == type) return slots_[i].fields.load(std::memory_order_relaxed);
      // Entries are never removed, so an empty slot proves that the type does not sit further
      // along the probe path.
      if (at == nullptr) return nullptr;
    }
    return nullptr;
  }
  // Callers hold the writers' mutex.
  void Add(const TypeInfo* type, const std::vector<VisibleField>* fields) {
    for (std::size_t i = Start(type), n = 0; n < kSize; i = (i + 1) % kSize, ++n) {
      const TypeInfo* at = slots_[i].type.load(std::memory_order_relaxed);
      // Two threads can miss the same type and call Add one after the other; the second one finds
      // it here and leaves it alone.
      if (at == type) return;
      if (at != nullptr) continue;
      // The order matters: with the type stored first, a reader could match it and load a null
      // fields pointer.
      slots_[i].fields.store(fields, std::memory_order_relaxed);
      slots_[i].type.store(type, std::memory_order_release);
      return;
    }
  }

 private:
  static constexpr std::size_t kSize = 1024;
  static std::size_t Start(const TypeInfo* type) {
    // Addresses of TypeInfo objects are multiples of the alignment. Without the division, probes
    // would start at just some of the slots and crowd there; with an alignment of 8, at every
    // eighth.
    return (reinterpret_cast<std::uintptr_t>(type) / alignof(TypeInfo)) % kSize;
  }
  struct Slot {
    std::atomic<const TypeInfo*> type{nullptr};
    std::atomic<const std::vector<VisibleField>*> fields{nullptr};
  };
  Slot slots_[kSize];
};

}  // namespace

// Worked out once per record type and tag key; descriptions live as long as the process. A page
// of records asks once per record, and tasks that decode pages side by side would queue on the
// shared table's lock: the two common tag keys are answered from an index read without one.
// Nothing here belongs to a thread, so a task's thread ends without freeing anything.
const std::vector<VisibleField>& VisibleFields(const TypeInfo& record, std::string_view tag_key) {
  static FieldIndex json_index, yaml_index;
  FieldIndex* index = tag_key == "json" ? &json_index : tag_key == "yaml" ? &yaml_index : nullptr;
  // A miss is not an error: the type may be new or the table full, and the locked map below
  // answers in both cases.
  if (index) {
    if (const auto* known = index->Find(&record)) return *known;
  }
  static std::mutex mu;
  // The vectors sit behind unique_ptr and are never erased, so the references returned and the
  // pointers in the index stay valid while the map grows.
  static std::map<std::pair<const TypeInfo*, std::string>,
                  std::unique_ptr<const std::vector<VisibleField>>>
      cache;
  std::lock_guard lock(mu);
  auto& entry = cache[{&record, std::string(tag_key)}];
  // If CollectFields throws, the entry stays null and the next call tries again.
  if (!entry) {
    auto made = std::make_unique<std::vector<VisibleField>>();
    CollectFields(record, tag_key, {}, *made, 0);
    entry = std::move(made);
  }
  // Also reached when the map knew the type already; Add then changes nothing.
  if (index) index->Add(&record, entry.get());
  return *entry;
}

// Puts the value back to its empty state by kind. Decoder needs this for map slots, which may
// still hold an older value.
void ResetValue(const TypeInfo& t, void* p) {
  switch (t.kind) {
    case Kind::kBool: *static_cast<bool*>(p) = false; break;
    case Kind::kInt:
    case Kind::kOtherInt: SetSigned(t, p, 0); break;
    case Kind::kUint: SetUnsigned(t, p, 0); break;
    case Kind::kFloat32: *static_cast<float*>(p) = 0; break;
    case Kind::kFloat64: *static_cast<double*>(p) = 0; break;
    case Kind::kString: static_cast<std::string*>(p)->clear(); break;
    case Kind::kList:
    case Kind::kArray: t.resize(p, 0); break;
    case Kind::kMap: t.map_clear(p); break;
    case Kind::kReference: t.ref_reset(p); break;
    case Kind::kRecord:
    case Kind::kCustom: t.reset(p); break;
    case Kind::kAny: *static_cast<json*>(p) = nullptr; break;
  }
}

// Null empties the kinds listed here and leaves the others alone: an integer field that holds 5
// still holds 5 after null, and a record keeps its fields.
void DecodeNull(const TypeInfo& t, void* p) {
  switch (t.kind) {
    case Kind::kReference:
    case Kind::kList:
    case Kind::kMap:
    case Kind::kAny:
    case Kind::kCustom: ResetValue(t, p); break;
    default: break;
  }
}

namespace {

// Walks a JSON value and its description together. A mismatch skips just the value concerned, so
// the rest of the target is still filled; Finish has to be called afterwards to learn of the first
// fault.
class Decoder {
 public:
  errors::Status Finish() {
    if (first_) return std::unexpected(first_);
    return {};
  }

  // where is the dotted path of the field being filled, such as "server.port", and is used in
  // messages alone; it is empty at the top.
  void Value(const json& v, const TypeInfo& t, void* p, const std::string& where) {
    if (v.is_null()) {
      DecodeNull(t, p);
      return;
    }
    switch (t.kind) {
      case Kind::kAny: *static_cast<json*>(p) = AsUntyped(v); return;
      case Kind::kCustom:
        if (auto ok = t.custom_decode(v, p); !ok && !first_) first_ = ok.error();
        return;
      // Null was dealt with above, so ref_ensure is asked for an object just when there is a value
      // to put in it.
      case Kind::kReference: Value(v, t.elem(), t.ref_ensure(p), where); return;
      case Kind::kBool:
        if (!v.is_boolean()) return Mismatch(JsonKindName(v), t, where);
        *static_cast<bool*>(p) = v.get<bool>();
        return;
      case Kind::kString:
        if (!v.is_string()) return Mismatch(JsonKindName(v), t, where);
        *static_cast<std::string*>(p) = v.get<std::string>();
        return;
      case Kind::kInt:
      case Kind::kOtherInt: {
        if (!v.is_number()) return Mismatch(JsonKindName(v), t, where);
        // For 8 bits the range is -128 to 127. 64 bits needs its own case because the shift and
        // the negation would not yield the limits of the type.
        int64_t lo = t.bits >= 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (t.bits - 1));
        int64_t hi = t.bits >= 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (t.bits - 1)) - 1;
        // In nlohmann::json is_number_integer is also true for unsigned numbers, so those are
        // excluded here and handled below.
        if (v.is_number_integer() && !v.is_number_unsigned()) {
          int64_t n = v.get<int64_t>();
          if (n < lo || n > hi) return Mismatch(NumberText(v), t, where);
          SetSigned(t, p, n);
          return;
        }
        if (v.is_number_unsigned()) {
          uint64_t n = v.get<uint64_t>();
          // Compared as unsigned, before the cast: 2^63 would otherwise turn negative and slip
          // under the limit.
          if (n > static_cast<uint64_t>(hi)) return Mismatch(NumberText(v), t, where);
          SetSigned(t, p, static_cast<int64_t>(n));
          return;
        }
        // Floating numbers end here, even 5.0; callers that hold doubles run
        // NormalizeWrittenNumbers first.
        return Mismatch(NumberText(v), t, where);
      }
      case Kind::kUint: {
        if (!v.is_number()) return Mismatch(JsonKindName(v), t, where);
        // Shifting a 64-bit one by 64 is undefined, hence the separate case. For 16 bits the limit
        // is 65535.
        uint64_t hi = t.bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << t.bits) - 1;
        // The parser stores non-negative integers as unsigned, but json values built in code may
        // hold them as signed, so both are taken.
        if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
          uint64_t n = v.get<uint64_t>();
          if (n > hi) return Mismatch(NumberText(v), t, where);
          SetUnsigned(t, p, n);
          return;
        }
        return Mismatch(NumberText(v), t, where);
      }
      case Kind::kFloat32: {
        if (!v.is_number()) return Mismatch(JsonKindName(v), t, where);
        double d = v.get<double>();
        // Checked as a double, before the narrowing cast: 1e39 is a valid double but beyond the
        // range of float.
        if (std::fabs(d) > std::numeric_limits<float>::max()) return Mismatch(NumberText(v), t, where);
        *static_cast<float*>(p) = static_cast<float>(d);
        return;
      }
      case Kind::kFloat64:
        if (!v.is_number()) return Mismatch(JsonKindName(v), t, where);
        *static_cast<double*>(p) = v.get<double>();
        return;
      case Kind::kList:
      case Kind::kArray: {
        if (!v.is_array()) return Mismatch(JsonKindName(v), t, where);
        t.resize(p, v.size());
        // The size is asked again after the resize, and elements beyond what the target holds are
        // dropped.
        std::size_t n = std::min(v.size(), t.size(p));
        for (std::size_t i = 0; i < n; ++i) Value(v[i], t.elem(), t.at(p, i), where);
        return;
      }
      case Kind::kMap: {
        if (!v.is_object()) return Mismatch(JsonKindName(v), t, where);
        const TypeInfo& e = t.elem();
        for (const auto& [k, item] : v.items()) {
          void* slot = t.map_slot(p, k);
          // Clears what the key held before, so an object with few fields does not mix with an
          // older value. Keys that the JSON does not name stay in the map.
          ResetValue(e, slot);
          Value(item, e, slot, where);
        }
        return;
      }
      case Kind::kRecord: {
        if (!v.is_object()) return Mismatch(JsonKindName(v), t, where);
        const auto& fields = VisibleFields(t);
        // An exact key is preferred to one that differs in case. Keys come in sorted order, upper
        // case first, so with both "PORT" and "port" present for the field "port", the exact one
        // is decoded last and wins.
        for (const auto& [k, item] : v.items()) {
          const VisibleField* match = nullptr;
          for (const auto& f : fields) {
            if (f.key == k) {
              match = &f;
              break;
            }
          }
          if (!match) {
            for (const auto& f : fields) {
              if (EqualFold(f.key, k)) {
                match = &f;
                break;
              }
            }
          }
          // Keys without a field are ignored.
          if (!match) continue;
          Value(item, match->type(), match->Reach(p),
                where.empty() ? match->key : where + "." + match->key);
        }
        // Runs also when a field above failed, since a mismatch is just recorded.
        if (t.after_decode) t.after_decode(p);
        return;
      }
    }
  }

 private:
  static std::string NumberText(const json& v) { return "number " + v.dump(); }

  void Mismatch(std::string_view what, const TypeInfo& t, const std::string& where) {
    if (first_) return;
    first_ = errors::Foreign(
        where.empty()
            ? fmt::format("json: cannot unmarshal {} into value of type {}", what, t.name)
            : fmt::format("json: cannot unmarshal {} into field {} of type {}", what, where, t.name));
  }

  errors::Error first_;
};

// A double as Go writes it and reads it back: integral values below 1e21 are integer literals.
json WrittenDouble(double d) {
  if (std::trunc(d) == d && std::fabs(d) < 1e21) {
    // The bounds are -2^63 and 2^63; the upper one is excluded because 2^63 does not fit int64_t.
    // The next line takes what still fits unsigned: 3.0 becomes 3 and 1e19 becomes an unsigned
    // integer, while 2.5 and 1e20 stay doubles.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
    if (d >= 0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
  }
  return d;
}

}  // namespace

// Decides what omitempty leaves out. A reference to a zero is not empty, and an untyped slot is
// empty just when it holds null, so 0 or "" in it is still written.
bool IsEmptyValue(const TypeInfo& t, const void* p) {
  switch (t.kind) {
    case Kind::kBool: return !*static_cast<const bool*>(p);
    case Kind::kInt:
    case Kind::kOtherInt: return GetSigned(t, p) == 0;
    case Kind::kUint: return GetUnsigned(t, p) == 0;
    case Kind::kFloat32: return *static_cast<const float*>(p) == 0;
    case Kind::kFloat64: return *static_cast<const double*>(p) == 0;
    case Kind::kString: return static_cast<const std::string*>(p)->empty();
    case Kind::kList:
    case Kind::kArray: return t.size(p) == 0;
    case Kind::kMap: {
      bool empty = true;
      // map_each offers no early end here, so the flag is simply set again for each entry.
      t.map_each(p, [&](const std::string&, const void*) { empty = false; });
      return empty;
    }
    case Kind::kReference: return t.ref_get(p) == nullptr;
    case Kind::kAny: return static_cast<const json*>(p)->is_null();
    case Kind::kCustom: return t.custom_empty(p);
    // omitempty therefore has no effect on a record field, even if all its fields are empty.
    case Kind::kRecord: return false;
  }
  return false;
}

namespace {

errors::Result<json> Encode(const TypeInfo& t, const void* p) {
  switch (t.kind) {
    case Kind::kBool: return json(*static_cast<const bool*>(p));
    case Kind::kInt:
    case Kind::kOtherInt: return json(GetSigned(t, p));
    case Kind::kUint: return json(GetUnsigned(t, p));
    case Kind::kString: return json(*static_cast<const std::string*>(p));
    case Kind::kFloat32:
    case Kind::kFloat64: {
      double d;
      if (t.kind == Kind::kFloat32) {
        // A float is written in its own shortest form, which reads back as that decimal.
        float f = *static_cast<const float*>(p);
        if (!std::isfinite(f)) return std::unexpected(errors::Foreign(
            fmt::format("json: unsupported value: {}", f)));
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, f);
        // Widening 0.1f directly would give 0.10000000149011612; going through its shortest text
        // "0.1" gives the double 0.1.
        std::from_chars(buf, r.ptr, d);
      } else {
        d = *static_cast<const double*>(p);
      }
      if (!std::isfinite(d)) {
        return std::unexpected(errors::Foreign(fmt::format("json: unsupported value: {}", d)));
      }
      return WrittenDouble(d);
    }
    case Kind::kAny: {
      // A copy, so that the normalization does not alter the source.
      json v = *static_cast<const json*>(p);
      NormalizeWrittenNumbers(v);
      return v;
    }
    case Kind::kCustom: {
      json v;
      if (auto ok = t.custom_encode(p, &v); !ok) return std::unexpected(ok.error());
      return v;
    }
    case Kind::kReference: {
      const void* e = t.ref_get(p);
      if (!e) return json(nullptr);
      return Encode(t.elem(), e);
    }
    case Kind::kList:
    case Kind::kArray: {
      json out = json::array();
      std::size_t n = t.size(p);
      for (std::size_t i = 0; i < n; ++i) {
        // The accessor is called with a non-const pointer, hence the cast; the element is only
        // read.
        auto e = Encode(t.elem(), t.at(const_cast<void*>(p), i));
        if (!e) return e;
        out.push_back(std::move(*e));
      }
      return out;
    }
    case Kind::kMap: {
      json out = json::object();
      errors::Error failed;
      t.map_each(p, [&](const std::string& k, const void* v) {
        // The walk cannot be stopped from inside the callback, so after a failure the remaining
        // entries are passed over and the first error is kept.
        if (failed) return;
        auto e = Encode(t.elem(), v);
        if (!e) {
          failed = e.error();
          return;
        }
        out[k] = std::move(*e);
      });
      if (failed) return std::unexpected(failed);
      return out;
    }
    case Kind::kRecord: {
      json out = json::object();
      // Fields of embedded records are written straight into this object, under their own keys,
      // because Reach crosses the levels.
      for (const auto& f : VisibleFields(t)) {
        const TypeInfo& ft = f.path.back()->type();
        const void* fp = f.Reach(const_cast<void*>(p));
        if (f.omitempty && IsEmptyValue(ft, fp)) continue;
        auto e = Encode(ft, fp);
        if (!e) return e;
        out[f.key] = std::move(*e);
      }
      return out;
    }
  }
  return json(nullptr);
}

}  // namespace

// Rewrites doubles in place, at any depth, into the integers they stand for; numbers that are
// integers already are not touched.
void NormalizeWrittenNumbers(json& v) {
  switch (v.type()) {
    case json::value_t::number_float: v = WrittenDouble(v.get<double>()); break;
    case json::value_t::array:
    case json::value_t::object:
      for (auto& e : v) NormalizeWrittenNumbers(e);
      break;
    default: break;
  }
}

// On failure the target may be partly filled, because decoding goes on after the first mismatch.
errors::Status DecodeJsonValue(const json& value, const TypeInfo& type, void* target) {
  Decoder d;
  d.Value(value, type, target, "");
  return d.Finish();
}

errors::Result<json> EncodeJsonValue(const TypeInfo& type, const void* source) {
  return Encode(type, source);
}

}  // namespace yub::addon::utils
