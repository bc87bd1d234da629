// Text, URL and identifier helpers of the add-on tool. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "common/gourl/gourl.h"

namespace yub::addon::utils {

// Equal under Unicode simple case folding (UTF-8 texts; invalid bytes compare as themselves).
bool EqualFold(std::string_view a, std::string_view b);

// The text with every letter in lower case (Unicode simple mapping of UTF-8 text; invalid bytes
// are kept as they are).
std::string ToLower(std::string_view text);

// The parts between occurrences of sep, without the empty ones. An empty sep splits into
// characters.
std::vector<std::string> StringSplitRemoveEmpty(std::string_view text, std::string_view sep);
// Removes every run of characters other than ASCII letters, digits and the blank.
std::string ReplaceAllNonAlphanumericCharacters(std::string_view text);

bool StringArrayContains(const std::vector<std::string>& list, std::string_view text);
bool StringArrayContainsIgnoreCase(const std::vector<std::string>& list, std::string_view text);
bool StringInSlice(std::string_view text, const std::vector<std::string>& list);
bool IntInSlice(std::int64_t value, const std::vector<std::int64_t>& list);

// A URL split into its parts, as the common URL libraries read it (see common/gourl).
using ParsedUrl = gourl::Url;

// Fails with "parse \"<url>\": <why>" (invalid escapes, control characters, bad ports, ...).
errors::Result<ParsedUrl> ParseUrl(std::string_view url);

// The URL parsed and written back in its canonical escaped form ("a b" becomes "a%20b"); a text
// that does not parse fails with the parser's error ("parse \"...\": ...").
errors::Result<std::string> UrlEncoded(std::string_view url);

// Query parameters in their order; a key may come more than once.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Reads "k=v&k2=v2" with "+" as a blank; parameters that do not decode (bad escapes, a ";") are
// left out, as an address's query is read.
QueryValues ParseQuery(std::string_view query);
// "k=v&..." with both sides form-escaped (a blank as "+"), keys in sorted order, the values of
// one key in their order.
std::string EncodeQuery(QueryValues values);

// A new random (version 4) UUID, 36 lower-case characters with hyphens.
std::string NewUuid();

// A float truncated toward zero (0 for NaN, saturated beyond the 64-bit range); an integer
// unchanged; a text read as a decimal integer, 0 when that fails; 0 for a boolean.
std::int64_t AsInt(double value);
std::int64_t AsInt(float value);
std::int64_t AsInt(std::int64_t value);
std::int64_t AsInt(int value);
std::int64_t AsInt(bool value);
std::int64_t AsInt(std::string_view text);
inline std::int64_t AsInt(const char* text) { return AsInt(std::string_view(text)); }
inline std::int64_t AsInt(const std::string& text) { return AsInt(std::string_view(text)); }

}  // namespace yub::addon::utils
