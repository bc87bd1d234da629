// Turns a typed value into a tree of generic maps and lists keyed by tag names, as the trigger
// document is built: every described field under the first part of its tag (the field name when
// that is empty), fields tagged "-" left out, untagged embedded records merged into their
// parent. Tag options such as omitempty have no effect: empty values are kept. Only the trigger
// runner needs it, so the full JSON header is fine here.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::utils {

class MapDecoder {
 public:
  MapDecoder() = default;
  explicit MapDecoder(std::string tag_name) : tag_name_(std::move(tag_name)) {}

  // The same decoder, now reading this tag.
  MapDecoder& WithTagName(std::string tag_name) {
    tag_name_ = std::move(tag_name);
    return *this;
  }
  const std::string& TagName() const { return tag_name_; }

  template <class T>
  nlohmann::json Decode(const T& value) const {
    return DecodeValue(TypeOf<T>(), &value);
  }
  nlohmann::json DecodeValue(const TypeInfo& type, const void* value) const;

 private:
  std::string tag_name_ = "map";
};

// A decoder reading the "map" tag.
inline MapDecoder NewMapDecoder() { return MapDecoder(); }

}  // namespace yub::addon::utils
