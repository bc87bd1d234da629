// Runs tables of templates through this engine and through Go's text/template (a small Go
// program built from oracle/main.go with the local toolchain, standard library only) and
// compares output, or that both fail in the same phase.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <random>
#include <nlohmann/json.hpp>

#include "common/template/json.h"
#include "common/template/template.h"
#include "testing/go_program.h"
#include "testing/process.h"

namespace yub::common::tmpl {
namespace {

using testsupport::RunProgram;

// Holds one template with its JSON data and, below, the machinery that runs it on both sides.
// Compare sends a whole list of cases to the Go program in one process, runs the same cases
// through RunOurs, and matches the two lists by position. The hand-written tables cover one area
// of the language each, and Generator adds random templates and printf calls on top. The two sides
// agree when both succeed with equal output, or both fail in the same phase with equal output
// before an execution failure. The functions of TestFuncs are part of that contract, so a change
// there needs the same change in the Go program.
struct Case {
  std::string templ;
  // JSON text, not a value. A case without data thus runs with a null dot.
  std::string data = "null";
};

// Functions both sides know (the Go program registers the same).
FuncMap TestFuncs() {
  // Each function checks the count and kinds of its arguments itself, since an entry receives a
  // plain argument list. A wrong call then becomes an execution error instead of an out-of-range
  // read.
  FuncMap m;
  m["fail"] = [](Args a) -> Result {
    if (a.size() != 1 || a[0].kind() != Value::Kind::kString)
      return std::unexpected(Fail("wrong arguments"));
    // The argument becomes the error message, which lets a table place a failure at a chosen point
    // and see whether it is reached.
    return std::unexpected(Fail(a[0].as_string()));
  };
  m["upper"] = [](Args a) -> Result {
    if (a.size() != 1 || a[0].kind() != Value::Kind::kString)
      return std::unexpected(Fail("wrong arguments"));
    std::string s = a[0].as_string();
    // Works byte by byte. The cast to unsigned char is required, because toupper has undefined
    // behaviour for negative values, which the bytes of UTF-8 characters can be where char is
    // signed.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value(s);
  };
  m["ident"] = [](Args a) -> Result {
    if (a.size() != 1) return std::unexpected(Fail("wrong arguments"));
    // Hands the value back as it came, so a table can send null, missing and map values through a
    // function call and then read fields from the result.
    return a[0];
  };
  m["pair"] = [](Args a) -> Result {
    if (a.size() != 2) return std::unexpected(Fail("wrong arguments"));
    return Value(Array{a[0], a[1]});
  };
  // Returns a function as a value, which gives the call builtin something to call. In "call adder
  // 1 2" the name adder is first evaluated without arguments, then the returned function gets 1
  // and 2 and yields 3.
  m["adder"] = [](Args a) -> Result {
    if (!a.empty()) return std::unexpected(Fail("wrong arguments"));
    return Value::Function([](Args b) -> Result {
      if (b.size() != 2 || b[0].kind() != Value::Kind::kInt || b[1].kind() != Value::Kind::kInt)
        return std::unexpected(Fail("wrong arguments"));
      return Value(b[0].as_int() + b[1].as_int());
    });
  };
  return m;
}

std::string Oracle() {
  // A function-local static, so the Go program is built on first use and shared by the tests of
  // this process. A failed build is remembered as well and not tried again; its message goes to
  // stderr once, and Compare then stops each test.
  static std::string path = [] {
    auto bin = testsupport::BuildGoProgram(testsupport::Source("common/template/oracle/main.go"),
                                           testsupport::BuildDir("common/template/oracle"));
    if (!bin) std::fprintf(stderr, "%s\n", bin.error().c_str());
    return bin.value_or("");
  }();
  return path;
}

// Result of one case on one side. When ok is false, exec tells the phases apart, and out may still
// hold text written before the failure.
struct Outcome {
  bool ok = false;
  bool exec = false;  // the failure happened while executing
  std::string out;
  std::string err;
};

// Runs one case through this engine. Functions are given to Parse as well as to Execute, so an
// unknown name can be refused while parsing. The template is named "t", which matters to the table
// case that defines a template of that same name.
Outcome RunOurs(const Case& c) {
  FuncMap funcs = TestFuncs();
  auto t = Template::Parse("t", c.templ, funcs);
  if (!t) return {false, false, "", t.error().text()};
  Value data = FromJson(nlohmann::json::parse(c.data));
  std::string out;
  auto r = t->Execute(out, data, funcs);
  // Keeps the partial output: for "before {{fail "boom"}} after" that is "before ", which Compare
  // checks against the Go side.
  if (!r) return {false, true, out, r.error().text()};
  return {true, false, out, ""};
}

void Compare(const std::vector<Case>& cases) {
  // Starts as an explicit array, so that an empty list of cases is sent as [] and not as null.
  nlohmann::json in = nlohmann::json::array();
  for (const auto& c : cases)
    in.push_back({{"template", c.templ}, {"data", nlohmann::json::parse(c.data)}});
  // A fatal assertion leaves Compare but not its caller. The tests call Compare as their last
  // step, so nothing runs on a broken result.
  ASSERT_FALSE(Oracle().empty()) << "the Go program did not build";
  // One process serves the whole batch, as starting one per case would be slow for thousands of
  // generated cases. dump() throws on invalid UTF-8, so templates must be valid UTF-8 text.
  auto r = RunProgram({Oracle(), "cases"}, {.stdin_data = in.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto results = nlohmann::json::parse(r.out);
  // Results carry no name or index of their own; they are matched by position, and a differing
  // count would pair the wrong cases.
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& g = results[i];
    Outcome go{g["ok"].get<bool>(), false, g["out"].get<std::string>(), g["err"].get<std::string>()};
    // The phase on the Go side is read from the error text: text/template puts 'executing "name"'
    // into execution errors, while parse errors lack it. A message without this mark counts as a
    // parse failure.
    go.exec = !go.ok && go.err.find(": executing \"") != std::string::npos;
    Outcome ours = RunOurs(cases[i]);
    // Adds template and data to the failures reported in this iteration, so a generated case can
    // be copied into a table without its seed.
    SCOPED_TRACE("template: " + cases[i].templ + "\ndata: " + cases[i].data);
    EXPECT_EQ(ours.ok, go.ok) << "ours: " << ours.err << "\ngo: " << go.err;
    if (go.ok && ours.ok) {
      EXPECT_EQ(ours.out, go.out);
    }
    if (!go.ok && !ours.ok) {
      // The wording of the errors may differ between the sides; the phase may not.
      EXPECT_EQ(ours.exec, go.exec) << "ours: " << ours.err << "\ngo: " << go.err;
      if (ours.exec && go.exec) {
        // Output is compared on failure only when both sides were executing, since a template that
        // does not parse writes nothing.
        EXPECT_EQ(ours.out, go.out) << "output before the failure";
      }
    }
  }
}

constexpr const char* kData = R"({
  "s": "hello", "e": "", "i": 42, "z": 0, "neg": -7, "f": 2.5, "big": 1e21, "small": 0.00001,
  "t": true, "no": false, "n": null,
  "arr": [1, "two", 3.5, null, true], "ints": [3, 1, 2], "empty": [], "strs": ["a", "b", "c"],
  "obj": {"b": 2, "a": 1, "c": {"d": "deep"}}, "eobj": {},
  "users": [{"name": "ann", "age": 31, "tags": ["x", "y"]}, {"name": "bob", "age": 25, "tags": []}],
  "html": "<a href=\"x\">'&'</a>", "uni": "héllo wörld ☃", "ctl": "a\tb\nc\u0001"
})";

// A trim marker needs a blank next to its dash. "a {{- " b " -}} c" loses the blanks outside the
// action but keeps those in the string, giving "a b c", while "{{-3}}" has no blank and is the
// number -3. Comments must fill their whole action, so a space before the closing braces without a
// trim dash is an error.
TEST(GoCompat, TextTrimAndComments) {
  Compare({
      {"plain text"},
      {""},
      {"a {{- \" b \" -}} c"},
      {"a  \n {{- 1}}  \n  {{- 2 -}}  \n b"},
      {"{{-3}}"},
      {"x{{/* a comment */}}y"},
      {"x {{- /* trimmed */ -}} y"},
      {"x{{/* unclosed }}"},
      {"x{{/* c */ }}"},
      {"{{ /* c */ }}"},
      {"{{.s}"},
      {"{{.s"},
      {"}} {{ {{"},
      {"{{\n.s\n}}", kData},
      {"a{{- -}}b"},
      {"{{ 1 -}}\n\n\t x"},
      {"{{1}}-}}"},
      {"a \r\n{{- .s -}}\r\n b", kData},
      {"{{if .t -}}\n  x\n{{- else -}}\n  y\n{{- end}}", kData},
      {"{{/* multi\nline */}}z{{/* a }} b */}}c{{/**/}}"},
      {"x {{- /* x */}} {{/* y */ -}} z"},
      {"{{-/* x */}}"},
      {"{{ /* x */}}"},
      {"{{/* x */ 1}}"},
      {"{{\t.s\r\n-}}  x", kData},
      {"{{.s -}}"},
      {"{{.s-}}", kData},
      {"{{ -}}"},
  });
}

// Covers field chains through null and missing keys, and variable scope. With $x at 1, an inner
// "$x = 2" changes the outer variable, then "$x := 3" declares a new one that ends with the if, so
// the scope case prints "32". Maps are visited in string order of their keys: 10, 9, B, _, a, b,
// with "10" before "9".
TEST(GoCompat, FieldsAndVariables) {
  Compare({
      {"{{.s}} {{.i}} {{.f}} {{.t}} {{.n}} {{.missing}}", kData},
      {"{{.}}", kData},
      {"{{.obj}} {{.arr}} {{.empty}} {{.eobj}} {{.users}}", kData},
      {"{{.obj.c.d}} {{.obj.c.x}} {{.missing.x.y}}", kData},
      {"{{.n.x}}", kData},
      {"{{.s.x}}", kData},
      {"{{.i.x}}", kData},
      {"{{.arr.x}}", kData},
      {"{{.}}"},
      {"{{.x}}"},
      {"{{.obj.a 1}}", kData},
      {"{{1 | .obj.a}}", kData},
      {"{{$}} {{$.s}}", R"({"s":"q"})"},
      {"{{$x := .s}}{{$x}} {{$x = 5}}{{$x}}", kData},
      {"{{$x := .obj}}{{$x.c.d}}", kData},
      {"{{$x}}"},
      {"{{$x = 1}}"},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}"},
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{$x := 3}}{{$x}}{{end}}{{$x}}"},
      {"{{$x := .n}}{{$x}} {{print $x}} {{$x.y}}", kData},
      {"{{(.obj).a}} {{(.obj.c).d}} {{(ident .obj).c.d}}", kData},
      {"{{\"s\".x}}"},
      {"{{nil.x}}"},
      {"{{$.users}}", kData},
      {"{{.big}} {{.small}} {{.neg}} {{.z}}", kData},
      {"{{.uni}} {{.ctl}}", kData},
      {"{{.a_b}} {{._x}} {{.A1}}", R"({"a_b":1,"_x":2,"A1":3})"},
      {"{{.a-b}}", R"({"a":1})"},
      {"{{.1a}}", kData},
      {"{{$x := 1}}{{$x := 2}}{{$x}}"},
      {"{{$x, $y := 1}}"},
      {"{{$x, $y := .ints}}"},
      {"{{.a}} {{.b}} {{.c}} {{.d}} {{.e}} {{.f}} {{printf \"%T %T %T\" .a .b .c}}",
       R"({"a": 1.0, "b": 12345678901234567890, "c": 9223372036854775807, "d": -0, "e": 1.5e300, "f": 0.1})"},
      {"{{.héllo}} {{.ünï}}", R"({"héllo": 1, "ünï": "x"})"},
      {"{{range $k, $v := .}}{{$k}}={{$v}};{{end}}", R"({"b": 1, "a": 2, "B": 3, "_": 4, "10": 5, "9": 6})"},
      {"{{.}}", R"([[1, [2, []]], {}, "", null])"},
  });
}

