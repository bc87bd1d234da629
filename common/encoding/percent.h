// Percent-encoding of URL parts and form fields (RFC 3986): the unreserved characters
// (letters, digits and "-._~") stay, every other byte becomes "%XX" with upper-case hex digits.
// Pure functions of the bytes, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace yub::common::encoding {

// A path segment or query value; with keep_slash "/" stays too, for a whole path (the
// canonical URI of a signed request).
std::string PercentEncode(std::string_view text, bool keep_slash = false);

// One segment of a request path, whatever the text: PercentEncode, and "." and ".." spelled
// "%2E" and "%2E%2E", so that no client or server takes them for a step up the path.
std::string PathSegment(std::string_view text);

// A field of an application/x-www-form-urlencoded body or query, as Go's url.QueryEscape
// writes it: PercentEncode, but a blank becomes "+".
std::string FormEscape(std::string_view text);

}  // namespace yub::common::encoding
