/*
 * Builds JSON text from a string map, whose own order sorts the keys.
 */
#include "common/gojson/go_json.h"

#include "common/encoding/quote.h"

namespace yub::gojson {

std::string Object(const std::map<std::string, std::string>& values) {
  std::string out = "{";
  for (const auto& [k, v] : values) {
    // Size 1 means only the brace is there, so no comma yet.
    if (out.size() > 1) out += ',';
    out += common::encoding::JsonQuote(k) + ":" + common::encoding::JsonQuote(v);
  }
  return out + "}";
}

}  // namespace yub::gojson
