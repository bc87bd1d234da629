/*
 * Exercises the template engine through its public calls, checking exact output, error messages
 * and reported positions. Templates are parsed against a table of function names, then run with
 * data and a function table, and failures come back as values that the tests inspect. Two small
 * types stand in for caller code: a failure that must survive the trip through the engine, and a
 * value with its own printed form. The later tests push recursion, output size and stack use past
 * their bounds and expect an ordinary error each time.
 */
#include "common/template/template.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <nlohmann/json.hpp>

#include "common/template/helpers.h"
#include "common/template/json.h"

namespace yub::common::tmpl {
namespace {

// A caller's own failure kind, recognised again behind the execution error.
class MissingProperty final : public Failure {
 public:
  explicit MissingProperty(std::string name) : name_(std::move(name)) {}
  std::string Message() const override { return "property '" + name_ + "' is missing"; }

 private:
  std::string name_;
};

// A caller value that prints in its own form.
class Secret final : public Custom {
 public:
  explicit Secret(std::string v) : v_(std::move(v)) {}
  std::string Text() const override { return "<" + v_ + ">"; }
  // This name shows up in engine messages, such as the %d mismatch marker and the field access
  // error tested below.
  std::string TypeName() const override { return "secret"; }

 private:
  std::string v_;
};

// Folds both failure stages into the returned string under different prefixes, so one string
// comparison checks success, a parse error or an execution error. The same funcs serve parsing and
// execution.
std::string Render(std::string_view text, const Value& data = {}, const FuncMap& funcs = {}) {
  auto t = Template::Parse("t", text, funcs);
  if (!t) return "parse error: " + t.error().text();
  auto r = t->Render(data, funcs);
  if (!r) return "exec error: " + r.error().text();
  return *r;
}

TEST(Template, CallerFailureStopsExecutionAndKeepsItsType) {
  FuncMap funcs;
  funcs["required"] = [](Args a) -> Result {
    // The piped value arrives as the argument. A key absent from the data, like .x below, arrives
    // as nil and triggers the failure.
    if (a.size() == 1 && a[0].is_nil()) return std::unexpected(std::make_shared<MissingProperty>("db.password"));
    return a[0];
  };
  auto t = Template::Parse("db", "{\"p\": \"{{ .p | required }}\"}\n{{ .x | required }} after", funcs);
  ASSERT_TRUE(t);
  std::string out;
  auto r = t->Execute(out, FromJson(nlohmann::json::parse(R"({"p":"pw"})")), funcs);
  ASSERT_FALSE(r);
  // The literal newline between the two actions is already written when the second one fails.
  EXPECT_EQ(out, "{\"p\": \"pw\"}\n");  // nothing after the failing action
  EXPECT_EQ(r.error().kind, Error::Kind::kExec);
  EXPECT_EQ(r.error().line, 2);
  // Columns count from 1 and point at the failing command, not the action: in "{{ .x | required
  // }}" the r of required is the 9th character.
  EXPECT_EQ(r.error().column, 9);
  const auto* missing = r.error().As<MissingProperty>();
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Message(), "property 'db.password' is missing");
  EXPECT_EQ(r.error().text(),
            "template: db:2:9: executing \"db\" at <required>: error calling required: "
            "property 'db.password' is missing");
  // As uses dynamic_cast, so asking for a type other than the stored cause yields null.
  EXPECT_EQ(r.error().As<Secret const>(), nullptr);
}

TEST(Template, ParseErrorsNameTemplateLineAndColumn) {
  // Positions depend on the kind of fault. An unclosed action is reported at its opening braces
  // (column 3 of "a {{ .x"), a bad token at the token itself, and a missing end just past the
  // text: "{{if .a}}x" has 10 characters, hence column 11.
  struct Case {
    std::string text;
    int line, column;
    std::string message;
  } cases[] = {
      {"ok\n  {{ \\ }}", 2, 6, "unrecognized character in action: U+005C '\\'"},
      {"a {{ .x", 1, 3, "unclosed action"},
      {"\n\n{{ nope 1 }}", 3, 4, "function \"nope\" not defined"},
      {"{{if .a}}x", 1, 11, "unexpected EOF"},
      {"{{ $y }}", 1, 4, "undefined variable \"$y\""},
      {"{{ end }}", 1, 4, "unexpected {{end}}"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("spec", c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().kind, Error::Kind::kParse);
    EXPECT_EQ(t.error().name, "spec");
    EXPECT_EQ(t.error().line, c.line) << c.text;
    EXPECT_EQ(t.error().column, c.column) << c.text;
    EXPECT_EQ(t.error().message, c.message) << c.text;
  }
  EXPECT_EQ(Template::Parse("spec", "x\n{{ \\ }}").error().text(),
            "template: spec:2:4: unrecognized character in action: U+005C '\\'");
}

TEST(Template, JsonTextNeedsRawStringArguments) {
  FuncMap funcs;
  funcs["property"] = [](Args a) -> Result { return Value("v-" + a[0].as_string()); };
  // A spec serialized as JSON: a double quote inside a string arrives escaped.
  nlohmann::json spec = {{"user", "{{ property `name` }}"}, {"bad", "{{ property \"name\" }}"}};
  // The lexer sees the serialized text, so the backslash before the quote stands outside any
  // string literal. Backquotes are not escaped by JSON and pass unchanged.
  auto bad = Template::Parse("el", spec.dump(), funcs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unrecognized character in action: U+005C '\\'");
  nlohmann::json good = {{"user", "{{ property `name` }}"}};
  EXPECT_EQ(Render(good.dump(), {}, funcs), R"({"user":"v-name"})");
}

TEST(Template, CallerValuesPrintInTheirOwnForm) {
  Object o;
  o["s"] = Value(std::make_shared<Secret>("x"));
  o["list"] = Value(Array{Value(std::make_shared<Secret>("y")), Value(1)});
  Value data(std::move(o));
  // Text feeds %v, %s and %q as well as elements inside a list, while %d prints a mismatch marker
  // with type name and text. The value also counts as true in an if.
  EXPECT_EQ(Render("{{.s}} {{print .s 1}} {{printf \"%v|%s|%q|%d\" .s .s .s .s}} {{.list}} {{if .s}}t{{end}}", data),
            "<x> <x> 1 <x>|<x>|\"<x>\"|%!d(secret=<x>) [<y> 1] t");
  EXPECT_EQ(Render("{{.s.f}}", data),
            "exec error: template: t:1:3: executing \"t\" at <.s.f>: can't evaluate field f in type secret");
}

TEST(Template, FunctionTableComesWithEachExecution) {
  FuncMap names;
  // A null function is enough here because parsing looks only at the keys.
  names["who"] = nullptr;
  auto t = Template::Parse("t", "{{who}}", names);
  ASSERT_TRUE(t);
  FuncMap a, b;
  a["who"] = [](Args) -> Result { return Value("a"); };
  b["who"] = [](Args) -> Result { return Value("b"); };
  EXPECT_EQ(*t->Render({}, a), "a");
  EXPECT_EQ(*t->Render({}, b), "b");
  // Parsing accepted the name, so its absence surfaces only when the call is executed.
  auto none = t->Render({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "function \"who\" not defined");
  // A caller function may replace a built-in.
  FuncMap len;
  len["len"] = [](Args) -> Result { return Value("mine"); };
  EXPECT_EQ(Render("{{len 1}}", {}, len), "mine");
}

TEST(Template, AssociatedTemplatesByName) {
  auto t = Template::Parse("main", "{{define \"a\"}}A{{.}}{{end}}M{{template \"a\" 1}}");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Has("a"));
  std::string out;
  ASSERT_TRUE(t->ExecuteTemplate(out, "a", Value(7)));
  EXPECT_EQ(out, "A7");
  EXPECT_FALSE(t->ExecuteTemplate(out, "b", {}));
  EXPECT_EQ(*t->Render({}), "MA1");
}

TEST(Template, Helpers) {
  FuncMap funcs = HelperFuncs();
  Object o;
  o["pem"] = Value("a\nb");
  o["q"] = Value("say \"hi\"\n");
  Value data(std::move(o));
  EXPECT_EQ(Render("x:\n{{ .pem | indent 4 }}|{{ .pem | nindent 2 }}", data, funcs), "x:\n    a\n    b|\n  a\n  b");
  // The nil from .missing is skipped rather than quoted, so three arguments give two quoted words.
  EXPECT_EQ(Render("{{ quote .q }} {{ .q | quote }} {{ squote \"a\" 1 }} {{ quote 1 .missing 2 }}", data, funcs),
            "\"say \\\"hi\\\"\\n\" \"say \\\"hi\\\"\\n\" 'a' '1' \"1\" \"2\"");
  EXPECT_EQ(Render("{{ indent \"x\" .pem }}", data, funcs).substr(0, 11), "exec error:");
  FuncMap mine;
  mine["quote"] = [](Args) -> Result { return Value("q"); };
  // AddHelpers keeps entries already present, so quote still returns q. The space in the expected
  // "q a" comes from indent 1.
  AddHelpers(mine);
  EXPECT_EQ(Render("{{quote 1}}{{indent 1 \"a\"}}", {}, mine), "q a");
}

TEST(Template, LimitsStopRunawayTemplates) {
  // Doubles its work at each level: without a step budget this would not end.
  auto blowup = Template::Parse("t", "{{define \"a\"}}{{template \"a\"}}{{template \"a\"}}{{end}}{{template \"a\"}}");
  ASSERT_TRUE(blowup);
  std::string out;
  auto r = blowup->Execute(out, {}, {}, Limits{.max_depth = 1000, .max_steps = 100000});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message == "execution step limit exceeded" ||
              r.error().message.starts_with("exceeded maximum"))
      << r.error().message;

  auto deep = Template::Parse("t", "{{define \"a\"}}{{template \"a\"}}{{end}}{{template \"a\"}}");
  r = deep->Execute(out, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("exceeded maximum")) << r.error().message;

  auto big = Template::Parse("t", "{{range .}}{{printf \"%1000d\" 1}}{{end}}");
  // Emptied so that the size check below measures this run alone. The range would write 100 times
  // 1000 bytes, far over the 5000 allowed.
  out.clear();
  r = big->Execute(out, Value(Array(100, Value(1))), {}, Limits{.max_output = 5000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "output limit exceeded");
  EXPECT_LE(out.size(), 5000u);

  std::string nested(5000, '(');
  EXPECT_FALSE(Template::Parse("t", "{{" + nested + "1" + std::string(5000, ')') + "}}"));
  std::string ifs;
  for (int i = 0; i < 3000; ++i) ifs += "{{if 1}}";
  EXPECT_FALSE(Template::Parse("t", ifs));
}

// Deep nesting on a thread with little stack ends in an error, not in a crash.
TEST(Template, DeepNestingOnASmallStack) {
  // Each flag starts at the opposite of its expected value, so a step that never runs fails the
  // checks.
  struct Outcome {
    bool parsed_deep = true;
    bool executed_deep = true;
    bool shallow_ok = false;
  } outcome;
  auto body = [](void* arg) -> void* {
    auto* o = static_cast<Outcome*>(arg);
    std::string parens = "{{" + std::string(900, '(') + "1" + std::string(900, ')') + "}}";
    o->parsed_deep = Template::Parse("t", parens).has_value();
    // Each call drops one element until the array is empty and therefore false. 900 elements need
    // 901 nested calls, below the default max_depth of 1000, so the stack check has to stop it.
    auto rec = Template::Parse("t", "{{define \"a\"}}{{if .}}{{template \"a\" (slice . 1)}}{{end}}{{end}}"
                                    "{{template \"a\" .}}");
    std::string out;
    o->executed_deep = rec->Execute(out, Value(Array(900, Value(1)))).has_value();
    o->shallow_ok = rec->Execute(out, Value(Array(5, Value(1)))).has_value();
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // For a 512 KiB stack, ComputeLimit reserves the larger of a quarter and 256 KiB, leaving about
  // half for recursion.
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, &attr, body, &outcome), 0);
  // The thread writes into outcome on this stack frame, so it must finish before the flags are
  // read.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_FALSE(outcome.parsed_deep);
  EXPECT_FALSE(outcome.executed_deep);
  EXPECT_TRUE(outcome.shallow_ok);
}

TEST(Template, OutputKeepsWhatWasWrittenBefore) {
  auto t = Template::Parse("t", "{{.}}");
  std::string out = "prefix:";
  ASSERT_TRUE(t->Execute(out, Value(1)));
  EXPECT_EQ(out, "prefix:1");
}

}  // namespace
}  // namespace yub::common::tmpl
