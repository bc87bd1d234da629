// Standard base64 (RFC 4648 alphabet, padded), strict on input.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace yub::common::encoding {

struct Base64DecodeOptions {
  // Pass over CR and LF anywhere in the text (wrapped PEM-style lines).
  bool skip_line_breaks = false;
};

std::string Base64Encode(std::string_view data);
// The decoded bytes, or the offset in text of the first bad byte: a character outside the
// alphabet, misplaced padding, or the start of a short last group.
std::expected<std::string, std::size_t> Base64Decode(std::string_view text,
                                                     Base64DecodeOptions options = {});

}  // namespace yub::common::encoding
