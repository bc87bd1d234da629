// YAML documents read as JSON values: plain scalars take the types YAML 1.2's core schema gives
// them (null, booleans, integers, floats), quoted scalars stay text. Kubernetes manifests and
// apply bodies arrive in either form, and the rest of the code works on JSON only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace YAML {
class Node;
}

namespace yub::common::yamljson {

// Every non-empty document of a "---"-separated stream, in order; empty documents are dropped.
// The error is the parser's text with its line and column, or "document contains excessive
// aliasing" when aliases would expand the stream far beyond its own size.
std::expected<std::vector<nlohmann::json>, std::string> DecodeDocuments(std::string_view text);

// Exactly one document; none or several is an error.
std::expected<nlohmann::json, std::string> DecodeOne(std::string_view text);

// What a plain scalar's text means under the core schema: null ("", "~", "null" in three
// casings), a boolean ("true"/"false" in three casings), an integer (signed decimal, 0x, 0o, and
// 0b as Go's reader also takes), a float (a decimal with fraction or exponent, ".inf", ".nan",
// and an integer too large for 64 bits), else the text itself.
nlohmann::json PlainScalar(std::string_view text);

// A scalar node's value: quoted ones and those tagged "!!str" or with a tag of their own stay
// text; the others are PlainScalar.
nlohmann::json ScalarValue(const YAML::Node& node);

}  // namespace yub::common::yamljson
