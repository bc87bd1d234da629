// UTF-8 text: validity, decoding one character, and the check for key-like texts.
#pragma once

#include <cstddef>
#include <string_view>

namespace yub::common::encoding {

// Length (1 to 4) of the valid UTF-8 sequence at s[i], or 0 (overlong forms, surrogates and
// code points above U+10FFFF are invalid).
size_t Utf8SequenceLength(std::string_view s, size_t i);
// Every byte of s belongs to a valid UTF-8 sequence.
bool IsValidUtf8(std::string_view s);
// The code point of the valid sequence of length n at s[i].
char32_t Utf8CodePoint(std::string_view s, size_t i, size_t n);

// True when text holds a control character (C0, DEL or C1) anywhere, or begins or ends with
// white space (ASCII or Unicode): such a key looks like another one, or splits the line that
// holds it.
bool HasControlOrEdgeSpace(std::string_view text);

}  // namespace yub::common::encoding
