// JSON Schema draft-07 validation by a real validator (Debian's python3-jsonschema under
// /usr/bin/python3), for tests of the schemas the tools declare.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace yub::testsupport {

// The first of the validator's complaints about doc (in sorted order), or "valid"; a schema that
// is not a valid draft-07 schema is a complaint of its own.
std::string Draft7Check(const nlohmann::json& schema, const nlohmann::json& doc);

}  // namespace yub::testsupport