// Number forms follow Go's literals: 0x1F is 31, 017 and 0o17 are 15, and 'a' prints as 97. The
// failing cases probe the edges: 08 is not octal, 18446744073709551615 does not fit a signed
// 64-bit integer, and a quoted string may not span lines although a raw one may. A constant also
// takes no arguments and cannot receive a piped value.
TEST(GoCompat, Constants) {
  Compare({
      {"{{1}} {{-1}} {{+1}} {{1.5}} {{1e3}} {{1.0}} {{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}}"},
      {"{{'a'}} {{'\\n'}} {{'\\x41'}} {{'\\u00e9'}} {{'é'}}"},
      {"{{\"a\\tb\\\\c\\\"d\\u00e9\\x41\\101\"}}"},
      {"{{`raw \\n \"q\" {{x}}`}}"},
      {"{{`multi\nline`}}"},
      {"{{true}} {{false}}"},
      {"{{nil}}"},
      {"{{print nil}}"},
      {"{{0x1p4}} {{.5}} {{1e-7}} {{123456789.0}} {{100000.0}} {{1e20}}"},
      {"{{99999999999999999999}}"},
      {"{{9223372036854775807}} {{-9223372036854775808}}"},
      {"{{18446744073709551615}}"},
      {"{{08}}"},
      {"{{1__0}}"},
      {"{{1x}}"},
      {"{{'ab'}}"},
      {"{{''}}"},
      {"{{\"unterminated}}"},
      {"{{\"a\nb\"}}"},
      {"{{`unterminated}}"},
      {"{{'\\q'}}"},
      {"{{\"\\q\"}}"},
      {"{{\"\\'\"}}"},
      {"{{1 2}}"},
      {"{{\"x\" 2}}"},
      {"{{. 1}}", kData},
      {"{{1 | 2}}"},
      {"{{.s | \"x\"}}", kData},
  });
}

