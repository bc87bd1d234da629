// YAML documents read as JSON values: plain scalars take the types YAML 1.2's core schema gives
// them (null, booleans, integers, floats), quoted scalars stay text. Kubernetes manifests and
// apply bodies arrive in either form, and the rest of the code works on JSON only.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace YAML {
class Node;
}

namespace yub::common::yamljson {

// Aliases make a graph of the parsed nodes; expanded into a tree they can grow exponentially
// (a "billion laughs" document). Every reader of YAML turns the nodes into values against one
// budget of kMaxValues, fixed: a budget that grew with the text could be raised by padding (a
// long comment costs nothing to parse). No manifest or configuration comes near it; past it the
// document is refused with kExcessiveAliasing.
class AliasBudget {
 public:
  static constexpr std::size_t kMaxValues = 150'000;
  AliasBudget() = default;
  // Takes one value; false once the budget is used up.
  bool Spend() {
    if (left_ == 0) return false;
    --left_;
    return true;
  }

 private:
  std::size_t left_ = kMaxValues;
};
inline constexpr char kExcessiveAliasing[] = "document contains excessive aliasing";

// Values nest at most boundedjson::kMaxDepth deep (the bound of outside JSON): the walks that
// turn nodes into values, and later copy or dump them, recurse once per level. An alias inside
// its own anchor ("&s [*s]") would nest without end: it is named as such.
inline constexpr char kAliasInOwnAnchor[] = "alias refers to its own anchor";
std::string TooDeepText();  // "nesting deeper than 512 levels"

// For a walk past the depth bound: kAliasInOwnAnchor when the node is one of the nodes on the
// path to it (outermost first), else TooDeepText().
std::string DepthError(const std::vector<YAML::Node>& path, const YAML::Node& node);

// Every non-empty document of a "---"-separated stream, in order; empty documents are dropped.
// The error is the parser's text with its line and column, "document contains excessive
// aliasing" past the alias budget, or the depth error.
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
