#include "addon-tool/utils/yaml.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

namespace yub::addon::utils {
namespace {

struct YamlInner {
  std::string text;
  std::int64_t count = 0;
  static void Describe(RecordBuilder<YamlInner>& r) {
    r.Field("Text", &YamlInner::text, R"(yaml:"text,omitempty")");
    r.Field("Count", &YamlInner::count, R"(yaml:"count,omitempty")");
  }
  bool operator==(const YamlInner&) const = default;
};

struct Doc {
  std::string name;
  bool flag = false;
  std::int32_t small = 0;
  double ratio = 0;
  std::optional<std::int64_t> bound;
  std::vector<std::string> list;
  std::map<std::string, std::string> values;
  nlohmann::json any;
  YamlInner inner;
  std::string fallback;
  int defaulted = 0;
  static void Describe(RecordBuilder<Doc>& r) {
    r.Field("Name", &Doc::name, R"(json:"name" yaml:"name")");
    r.Field("Flag", &Doc::flag, R"(yaml:"flag,omitempty")");
    r.Field("Small", &Doc::small, R"(yaml:"small,omitempty")");
    r.Field("Ratio", &Doc::ratio, R"(yaml:"ratio,omitempty")");
    r.Field("Bound", &Doc::bound, R"(yaml:"bound,omitempty")");
    r.Field("List", &Doc::list, R"(yaml:"list,omitempty")");
    r.Field("Values", &Doc::values, R"(yaml:"values,omitempty")");
    r.Field("Any", &Doc::any, R"(yaml:"any,omitempty")");
    r.Field("Inner", &Doc::inner, R"(yaml:"inner,omitempty")");
    r.Field("Fallback", &Doc::fallback, R"(json:"fromJson,omitempty")");
    r.Field("Defaulted", &Doc::defaulted);
  }
  bool operator==(const Doc&) const = default;
};

errors::Result<Doc> Parse(const std::string& text) {
  std::istringstream in(text);
  Doc d;
  if (auto ok = ParseYaml(in, &d); !ok) return std::unexpected(ok.error());
  return d;
}

TEST(YamlTest, ReadsTypedFields) {
  auto d = Parse(R"(
name: 1.0
flag: yes
small: 0x10
ratio: 2
bound: 0
list: [a, "b", 3]
values: {true: yes, 1: one}
any: {n: 1, f: 1.5, b: true, s: "1", y: yes, z: ~, l: [x]}
inner: {text: t, count: 2.0}
fromJson: via json tag
defaulted: 4
Name: other case is another key
unknown: ignored
)");
  ASSERT_TRUE(d) << d.error().Plain();
  EXPECT_EQ(d->name, "1.0");  // a plain scalar goes into a text as written
  EXPECT_TRUE(d->flag);
  EXPECT_EQ(d->small, 16);
  EXPECT_EQ(d->ratio, 2.0);
  ASSERT_TRUE(d->bound.has_value());
  EXPECT_EQ(*d->bound, 0);
  EXPECT_EQ(d->list, (std::vector<std::string>{"a", "b", "3"}));
  EXPECT_EQ(d->values, (std::map<std::string, std::string>{{"true", "yes"}, {"1", "one"}}));
  EXPECT_EQ(d->any, nlohmann::json::parse(
                        R"({"n":1,"f":1.5,"b":true,"s":"1","y":"yes","z":null,"l":["x"]})"));
  EXPECT_EQ(d->inner, (YamlInner{"t", 2}));
  EXPECT_EQ(d->fallback, "via json tag");
  EXPECT_EQ(d->defaulted, 4);  // no tag: the field name in lower case
}

TEST(YamlTest, Failures) {
  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", "EOF"},
      {"# only a comment\n", "EOF"},
      {"list: text\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `text` into list"},
      {"small: abc\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int32"},
      {"small: 3000000000\n", "cannot unmarshal !!int `3000000000` into int32"},
      {"small: 1.5\n", "cannot unmarshal !!float `1.5` into int32"},
      {"flag: \"true\"\n", "cannot unmarshal !!str `true` into bool"},
      {"name: [a]\n", "line 1: cannot unmarshal !!seq into string"},
      {"name: [a\n", "yaml: line"},
  };
  for (const auto& c : cases) {
    auto d = Parse(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_NE(d.error().Plain().find(c.error), std::string::npos) << c.text << " -> " << d.error().Plain();
  }
}

TEST(YamlTest, AliasesExpandWithinTheBudgetOfTheText) {
  // Nine levels of ten aliases: 10^9 values from a few hundred bytes.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  std::string indented;
  for (char c : bomb) indented += c == '\n' ? std::string("\n  ") : std::string(1, c);
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      // An untyped slot and a map of texts expand aliases; a list of texts too.
      {"untyped", "any:\n  " + indented, false},
      {"a few aliases", "name: &n a\nfallback: *n\nany: {a: &a [1, 2], b: [*a, *a]}\n", true},
      // Keys the record does not declare are never expanded.
      {"unknown key", "name: x\nunknown:\n  " + indented, true},
  };
  for (const Case& k : cases) {
    std::istringstream in(k.text);
    Doc d;
    auto r = ParseYaml(in, &d);
    EXPECT_EQ(static_cast<bool>(r), k.ok) << k.name << (r ? "" : ": " + r.error().Plain());
    if (!k.ok && !r) {
      EXPECT_EQ(r.error().Plain(), "yaml: document contains excessive aliasing") << k.name;
    }
  }
}

// Aliases nest values as deep as they like: an alias inside its own anchor without end, a chain
// of them far deeper than the text. Each is refused at the depth bound, the cycle named; so is a
// bomb behind a long comment (the budget does not grow with the text), and nesting past the
// parser's own depth says so.
TEST(YamlTest, NestingThroughAliasesIsBoundedAndNamed) {
  std::string chain = "any:\n  a0: &a0 [x]\n";
  for (int i = 1; i < 20'000; ++i) {
    chain += "  a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  }
  std::string short_chain = "any:\n  a0: &a0 [x]\n";
  for (int i = 1; i < 100; ++i) {
    short_chain += "  a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  }
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    bomb += "  l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"a sequence in itself", "any: &s [*s]\n", "yaml: alias refers to its own anchor"},
      {"a map in itself", "any: &s {k: *s}\n", "yaml: alias refers to its own anchor"},
      {"a cycle one level down", "any: &s {k: [1, {j: *s}]}\n", "yaml: alias refers to its own anchor"},
      {"a chain of 20,000 aliases", chain, "yaml: nesting deeper than 512 levels"},
      {"a chain of 100 aliases", short_chain, ""},
      // A key that is a map or sequence is written out as text, under the same bounds.
      {"a key in itself", "any: {? &k [*k] : v}\n", "yaml: alias refers to its own anchor"},
      {"a key of a map of texts in itself", "values: {? &k {a: *k} : v}\n", "yaml: alias refers to its own anchor"},
      {"a key that is a list", "any: {? [a, b] : v}\n", ""},
      {"a bomb after 1 MiB of comment", "# " + std::string(1 << 20, 'x') + "\nany:\n  " + bomb,
       "yaml: document contains excessive aliasing"},
      {"flow nesting past the parser", "name: x\nany: " + std::string(600, '[') + std::string(600, ']') + "\n",
       "yaml: line 2: nesting too deep"},
  };
  for (const Case& k : cases) {
    std::istringstream in(k.text);
    Doc d;
    auto r = ParseYaml(in, &d);
    if (k.error.empty()) {
      EXPECT_TRUE(r) << k.name << ": " << r.error().Plain();
      continue;
    }
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().Plain(), k.error) << k.name;
  }
}

TEST(YamlTest, WritesWhatReadsBack) {
  Doc d;
  d.name = "true";  // texts that would read as something else are quoted
  d.small = -3;
  d.ratio = 0.1;
  d.bound = 0;
  d.list = {"", "123", "~", "a: b", "- x", " lead", "multi\nline", "#hash", "plain"};
  d.values = {{"null", "1.5"}, {"k", "v"}};
  d.any = nlohmann::json::parse(R"({"n":1,"f":1.5,"s":"yes","l":[true,null,"0x1"],"e":{}})");
  auto text = EncodeYaml(d);
  ASSERT_TRUE(text) << text.error().Plain();
  auto back = Parse(*text);
  ASSERT_TRUE(back) << back.error().Plain() << "\n" << *text;
  EXPECT_EQ(*back, d) << *text;
  // Empty values marked omitempty are left out, the empty record too; others stay.
  EXPECT_EQ(text->find("flag:"), std::string::npos);
  EXPECT_EQ(text->find("inner:"), std::string::npos);
  EXPECT_NE(text->find("bound: 0"), std::string::npos);
  EXPECT_NE(text->find("defaulted: 0"), std::string::npos);
  EXPECT_EQ(text->find("name:"), 0u);  // fields in declaration order
  EXPECT_EQ(*EncodeYaml(YamlInner{}), "{}\n");
}

}  // namespace
}  // namespace yub::addon::utils