// The long if case numbers its branches, so the output names the values that count as true: "6789"
// for s, arr, obj and f. A break ends the innermost range, so the case with tags still prints both
// user names. Variables declared by if, with or range end with that block, and using them later is
// a parse failure.
TEST(GoCompat, IfWithRange) {
  Compare({
      {"{{if .t}}y{{else}}n{{end}} {{if .no}}y{{else}}n{{end}} {{if .missing}}y{{end}}", kData},
      {"{{if .e}}1{{end}}{{if .z}}2{{end}}{{if .empty}}3{{end}}{{if .eobj}}4{{end}}{{if .n}}5{{end}}"
       "{{if .s}}6{{end}}{{if .arr}}7{{end}}{{if .obj}}8{{end}}{{if .f}}9{{end}}{{if 0.0}}10{{end}}",
       kData},
      {"{{if .no}}a{{else if .z}}b{{else if .i}}c{{else}}d{{end}}", kData},
      {"{{if .no}}a{{else if .z}}b{{end}}", kData},
      {"{{with .obj}}{{.a}}{{else}}none{{end}} {{with .missing}}x{{else}}none{{end}}", kData},
      {"{{with $x := .obj.c}}{{$x.d}} {{.d}}{{end}}", kData},
      {"{{with .obj}}{{else if .i}}x{{end}}", kData},
      {"{{range .ints}}{{.}},{{end}}", kData},
      {"{{range $i, $v := .strs}}{{$i}}={{$v}};{{end}}", kData},
      {"{{range $v := .strs}}{{$v}}{{end}}", kData},
      {"{{range $k, $v := .obj}}{{$k}}:{{$v}} {{end}}", kData},
      {"{{range .obj}}{{.}} {{end}}", kData},
      {"{{range .empty}}x{{else}}empty{{end}} {{range .missing}}x{{else}}none{{end}}", kData},
      {"{{range .n}}x{{else}}nil{{end}}", kData},
      {"{{range .eobj}}x{{else}}eobj{{end}}", kData},
      {"{{range .s}}x{{end}}", kData},
      {"{{range .i}}x{{end}}", kData},
      {"{{range .t}}x{{end}}", kData},
      {"{{range .arr}}[{{.}}]{{end}}", kData},
      {"{{range .users}}{{.name}} is {{.age}}{{range .tags}} #{{.}}{{end}}\n{{end}}", kData},
      {"{{range $i, $u := .users}}{{$i}}{{$u.name}}{{$.s}}{{end}}", kData},
      {"{{range .ints}}{{if eq . 1}}{{break}}{{end}}{{.}}{{end}}", kData},
      {"{{range .ints}}{{if eq . 1}}{{continue}}{{end}}{{.}}{{end}}", kData},
      {"{{range .users}}{{range .tags}}{{break}}{{end}}{{.name}}{{end}}", kData},
      {"{{break}}"},
      {"{{if true}}{{continue}}{{end}}"},
      {"{{range .ints}}{{break 1}}{{end}}", kData},
      {"{{range $i, $v, $w := .ints}}{{end}}", kData},
      {"{{range $x := .ints}}{{end}}{{$x}}", kData},
      {"{{range .ints}}{{$x := .}}{{end}}{{$x}}", kData},
      {"{{if}}{{end}}"},
      {"{{if true}}x"},
      {"{{if true}}x{{else}}y{{else}}z{{end}}"},
      {"{{end}}"},
      {"{{else}}"},
      {"{{if true}}{{end}}{{end}}"},
      {"{{range .ints}}{{else}}{{else}}{{end}}", kData},
      {"{{with .s}}{{.}}{{end}}", kData},
      {"{{if (eq 1 1)}}y{{end}} {{if .t | not}}a{{else}}b{{end}}", kData},
      {"{{range $i, $e := .ints}}{{$i}}{{end}}{{with $y := 2}}{{$y}}{{end}}", kData},
      {"{{if $x := .i}}{{$x}}{{else}}{{$x}}{{end}}", kData},
  });
}

