// JSON objects written the way the peers of this system expect it: compact, object keys in
// ascending byte order, "<", ">" and "&" escaped as \u003c, \u003e, \u0026, U+2028 and U+2029
// escaped, invalid UTF-8 replaced by U+FFFD (strings as common/encoding's JsonQuote writes them).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace yub::gojson {

// A compact object of text values, keys in byte order.
std::string Object(const std::map<std::string, std::string>& values);

}  // namespace yub::gojson
