// Lexer and parser: template text to trees.
#pragma once

#include <expected>
#include <string_view>

#include "common/template/ast.h"
#include "common/template/template.h"

namespace yub::common::tmpl::detail {

// The built-in functions; the parser accepts these names without a caller table.
bool IsBuiltin(std::string_view name);

// Parses text as template `name` and adds its trees to set (which keeps a copy of the text).
std::expected<void, Error> ParseInto(Set& set, std::string_view name, std::string_view text,
                                     const FuncMap& funcs);

// Line and column of a byte offset in text.
Pos PosOf(std::string_view text, size_t offset);

}  // namespace yub::common::tmpl::detail