// Inside a called template both dot and $ are the passed argument, and variables of the caller are
// out of reach. A second non-empty body for one name fails to parse, while an empty body gives way
// to a later one. The recursive case prints the first element and calls itself with the rest,
// giving "312", and stops because an empty list counts as false.
TEST(GoCompat, DefineTemplateBlock) {
  Compare({
      {"{{define \"a\"}}A{{.}}{{end}}{{template \"a\" 1}}{{template \"a\"}}"},
      {"{{define `a`}}[{{.s}}]{{end}}x{{template `a` .}}y", kData},
      {"{{template \"nope\"}}"},
      {"{{block \"b\" .s}}<{{.}}>{{end}}", kData},
      {"{{block \"b\" .}}<{{.}}>{{end}}{{define \"b\"}}override{{end}}", kData},
      {"{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}"},
      {"{{define \"a\"}}{{end}}{{define \"a\"}}2{{end}}{{template \"a\"}}"},
      {"{{define \"a\"}}only defines{{end}}"},
      {"{{define \"a\"}}{{define \"b\"}}{{end}}{{end}}"},
      {"{{if true}}{{define \"a\"}}{{end}}{{end}}"},
      {"{{define \"a\"}}{{$x}}{{end}}"},
      {"{{$x := 1}}{{define \"a\"}}{{$}}{{end}}{{template \"a\" 5}}"},
      {"{{define \"rec\"}}{{if .}}{{index . 0}}{{template \"rec\" (slice . 1)}}{{end}}{{end}}"
       "{{template \"rec\" .ints}}",
       kData},
      {"{{template .s}}", kData},
      {"{{template \"a\" 1 2}}{{define \"a\"}}{{end}}"},
      {"{{define \"a\"}}x{{else}}y{{end}}"},
      {"{{define \"a\"}}x"},
      {"{{define 1}}{{end}}"},
      {"{{block \"b\"}}x{{end}}"},
      {"{{define \"a\"}}{{break}}{{end}}"},
      {"{{range .ints}}{{template \"a\" .}}{{end}}{{define \"a\"}}<{{.}}>{{end}}", kData},
      {"{{define \"t\"}}self{{end}}main"},
      {"{{define \"x\"}}{{.missing.y}}{{end}}{{template \"x\" .n}}", kData},
  });
}

