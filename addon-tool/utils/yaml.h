// YAML reading and writing of records described for the tool's JSON mapping (json_mapping.h).
// Keys come from the fields' `yaml` tags (falling back to the `json` tag's key) and match
// exactly, with case; keys that the record does not declare are ignored. A plain scalar goes into
// a text field as written ("1.0" stays "1.0"); untyped slots (nlohmann::json) get the core
// schema's kinds (common/yamljson's PlainScalar), and a boolean field takes YAML 1.1's yes, no,
// on and off too. `omitempty` leaves out empty values, and records whose every field is empty.
// Aliases expand against common/yamljson's AliasBudget ("yaml: document contains excessive
// aliasing"); keys the record does not declare are skipped unexpanded.
// Stateless and thread-safe.
#pragma once

#include <istream>
#include <string>

#include "addon-tool/errors/errors.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::utils {

// Decodes the first YAML document of the stream; no document at all fails with "EOF".
errors::Status ParseYamlInto(std::istream& in, const TypeInfo& type, void* target);
errors::Result<std::string> EncodeYamlFrom(const TypeInfo& type, const void* source);

template <class T>
errors::Status ParseYaml(std::istream& in, T* target) {
  return ParseYamlInto(in, TypeOf<T>(), target);
}

// One YAML document in block style, ended by a line feed.
template <class T>
errors::Result<std::string> EncodeYaml(const T& source) {
  return EncodeYamlFrom(TypeOf<T>(), &source);
}

}  // namespace yub::addon::utils
