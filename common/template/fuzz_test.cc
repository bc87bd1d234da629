// Random templates, from a soup of the language's own pieces and from raw bytes: parsing and
// executing them must end with a result or an error, never a crash or a hang. The count can be
// raised with YUB_TEMPLATE_FUZZ_ITERATIONS for longer runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include "common/template/helpers.h"
#include "common/template/json.h"
#include "common/template/template.h"

namespace yub::common::tmpl {
namespace {

const char* const kPieces[] = {
    "{{", "}}", "{{- ", " -}}", "{{/*", "*/}}", " ", "\n", "|", "(", ")", ":=", "=", ",", ".", "$",
    "$x", "$y", ".a", ".b", ".a.b", ".c", "if", "else", "end", "range", "with", "define", "template",
    "block", "break", "continue", "nil", "true", "false", "\"s\"", "\"\\n\"", "`raw`", "'c'", "1",
    "-2", "3.5", "1e9", "0x1F", "and", "or", "not", "len", "index", "slice", "print", "printf",
    "println", "html", "js", "urlquery", "call", "eq", "ne", "lt", "le", "gt", "ge", "fail",
    "indent", "quote", "\"%d %s %v %q %x %5.2f %*d %[2]v\"", "\"a\"", "text", "\\", "\"", "`", "'",
    "{{define \"t\"}}", "{{template \"t\" .}}", "{{end}}", "{{range $i, $e := .a}}", "{{if .b}}",
};

std::string RandomTemplate(std::mt19937& rng) {
  std::string s;
  int n = std::uniform_int_distribution<int>(1, 40)(rng);
  bool raw = std::uniform_int_distribution<int>(0, 9)(rng) == 0;
  for (int i = 0; i < n; ++i) {
    if (raw) {
      s += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    } else {
      s += kPieces[std::uniform_int_distribution<size_t>(0, std::size(kPieces) - 1)(rng)];
    }
  }
  return s;
}

TEST(TemplateFuzz, RandomInputsEndWithResultOrError) {
  long iterations = 20000;
  if (const char* env = std::getenv("YUB_TEMPLATE_FUZZ_ITERATIONS")) iterations = std::atol(env);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(iterations > 20000 ? 3600 : 60);
  std::mt19937 rng(12345);
  FuncMap funcs = HelperFuncs();
  funcs["fail"] = [](Args) -> Result { return std::unexpected(Fail("failed")); };
  Value data = FromJson(nlohmann::json::parse(
      R"({"a": [1, "x", null, {"b": 2}], "b": {"a": {"b": "deep"}, "c": []}, "c": null})"));
  Limits limits{.max_depth = 50, .max_steps = 20000, .max_output = 1 << 16};
  long parsed = 0, executed = 0;
  for (long i = 0; i < iterations && std::chrono::steady_clock::now() < deadline; ++i) {
    std::string text = RandomTemplate(rng);
    auto t = Template::Parse("f", text, funcs);
    if (!t) {
      ASSERT_GE(t.error().line, 1) << text;
      ASSERT_GE(t.error().column, 1) << text;
      continue;
    }
    ++parsed;
    std::string out;
    auto r = t->Execute(out, data, funcs, limits);
    if (r) ++executed;
    ASSERT_LE(out.size(), limits.max_output) << text;
  }
  // The soup must reach the executor, or the loop only tests the lexer.
  EXPECT_GT(parsed, 0);
  EXPECT_GT(executed, 0);
}

}  // namespace
}  // namespace yub::common::tmpl