// and and or return the operand that decided, not a boolean: "and 1 2" is 2 and "or 0 3" is 3.
// They stop there, which the fail arguments prove by not failing. Strings are measured and indexed
// in bytes, so the length of .uni is 17 although it shows 13 characters, and "index .s 1" yields
// the number 101 for the letter e.
TEST(GoCompat, Builtins) {
  Compare({
      {"{{and 1 2}} {{and 0 2}} {{and .t .s}} {{and .no (fail \"not evaluated\")}}", kData},
      {"{{or 0 \"\"}} {{or 0 3}} {{or .s (fail \"not evaluated\")}} {{or .e .z}}", kData},
      {"{{and}}"},
      {"{{or .z (fail \"evaluated\")}}", kData},
      {"{{1 | and 2}} {{0 | or 0}} {{true | and .missing}}", kData},
      {"{{not 1}} {{not 0}} {{not .missing}} {{not .s}} {{not .arr}}", kData},
      {"{{not}}"},
      {"{{not 1 2}}"},
      {"{{len .s}} {{len .arr}} {{len .obj}} {{len .e}} {{len .uni}}", kData},
      {"{{len .i}}", kData},
      {"{{len .n}}", kData},
      {"{{len .missing}}", kData},
      {"{{index .arr 1}} {{index .obj \"a\"}} {{index .obj \"zz\"}} {{index .users 1 \"name\"}}", kData},
      {"{{index .s 1}} {{index .arr}} {{index .obj.c \"d\"}}", kData},
      {"{{index .arr 5}}", kData},
      {"{{index .arr -1}}", kData},
      {"{{index .arr \"x\"}}", kData},
      {"{{index .obj 1}}", kData},
      {"{{index .n 1}}", kData},
      {"{{index .i 1}}", kData},
      {"{{index .arr 3 1}}", kData},
      {"{{index .obj \"zz\" \"y\"}}", kData},
      {"{{index .arr 1.0}}", kData},
      {"{{index .arr nil}}", kData},
      {"{{slice .s 1 3}} {{slice .s 2}} {{slice .s}} {{slice .strs 1}} {{slice .strs 1 2}} {{slice .s 5}}", kData},
      {"{{slice .strs 0 1 2}}", kData},
      {"{{slice .s 0 1 2}}", kData},
      {"{{slice .s 3 1}}", kData},
      {"{{slice .s 9}}", kData},
      {"{{slice .i 1}}", kData},
      {"{{slice .n}}", kData},
      {"{{slice .strs 1 2 3 4}}", kData},
      {"{{print 1 2 \"a\" \"b\" 3 .arr nil .t}}|{{print}}|{{print \"x\" 1}}", kData},
      {"{{println 1 \"a\" .f}}{{println}}", kData},
      {"{{html .html}} {{html 1 \"<\" 2}} {{html .uni}}", kData},
      {"{{js .html}} {{js \"a=b\\\\c\\n\\u2028é\"}} {{js .ctl}}", kData},
      {"{{urlquery .html}} {{urlquery \"a b&c=d/é~._-\"}} {{urlquery 1 2}}", kData},
      {"{{.html | html}} {{.html | js | html}}", kData},
      {"{{call adder 1 2}} {{call (adder) 3 4}}"},
      {"{{call .s}}", kData},
      {"{{call .n}}", kData},
      {"{{call}}"},
      {"{{call adder 1}}"},
      {"{{unknown 1}}"},
      {"{{len}}"},
      {"{{print len}}"},
      {"{{len 1 2}}"},
      {"{{index}}"},
      {"{{slice}}"},
  });
}

// eq compares its first operand with each later one, so "eq 1 2 3 1" is true, while ne takes
// exactly two. Integers and floats do not mix: "eq 1 1.0" is an error, not true, but 'a' and 97
// are both integers and equal. Lists and maps cannot be compared, and booleans have no order.
TEST(GoCompat, Comparisons) {
  Compare({
      {"{{eq 1 1}} {{eq 1 2}} {{eq 1 2 3 1}} {{eq \"a\" \"a\"}} {{eq .t true}} {{eq .f 2.5}}", kData},
      {"{{eq .i 42}} {{eq .s \"hello\"}} {{eq .missing nil}} {{eq .n nil}} {{eq .n .missing}}", kData},
      {"{{eq 1 1.0}}"},
      {"{{eq 1 \"1\"}}"},
      {"{{eq .arr .arr}}", kData},
      {"{{eq .obj .obj}}", kData},
      {"{{eq .n 1}} {{eq 1 .n}} {{eq .missing \"\"}}", kData},
      {"{{eq 1}}"},
      {"{{eq}}"},
      {"{{ne 1 2}} {{ne \"a\" \"a\"}} {{ne .t false}}", kData},
      {"{{ne 1 \"a\"}}"},
      {"{{ne 1 2 3}}"},
      {"{{lt 1 2}} {{lt 2 1}} {{lt 1.5 2.5}} {{lt \"a\" \"b\"}} {{le 2 2}} {{le 3 2}}"},
      {"{{gt 2 1}} {{gt 1 1}} {{ge 1 1}} {{ge 0 1}} {{gt \"b\" \"a\"}} {{ge 2.0 2.5}}"},
      {"{{lt true false}}"},
      {"{{lt 1 1.5}}"},
      {"{{lt .n 1}}", kData},
      {"{{lt .arr .arr}}", kData},
      {"{{lt 1}}"},
      {"{{gt 1 \"a\"}}"},
      {"{{le .missing .missing}}", kData},
      {"{{eq -1 -1}} {{lt -5 3}} {{eq 'a' 97}}"},
      {"{{eq .users .users}}", kData},
  });
}

