/*
 * Walks a value along its TypeInfo and builds the matching JSON tree. DecodeValue picks a branch
 * by kind and calls itself for the elements of references, lists and maps. Records go to
 * DecodeRecord, which calls back into DecodeValue for the fields it keeps.
 */
#include "addon-tool/utils/map_decoder.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace yub::addon::utils {

using nlohmann::json;

namespace {

// Writes into the caller's object instead of returning one, which lets an embedded record add its
// keys to its parent's. When two fields share a key, the later one wins.
void DecodeRecord(const MapDecoder& d, const TypeInfo& t, const void* p, json& out) {
  for (const FieldInfo& f : t.fields()) {
    auto tag = f.TagValue(d.TagName());
    if (tag && *tag == "-") continue;
    // Without a comma, find gives npos and substr keeps the whole tag. "name,omitempty" gives
    // "name"; ",omitempty" gives an empty key.
    std::string key = tag ? std::string(tag->substr(0, tag->find(','))) : std::string();
    const void* fp = f.at(const_cast<void*>(p));
    if (key.empty()) {
      if (f.embedded && f.type().kind == Kind::kRecord) {
        DecodeRecord(d, f.type(), fp, out);
        continue;
      }
      key = f.name;
    }
    out[key] = d.DecodeValue(f.type(), fp);
  }
}

}  // namespace

json MapDecoder::DecodeValue(const TypeInfo& t, const void* p) const {
  switch (t.kind) {
    case Kind::kBool: return *static_cast<const bool*>(p);
    case Kind::kInt:
    case Kind::kOtherInt:
      // The pointer is read through the type chosen here, so bits must match the stored integer;
      // widths other than 8, 16 and 32 are read as 64.
      switch (t.bits) {
        case 8: return *static_cast<const int8_t*>(p);
        case 16: return *static_cast<const int16_t*>(p);
        case 32: return *static_cast<const int32_t*>(p);
        default: return *static_cast<const int64_t*>(p);
      }
    case Kind::kUint:
      switch (t.bits) {
        case 8: return *static_cast<const uint8_t*>(p);
        case 16: return *static_cast<const uint16_t*>(p);
        case 32: return *static_cast<const uint32_t*>(p);
        default: return *static_cast<const uint64_t*>(p);
      }
    case Kind::kFloat32: {
      // Kept at the float's own precision: 0.1f stays 0.1.
      char buf[64];
      // to_chars writes the shortest text that reads back as the same float; a plain cast to
      // double would give 0.10000000149011612.
      auto r = std::to_chars(buf, buf + sizeof buf, *static_cast<const float*>(p));
      double d = 0;
      std::from_chars(buf, r.ptr, d);
      return d;
    }
    case Kind::kFloat64: return *static_cast<const double*>(p);
    case Kind::kString: return *static_cast<const std::string*>(p);
    case Kind::kAny: return *static_cast<const json*>(p);
    case Kind::kCustom: {
      json out;
      // A failing custom encoder leaves null in the tree; the caller gets no error.
      if (!t.custom_encode(p, &out)) return nullptr;
      return out;
    }
    case Kind::kReference: {
      const void* e = t.ref_get(p);
      return e ? DecodeValue(t.elem(), e) : json(nullptr);
    }
    case Kind::kList:
    case Kind::kArray: {
      // Starting from an array makes an empty list come out as [] and not null.
      json out = json::array();
      std::size_t n = t.size(p);
      for (std::size_t i = 0; i < n; ++i) out.push_back(DecodeValue(t.elem(), t.at(const_cast<void*>(p), i)));
      return out;
    }
    case Kind::kMap: {
      json out = json::object();
      t.map_each(p, [&](const std::string& k, const void* v) { out[k] = DecodeValue(t.elem(), v); });
      return out;
    }
    case Kind::kRecord: {
      json out = json::object();
      DecodeRecord(*this, t, p, out);
      return out;
    }
  }
  return nullptr;
}

}  // namespace yub::addon::utils
