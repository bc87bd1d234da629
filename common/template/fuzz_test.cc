// Random templates, from a soup of the language's own pieces and from raw bytes: parsing and
// executing them must end with a result or an error, never a crash or a hang. The count can be
// raised with YUB_TEMPLATE_FUZZ_ITERATIONS for longer runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include "common/template/helpers.h"
#include "common/template/json.h"
#include "common/template/template.h"

namespace yub::common::tmpl {
namespace {

// Builds template texts with RandomTemplate, either by mutating a seed or by joining pieces or raw
// bytes, then parses each text and, when that succeeds, executes it against one fixed data value.
// The random engine goes by reference through the helpers, so a run is one sequence of draws from
// a fixed seed. A failed parse must report a usable position, an execution must respect the output
// limit, and two counters at the end show how many texts got past the parser and the executor.
const char* const kPieces[] = {
    "{{", "}}", "{{- ", " -}}", "{{/*", "*/}}", " ", "\n", "|", "(", ")", ":=", "=", ",", ".", "$",
    "$x", "$y", ".a", ".b", ".a.b", ".c", "if", "else", "end", "range", "with", "define", "template",
    "block", "break", "continue", "nil", "true", "false", "\"s\"", "\"\\n\"", "`raw`", "'c'", "1",
    "-2", "3.5", "1e9", "0x1F", "and", "or", "not", "len", "index", "slice", "print", "printf",
    "println", "html", "js", "urlquery", "call", "eq", "ne", "lt", "le", "gt", "ge", "fail",
    "indent", "quote", "\"%d %s %v %q %x %5.2f %*d %[2]v\"", "\"a\"", "text", "\\", "\"", "`", "'",
    "{{define \"t\"}}", "{{template \"t\" .}}", "{{end}}", "{{range $i, $e := .a}}", "{{if .b}}",
};

// Well-formed templates that the mutations start from.
const char* const kSeeds[] = {
    "{{range $i, $e := .a}}{{$i}}={{$e}}{{else}}none{{end}}",
    "{{if .b}}{{with .b.a}}{{.b}}{{end}}{{else if .c}}c{{else}}d{{end}}",
    "{{define \"t\"}}[{{.}}]{{end}}{{template \"t\" .a}}{{block \"u\" .b}}{{.}}{{end}}",
    "{{$x := index .a 3}}{{$x.b}} {{printf \"%5.2f|%-4d|%q|%v\" 1.5 2 \"s\" .b}}",
    "{{- /* c */ -}} {{ .a | len | printf \"%d\" }} {{ slice \"abcdef\" 1 3 }}",
    "{{range .a}}{{if eq . 1}}{{continue}}{{end}}{{if not .}}{{break}}{{end}}{{.}}{{end}}",
    "{{and .a .b}} {{or .c 0}} {{html \"<\"}} {{js \"'\"}} {{urlquery \"a b\"}} {{call .c}}",
    "{{quote .b}} {{indent 2 \"a\\nb\"}} {{lt 1 2}} {{ge 2.5 1.5}} {{ne `a` `b`}} {{fail}}",
};

// Makes one to four edits, each on the result of the one before. The position is drawn inside the
// text, so on a non-empty text an insertion lands before an existing character and never at the
// very end. The empty check matters because size() - 1 would wrap around to a huge upper bound.
std::string Mutate(std::mt19937& rng, std::string s) {
  int n = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int i = 0; i < n; ++i) {
    size_t at = s.empty() ? 0 : std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng);
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      // The count may run past the end, since erase cuts it to what is left: erasing 4 at the last
      // character removes 1.
      case 0: if (!s.empty()) s.erase(at, std::uniform_int_distribution<size_t>(1, 4)(rng)); break;
      case 1: s.insert(at, 1, static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng))); break;
      case 2: if (!s.empty()) s[at] = static_cast<char>(std::uniform_int_distribution<int>(32, 126)(rng)); break;
      default: s.insert(at, kPieces[std::uniform_int_distribution<size_t>(0, std::size(kPieces) - 1)(rng)]);
    }
  }
  return s;
}

std::string RandomTemplate(std::mt19937& rng) {
  // Half of the texts start from a seed, because pure soup seldom forms a complete range or if
  // with its end.
  if (std::uniform_int_distribution<int>(0, 1)(rng) == 0)
    return Mutate(rng, kSeeds[std::uniform_int_distribution<size_t>(0, std::size(kSeeds) - 1)(rng)]);
  std::string s;
  int n = std::uniform_int_distribution<int>(1, 40)(rng);
  // Drawn once for the whole text, so a text is all raw bytes (about one in ten here) or all
  // pieces, not a mix.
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
  // The clock is read between iterations, so it ends a slow run but cannot interrupt a single
  // template that hangs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(iterations > 20000 ? 3600 : 60);
  std::mt19937 rng(12345);
  FuncMap funcs = HelperFuncs();
  funcs["fail"] = [](Args) -> Result { return std::unexpected(Fail("failed")); };
  Value data = FromJson(nlohmann::json::parse(
      R"({"a": [1, "x", null, {"b": 2}], "b": {"a": {"b": "deep"}, "c": []}, "c": null})"));
  // Random text can define a template that calls itself, so the executor gets small bounds. The
  // output bound, 1 << 16 or 65536 bytes, is asserted below even when execution failed.
  Limits limits{.max_depth = 50, .max_steps = 20000, .max_output = 1 << 16};
  long parsed = 0, executed = 0;
  for (long i = 0; i < iterations && std::chrono::steady_clock::now() < deadline; ++i) {
    std::string text = RandomTemplate(rng);
    auto t = Template::Parse("f", text, funcs);
    if (!t) {
      // Positions in parse errors count from 1, so a 0 here means that an error was made without
      // its place.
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
  EXPECT_GT(parsed, iterations / 20);
  // With the default 20000 iterations this asks for more than 500 clean executions, and the line
  // above for more than 1000 parses. Both use the requested count, not the number done before the
  // deadline.
  EXPECT_GT(executed, iterations / 40);
  std::printf("%ld templates, %ld parsed, %ld executed without error\n", iterations, parsed, executed);
}

}  // namespace
}  // namespace yub::common::tmpl