// Format mistakes do not fail the template; they appear in its output, as in "1 %!d(MISSING)" for
// two verbs and one argument. A star takes its number from the arguments before the value:
// "%*d|%-*d|%.*f" with 5 1 4 2 2 3.14159 reads width 5 for 1, width 4 for 2 and precision 2 for
// the float. Zero padding goes after the sign, so -42 under %05d is "-0042".
TEST(GoCompat, Printf) {
  Compare({
      {"{{printf \"%d|%5d|%-5d|%05d|%+d|% d|%x|%X|%o|%O|%b|%#x|%#o|%c|%q|%U|%#U\" 42 42 42 42 42 42 255 255 8 8 5 255 8 65 65 9731 9731}}"},
      {"{{printf \"%d %x %05d %+d\" -42 -255 -42 -0}}"},
      {"{{printf \"%s|%10s|%-10s|%.2s|%q|%x|% x|%X|%#q|%+q|%05s\" \"héllo\" \"hi\" \"hi\" \"héllo\" \"a\\\"b\\n\" \"hi\" \"hi\" \"hi\" \"bq\" \"é\" \"ab\"}}"},
      {"{{printf \"%v|%f|%.2f|%e|%E|%g|%G|%8.3f|%-8.2f|%08.3f|%+.1f|%.0f|%.3g|%g\" 2.5 2.5 3.14159 1234.5678 1234.5678 0.000012 1e21 3.14159 2.5 -3.14159 2.5 2.5 1234.5678 100000.0}}"},
      {"{{printf \"%v %v %v %v %v\" 1e6 1e-5 123456.7 1234567.0 0.1}}"},
      {"{{printf \"%t %v %5t\" true false true}}"},
      {"{{printf \"%v|%+v|%#v|%T\" .obj .obj .obj .obj}}", kData},
      {"{{printf \"%v|%#v|%T|%d|%s|%q\" .arr .arr .arr .ints .strs .strs}}", kData},
      {"{{printf \"%T %T %T %T %T %T\" 1 1.5 \"s\" true nil .n}}", kData},
      {"{{printf \"%v %s %d\" nil nil nil}}"},
      {"{{printf \"%d\" \"str\"}} {{printf \"%s\" 5}} {{printf \"%z\" 5}} {{printf \"%f\" 1}} {{printf \"%t\" 1}}"},
      {"{{printf \"%d %d\" 1}} {{printf \"%d\" 1 2 \"x\"}} {{printf \"%!\"}} {{printf \"%\"}} {{printf \"100%%\"}}"},
      {"{{printf \"%[2]d %[1]d\" 1 2}} {{printf \"%[3]d\" 1}} {{printf \"%*d|%-*d|%.*f\" 5 1 4 2 2 3.14159}}"},
      {"{{printf \"%*d\" \"x\" 1}} {{printf \"%.*d\" -1 5}}"},
      {"{{printf \"%6.2v|%x|%X\" \"hello\" \"\" 3.5}}"},
      {"{{printf \"%v\" .users}}", kData},
      {"{{printf \"%s\" .obj}}", kData},
      {"{{printf \"%5v|%-5v|\" .ints .t}}", kData},
      {"{{printf}}"},
      {"{{printf 1}}"},
      {"{{printf \"%c|%c|%q\" 0x1F600 -1 '\\''}}"},
      {"{{printf \"%x\" -1}} {{printf \"%#b %#X\" 5 255}}"},
      {"{{printf \"%e %g\" 0.0 0.0}} {{printf \"%v\" -0.0}}"},
      {"{{printf \"%.3s|%.10s|%.0s\" \"abcdef\" \"ab\" \"ab\"}}"},
      {"{{printf \"%q\" .ctl}} {{printf \"%+q\" .uni}} {{printf \"%x\" .uni}}", kData},
      {"{{printf \"%08.3e|%+e|% .2e\" 1234.5 1.0 -2.0}}"},
      {"{{printf \"%3c|%-4q|%#8x|%08x\" 65 66 255 255}}"},
      {"{{printf \"%.2d|%.0d|%5.3d\" 7 0 7}}"},
  });
}

// A piped value becomes the last argument of the next command, so "x" piped into printf "%s-%s"
// "y" gives "y-x". The fail cases check which text was written before the error, and the rest are
// broken pipelines, parentheses and declarations that must be refused.
TEST(GoCompat, PipelinesAndCallerFunctions) {
  Compare({
      {"{{.s | upper}} {{.s | printf \"%s!\" | upper}} {{\"x\" | printf \"%s-%s\" \"y\"}}", kData},
      {"{{upper .s | len}} {{(upper .s) | printf \"%q\"}}", kData},
      {"{{pair 1 2}} {{pair .n .missing}} {{index (pair 1 2) 1}}", kData},
      {"{{ident .missing}} {{.missing | ident}} {{ident .n}}", kData},
      {"{{fail \"boom\"}}"},
      {"before {{fail \"boom\"}} after"},
      {"{{if true}}a{{fail \"x\"}}{{end}}"},
      {"{{upper 1}}"},
      {"{{ident}}"},
      {"{{.s | fail}}", kData},
      {"{{.s |}}", kData},
      {"{{| .s}}", kData},
      {"{{.s || upper}}", kData},
      {"{{(1}}"},
      {"{{1)}}"},
      {"{{()}}"},
      {"{{(.s) .s}}", kData},
      {"{{(upper .s).x}}", kData},
      {"{{(ident .obj).a}}", kData},
      {"{{$x := upper .s | printf \"%s%s\" \"<\"}}{{$x}}", kData},
      {"{{printf \"%v\" (eq (len .strs) 3)}}", kData},
      {"{{range (pair 1 2)}}{{.}}{{end}}"},
      {"{{with (fail \"w\")}}{{end}}"},
      {"{{range .ints}}{{fail \"in range\"}}{{end}}", kData},
      {"{{ident 1 | ident}}"},
      {"{{len (index .users 0).tags}}", kData},
      {"{{ printf \"%d\" ( len .s ) }}", kData},
      {"{{$x := 1}}{{$x | printf \"%d\"}}"},
      {"{{$ := 1}}"},
      {"{{.s := 1}}", kData},
      {"{{$x :}}"},
      {"{{@}}"},
      {"{{\\}}"},
      {"{{ .s.}}", kData},
      {"{{..}}", kData},
      {"{{$x.}}"},
      {"{{.s,}}", kData},
      {"{{if .s, .t}}{{end}}", kData},
      {"{{$x, $y = 1}}"},
  });
}


