/*
 * Builds the map of text functions that templates can call and merges it into a caller's map. The
 * entries take their arguments as one list and hand back a Value or an error. The two indenting
 * entries share Indent, while the two quoting ones join their arguments in a loop that skips nil.
 */
#include "common/template/helpers.h"

#include <fmt/format.h>

#include "common/template/format.h"

namespace yub::common::tmpl {

namespace {

// A value as these helpers take a text: texts as they are, other values in their default form.
std::string TextOf(const Value& v) {
  if (v.kind() == Value::Kind::kString) return v.as_string();
  return v.Text();
}

// Pads the start and then after each line feed, so text that ends in a line feed ends in a pad.
Result Indent(Args args, bool newline) {
  if (args.size() != 2) return std::unexpected(Fail(fmt::format("wrong number of args: want 2 got {}", args.size())));
  if (args[0].kind() != Value::Kind::kInt)
    return std::unexpected(Fail(fmt::format("indent width must be a whole number, got {}", args[0].TypeName())));
  int64_t n = args[0].as_int();
  // Must come before the cast to size_t, where a negative width would become huge.
  if (n < 0 || n > 1024) return std::unexpected(Fail(fmt::format("indent width {} out of range", n)));
  std::string pad(static_cast<size_t>(n), ' ');
  std::string in = TextOf(args[1]);
  std::string out = newline ? "\n" + pad : pad;
  for (char c : in) {
    out += c;
    if (c == '\n') out += pad;
  }
  return Value(std::move(out));
}

}  // namespace

FuncMap HelperFuncs() {
  FuncMap m;
  m["indent"] = [](Args a) { return Indent(a, false); };
  m["nindent"] = [](Args a) { return Indent(a, true); };
  m["quote"] = [](Args args) -> Result {
    std::string out;
    bool first = true;
    for (const auto& v : args) {
      if (v.is_nil()) continue;
      if (!first) out += ' ';
      first = false;
      detail::AppendQuoted(out, TextOf(v));
    }
    return Value(std::move(out));
  };
  m["squote"] = [](Args args) -> Result {
    std::string out;
    bool first = true;
    for (const auto& v : args) {
      if (v.is_nil()) continue;
      if (!first) out += ' ';
      first = false;
      out += '\'';
      out += TextOf(v);
      out += '\'';
    }
    return Value(std::move(out));
  };
  return m;
}

void AddHelpers(FuncMap& funcs) {
  for (auto& [k, f] : HelperFuncs()) funcs.try_emplace(k, std::move(f));
}

}  // namespace yub::common::tmpl
