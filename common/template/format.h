// Text forms of values: the default form, print/println joining and printf verbs.
#pragma once

#include <string>
#include <string_view>

#include "common/template/value.h"

namespace yub::common::tmpl::detail {

// Shortest form of a float as "%v" writes it (1e+06, 0.5, 1.234567e+06).
void AppendFloat(std::string& out, double d);
// Double-quoted text with escapes for quotes, backslashes and unprintable characters.
void AppendQuoted(std::string& out, std::string_view s, bool ascii_only = false);

// print: blanks between operands when neither is a text.
void Sprint(std::string& out, Args args);
// println: blanks between all operands and a line feed at the end.
void Sprintln(std::string& out, Args args);
// printf, with the usual verbs, flags, widths and precisions; a bad verb or a missing argument
// shows as "%!v(MISSING)"-style text in the output, as the caller expects.
void Sprintf(std::string& out, std::string_view format, Args args);

// Decodes one UTF-8 character at s[i]; returns 0xFFFD and a length of 1 for a bad byte.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);
void AppendRune(std::string& out, char32_t r);

}  // namespace yub::common::tmpl::detail