// Random but mostly well-formed templates over kData, from a small grammar of the language.
class Generator {
 public:
  // Equal seeds repeat the same cases within one build. Another toolchain may give other cases,
  // since the standard leaves open both the algorithm of the distributions and the order in which
  // the operands of + draw their numbers.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Template() {
    std::string s;
    // Sometimes a few associated templates, called from the body.
    int defs = Int(0, 3) == 0 ? Int(1, 2) : 0;
    // Definitions come before the body and hold items without template calls, so generated
    // templates cannot recurse without end.
    for (int d = 0; d < defs; ++d)
      s += "{{define \"d" + std::to_string(d) + "\"}}" + Item(1) + "{{end}}";
    int n = Int(1, 4);
    for (int i = 0; i < n; ++i) {
      s += Item(0);
      // The index stays below defs, so a call always names a template defined above.
      if (defs > 0 && Int(0, 1)) s += "{{template \"d" + std::to_string(Int(0, defs - 1)) + "\" " + Operand(1) + "}}";
    }
    return s;
  }

 private:
  // Both bounds are included, as in Int(0, 3) with four outcomes.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <size_t N>
  const char* Pick(const char* const (&a)[N]) { return a[Int(0, static_cast<int>(N) - 1)]; }

  // Returns one text or complete construct; blocks are closed within the same string, so nesting
  // stays balanced. Beyond depth 2 the draw is limited to plain text and a simple action, which
  // ends the recursion: starting at 0, three levels can open a block and the fourth is a leaf.
  std::string Item(int depth) {
    int k = Int(0, depth > 2 ? 1 : 6);
    static const char* const kTexts[] = {"x", " ", "\n", "a b", "\t-\n"};
    switch (k) {
      case 0: return Pick(kTexts);
      case 1: return Open() + Pipeline(0) + Close();
      case 2: return Open() + "if " + Pipeline(0) + Close() + Item(depth + 1) +
                     (Int(0, 1) ? "{{else}}" + Item(depth + 1) : "") + "{{end}}";
      case 3: return Open() + "with " + Pipeline(0) + Close() + Item(depth + 1) + "{{end}}";
      case 4: {
        static const char* const kDecl[] = {"", "$v := ", "$i, $v := "};
        std::string decl = Pick(kDecl);
        // The optional break stands at the end of the body, so the first element is still printed
        // before the loop ends. The else part runs for an empty list.
        return Open() + "range " + decl + Pipeline(0) + Close() + Item(depth + 1) +
               (Int(0, 2) == 0 ? "{{break}}" : "") + (Int(0, 1) ? "{{else}}" + Item(depth + 1) : "") +
               "{{end}}";
      }
      // Declares $x, lets an item run in its scope, may assign a new value and then prints it.
      // Declaration and uses stay in one block, so $x is known wherever it is read.
      case 5: return "{{$x := " + Pipeline(0) + "}}" + Item(depth + 1) + (Int(0, 1) ? "{{$x = " + Pipeline(0) + "}}" : "") +
                     "{{$x}}" + (Int(0, 2) == 0 ? "{{/* note */}}" : "");
      // The piped result fills the last argument of the drawn function, which is why some entries
      // of Func already carry their leading ones, such as "eq 1" or "index .arr".
      default: return Open() + Pipeline(0) + " | " + Func() + Close();
    }
  }
  // The blank belongs to the trim marker. Without it, a dash before an operand such as 1 would be
  // read as its sign.
  std::string Open() { return Int(0, 3) == 0 ? "{{- " : "{{"; }
  std::string Close() { return Int(0, 3) == 0 ? " -}}" : "}}"; }

  std::string Func() {
    static const char* const kFuncs[] = {"print", "println", "len", "not", "html", "js", "urlquery",
                                         "ident", "upper", "printf \"%v\"", "printf \"%d|%s\" 1",
                                         "and 1", "or 0", "eq 1", "index .arr", "slice .s"};
    return Pick(kFuncs);
  }

  std::string Operand(int depth) {
    static const char* const kOps[] = {
        ".", ".s", ".e", ".i", ".z", ".neg", ".f", ".big", ".small", ".t", ".no", ".n", ".arr",
        ".ints", ".empty", ".strs", ".obj", ".obj.a", ".obj.c.d", ".eobj", ".users", ".html",
        ".uni", ".missing", ".missing.x", "$", "$.s", "1", "0", "-3", "2.5", "1e6", "0x10",
        "'a'", "\"str\"", "`raw`", "\"\"", "true", "false", "nil"};
    // Parentheses bring back Pipeline one level deeper and stop at depth 2, so a chain starting at
    // 0 nests at most two pairs.
    if (depth < 2 && Int(0, 5) == 0) return "(" + Pipeline(depth + 1) + ")";
    return Pick(kOps);
  }

  // Gives a lone operand about one time in three, else a call with one to three operands. The
  // count ignores what the function accepts, so calls like "not 1 2" occur on purpose: both sides
  // must then fail in the same phase.
  std::string Pipeline(int depth) {
    // No slice here: Go 1.19 refuses slice indexes read from map fields, a fault of its own.
    static const char* const kCalls[] = {"print", "println", "printf \"%v %d %s %q\"", "len", "index",
                                         "not", "and", "or", "eq", "ne", "lt", "le", "gt", "ge",
                                         "html", "js", "urlquery", "ident", "pair"};
    if (Int(0, 2) == 0) return Operand(depth);
    std::string s = Pick(kCalls);
    int n = Int(1, 3);
    for (int i = 0; i < n; ++i) s += " " + Operand(depth);
    return s;
  }

  // The sole source of randomness. Adding or removing a single draw anywhere shifts the cases that
  // follow for a given seed.
  std::mt19937 rng_;

 public:
  // printf with random verbs, flags, widths and precisions over values of every kind.
  std::string Printf() {
    // Includes the literal percent sign and z, which is no verb, to compare the error text as
    // well.
    static const char* const kVerbs[] = {"v", "d", "s", "q", "x", "X", "o", "b", "c", "f", "e",
                                         "E", "g", "G", "t", "T", "U", "%", "F", "O", "z"};
    static const char* const kArgs[] = {"1", "-42", "0", "255", "3.14159", "-0.5", "1e21", "1e-7",
                                        "100000.0", "\"hé\\\"llo\"", "\"\"", "`a\tb`", "true",
                                        "nil", ".arr", ".ints", ".obj", ".strs", ".n", ".uni", ".ctl",
                                        ".big", ".small", "'x'", "9731", ".users", ".empty"};
    std::string f;
    int specs = Int(1, 3);
    for (int i = 0; i < specs; ++i) {
      f += Int(0, 3) == 0 ? "|" : "";
      f += '%';
      // Each flag is drawn on its own with a chance of one in six, so combinations such as "+0"
      // appear, in this fixed order.
      for (char flag : std::string("+-# 0"))
        if (Int(0, 5) == 0) f += flag;
      // Width is a number for 1, a star for 2 and absent for the other three values.
      int w = Int(0, 4);
      if (w == 1) f += std::to_string(Int(1, 12));
      else if (w == 2) f += '*';
      // Precision also has the bare dot, which means zero, and a star that takes an argument.
      int p = Int(0, 4);
      if (p == 1) f += "." + std::to_string(Int(0, 8));
      else if (p == 2) f += ".";
      else if (p == 3) f += ".*";
      f += Pick(kVerbs);
    }
    std::string s = "{{printf \"" + f + "\"";
    // The number of arguments is drawn without counting stars. With three specs it is 0 to 5,
    // while stars can raise the need to 9, so missing and surplus arguments are both common.
    int n = Int(0, specs + 2);
    // A third of the arguments are small integers, which make usable star widths and precisions,
    // including negative ones. The others often have the wrong kind for their verb or star.
    for (int i = 0; i < n; ++i) s += std::string(" ") + (Int(0, 2) == 0 ? std::to_string(Int(-3, 9)) : Pick(kArgs));
    return s + "}}";
  }
};

