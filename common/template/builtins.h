// The built-in functions other than and/or, which the executor evaluates lazily.
#pragma once

#include <string>
#include <string_view>

#include "common/template/value.h"

namespace yub::common::tmpl::detail {

// Fills out, or sets err and returns false.
using Builtin = bool (*)(Args args, Value& out, std::string& err);

// Null for names that are not plain built-ins (and, or, call, unknown names).
Builtin FindBuiltin(std::string_view name);

}  // namespace yub::common::tmpl::detail
