// Helper functions that manifest templates add to the built-ins: indent, nindent, quote, squote.
#pragma once

#include "common/template/value.h"

namespace yub::common::tmpl {

// indent N TEXT: every line of TEXT prefixed with N blanks; nindent: the same after a line feed.
// quote ARGS...: each argument in double quotes with Go escapes, joined by blanks; squote: in
// single quotes, unescaped.
FuncMap HelperFuncs();

// Adds the helpers to funcs, keeping entries already there.
void AddHelpers(FuncMap& funcs);

}  // namespace yub::common::tmpl