TEST(GoCompat, GeneratedPrintf) {
  const char* seed = std::getenv("YUB_TEMPLATE_GEN_SEED");
  const char* count = std::getenv("YUB_TEMPLATE_GEN_COUNT");
  Generator gen(seed ? static_cast<uint32_t>(std::atol(seed)) : 777u);
  std::vector<Case> cases;
  // Cases are collected first, as Compare sends them in one batch. A count that is not a number
  // reads as 0 and compares nothing.
  for (long i = 0, n = count ? std::atol(count) : 3000; i < n; ++i) cases.push_back({gen.Printf(), kData});
  Compare(cases);
}

TEST(GoCompat, GeneratedTemplates) {
  // Other seeds and counts for longer explorations.
  const char* seed = std::getenv("YUB_TEMPLATE_GEN_SEED");
  const char* count = std::getenv("YUB_TEMPLATE_GEN_COUNT");
  // Shares its two environment variables with GeneratedPrintf but has its own default seed;
  // setting them changes both tests unless one is filtered out.
  Generator gen(seed ? static_cast<uint32_t>(std::atol(seed)) : 20261215u);
  std::vector<Case> cases;
  // All cases use kData, because the operands of the grammar name its fields, apart from the
  // deliberately missing ones.
  for (long i = 0, n = count ? std::atol(count) : 3000; i < n; ++i) cases.push_back({gen.Template(), kData});
  Compare(cases);
}

}  // namespace
}  // namespace yub::common::tmpl
