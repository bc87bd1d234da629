// YAML documents read as JSON values: plain scalars take the types YAML 1.2's core schema gives
// them (null, booleans, integers, floats), quoted scalars stay text. Kubernetes manifests and
// apply bodies arrive in either form, and the rest of the code works on JSON only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace yub::common::yamljson {

// Every non-empty document of a "---"-separated stream, in order; empty documents are dropped.
// The error is the parser's text with its line and column.
std::expected<std::vector<nlohmann::json>, std::string> DecodeDocuments(std::string_view text);

// Exactly one document; none or several is an error.
std::expected<nlohmann::json, std::string> DecodeOne(std::string_view text);

}  // namespace yub::common::yamljson
