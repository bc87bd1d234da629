// JSON conveniences of the add-on tool: one document from a stream, a file or a zip entry into a
// typed value, conversion of one value into another through JSON, and the relaxed decoder that
// coerces texts made by templates ("true", "8080") to the kinds of a record's fields. Targets are
// types with a JSON mapping (json_mapping.h). Every failure of opening, reading, decoding or
// encoding comes back wrapped, with no text of its own.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "addon-tool/errors/errors.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::utils {

// A map from text to any value; numbers read into it are doubles.
using JsonMap = std::map<std::string, nlohmann::json>;

errors::Status ParseJsonInto(std::istream& in, const TypeInfo& type, void* target);
errors::Status ParseJsonInto(std::string_view text, const TypeInfo& type, void* target);
errors::Status ParseJsonFileInto(const std::string& path, const TypeInfo& type, void* target);
errors::Status ParseJsonFileFromZipInto(const std::string& archive, const std::string& entry,
                                        const TypeInfo& type, void* target, std::uint64_t max_bytes);
errors::Status ConvertJsonInto(const TypeInfo& from, const void* source, const TypeInfo& to,
                               void* target);
errors::Status UnmarshalJsonRelaxedInto(std::string_view data, const TypeInfo& type, void* target);

// Decodes the first JSON value of the stream into the target; the rest of the stream is not read.
template <class T>
errors::Status ParseJson(std::istream& in, T* target) {
  return ParseJsonInto(in, TypeOf<T>(), target);
}
// The same for a text held already (an answer's body).
template <class T>
errors::Status ParseJson(std::string_view text, T* target) {
  return ParseJsonInto(text, TypeOf<T>(), target);
}

// Decodes the file's JSON into the target; the file is closed in every case.
template <class T>
errors::Status ParseJsonFile(const std::string& path, T* target) {
  return ParseJsonFileInto(path, TypeOf<T>(), target);
}

// The content of the entry of the zip archive whose name (with its folder path) equals `entry`
// without regard to case, with the failures of ParseJsonFileFromZip below.
errors::Result<std::string> ReadFileFromZip(const std::string& archive, const std::string& entry,
                                            std::uint64_t max_bytes);

// Decodes the entry of the zip archive whose name (with its folder path) equals `entry` without
// regard to case. No such entry: "file '<entry>' not found in '<archive>'"; two of them: "file
// '<entry>' is in '<archive>' more than once"; one over max_bytes (limits.h) is refused before
// it is expanded: "file '<name>' in '<archive>' is larger than the limit of <n> MiB". Only the
// headers of the other entries are read.
template <class T>
errors::Status ParseJsonFileFromZip(const std::string& archive, const std::string& entry, T* target,
                                    std::uint64_t max_bytes) {
  return ParseJsonFileFromZipInto(archive, entry, TypeOf<T>(), target, max_bytes);
}

// Writes the source as JSON and reads that JSON into the target; a failed write comes back
// wrapped, a failed read as the decoder gave it.
template <class S, class T>
errors::Status ConvertJsonStructs(const S& source, T* target) {
  return ConvertJsonInto(TypeOf<S>(), &source, TypeOf<T>(), target);
}

// A deep copy made through JSON: integers become doubles, nested values maps and lists.
errors::Result<JsonMap> CloneJsonMap(const JsonMap& source);

// Decodes a JSON object into the record after coercing the values under the record's JSON keys
// to its fields' kinds. A failed coercion leaves the target untouched; the final decoding step
// may have filled some fields before it failed.
template <class T>
errors::Status UnmarshalJsonRelaxed(std::string_view data, T* target) {
  return UnmarshalJsonRelaxedInto(data, TypeOf<T>(), target);
}

// The number as a relaxed text field receives it: the shortest form that reads back to the same
// value, in exponent form when its magnitude is at least 1e6 or below 1e-4.
std::string NumberText(double value);

}  // namespace yub::addon::utils
