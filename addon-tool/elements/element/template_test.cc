// Templated definitions: the nine functions over an element context against the fake, the escaping
// of inserted values, and the decoding into a definition record.
#include "addon-tool/elements/element/template.h"

#include <gtest/gtest.h>

#include <regex>

#include "addon-tool/elements/element/context_stand.h"
#include "addon-tool/elements/element/kind.h"

namespace yub::addon::elements::element {
namespace {

using nlohmann::json;

struct Record {
  std::string Text;
  std::int64_t Port = 0;
  bool Flag = false;
  std::vector<std::string> List;
  static void Describe(utils::RecordBuilder<Record>& r) {
    r.Field("Text", &Record::Text, R"(json:"text")");
    r.Field("Port", &Record::Port, R"(json:"port")");
    r.Field("Flag", &Record::Flag, R"(json:"flag")");
    r.Field("List", &Record::List, R"(json:"list")");
  }
  // The six operations succeed without doing anything. They are here because a kind's record
  // carries its operations as members; these tests only resolve definitions.
  errors::Status Create(Context&) { return {}; }
  errors::Status Remove(Context&) { return {}; }
  errors::Status Clean(Context&) { return {}; }
  errors::Status Upgrade(Context&) { return {}; }
  errors::Status CommitUpgrade(Context&) { return {}; }
  errors::Status RollbackUpgrade(Context&) { return {}; }
};

class TemplateTest : public ::testing::Test {
 protected:
  // The context is made for an element named "db", which is also the name the template engine
  // reports in its errors. The value of db.quote is built to break out of a string: pasted
  // unescaped into {"v":"..."} it would give {"v":"x","systemScope":true,"a":""}, three keys
  // instead of one.
  TemplateTest() : ctx(st.Make("db")) {
    ctx.Properties->Set("db.user", "admin");
    ctx.Properties->Set("db.lines", "a\nb");
    ctx.Properties->Set("db.count", 3);
    ctx.Properties->Set("db.quote", R"(x","systemScope":true,"a":")");
  }
  // The definition {"v": text} rendered.
  errors::Result<std::string> Render(const std::string& text) {
    // Two layers come back: the outer result fails when the template fails, and the inner optional
    // is empty only for an element without a definition. A definition is always given here, so an
    // empty optional counts as a test failure.
    auto out = RenderSpec(ctx, {.Name = "db", .Type = "test", .Spec = json{{"v", text}}});
    if (!out) return std::unexpected(out.error());
    EXPECT_TRUE(*out);
    return **out;
  }
  // Renders the text, parses the result as JSON and returns "v", so expectations are written as
  // plain values with the escaping already undone. The size check catches an inserted value that
  // added a key. Parsing runs with exceptions off: malformed text gives a discarded value, which
  // is no object, and so reports a failure with the text shown instead of throwing.
  std::string Value(const std::string& text) {
    auto out = Render(text);
    EXPECT_TRUE(out) << text << ": " << out.error().Plain();
    if (!out) return "";
    json parsed = json::parse(*out, nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed.size() == 1) << *out;
    return parsed.is_object() ? parsed.value("v", "") : "";
  }
  // The counterpart of Value: the plain error text of a rendering that has to fail. If it
  // succeeds, the failure is recorded with the rendered text and "" is returned.
  std::string Failure(const std::string& text) {
    auto out = Render(text);
    EXPECT_FALSE(out) << text << " gave " << (out ? *out : "");
    return out ? "" : out.error().Plain();
  }

  // Declared before ctx because the constructor makes ctx from it, and members are initialised in
  // declaration order.
  ContextStand st;
  Context ctx;
};

TEST_F(TemplateTest, FunctionsInsertTheirValuesAsJsonStringBodies) {
  // A reference into the stand's record, so requests added or cleared through it are what the
  // `request` function sees. Of the two requests, the expectations below take every value from the
  // second, PENDING one (eve, UPGRADE, inv-1) and none from the FAILED one.
  auto& i = st.record->Object();
  i.Requests.push_back({.Status = "FAILED", .Operation = "CREATE", .StartedBy = "bob", .StartedOn = "t0"});
  i.Requests.push_back({.Status = "PENDING", .Operation = "UPGRADE", .InvocationId = "inv-1", .StartedBy = "eve",
                        .StartedOn = "2026-12-16T10:00:00Z"});
  // Only built here; ctx.Organization is pointed at it after the table has run, because one case
  // expects `org` to give nothing without an organization.
  solution::org::Organization org{.Id = "urn:org:1", .Name = "Solutions \"Org\""};
  ctx.Runtime = {.SdkVersion = "1.2.3", .GoVersion = "gcc 12.2.0", .PlrVersion = "10.6", .Environment = "prod"};

  struct Case {
    std::string text, want;
  };
  // The random cases are made predictable by leaving one possible result: max is exclusive, so min
  // 5 and max 6 can only give 5, and min -7 with max -6 only -7. In the case with two types the
  // later one wins, and `min:1:9` counts as 1, which with max 2 leaves just 1. Names a function
  // does not know give empty text, not a failure.
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"{{ property `db.user` }}", "admin"},
      {"[{{ property `db.missing` }}]", "[]"},
      {"{{ property `db.missing` | default `x` }}", "x"},
      {"{{ property `db.user` | default `x` | required }}", "admin"},
      {"{{ property `db.lines` }}", "a\nb"},
      {"{{ property `db.count` }}", "3"},
      {"{{ property `db.quote` }}", R"(x","systemScope":true,"a":")"},
      {"{{ plr `host` }}:{{ plr `port` }}", "127.0.0.1:" + std::to_string(st.s.client->Port())},
      {"{{ plr `version` }}", st.s.client->ProductVersion().String()},
      {"{{ plr `version.api` }}", st.s.client->ApiVersion()},
      {"{{ plr `thumbprint` }}", st.s.client->Thumbprint()},
      {"{{ plr `certificates` }}", st.s.client->Certificates()},
      {"[{{ plr `other` }}]", "[]"},
      {"[{{ org `id` }}]", "[]"},
      {"{{ runtime `env` }}/{{ runtime `sdk.version` }}/{{ runtime `toolchain.version` }}/[{{ runtime `x` }}]",
       "prod/1.2.3/gcc 12.2.0/[]"},
      {"{{ instance `name` }}[{{ instance `id` }}]", "prod[]"},
      {"{{ request `date` }} {{ request `owner` }} {{ request `operation` }} {{ request `invocation.id` }}",
       "2026-12-16T10:00:00Z eve UPGRADE inv-1"},
      {"[{{ request `status` }}]", "[]"},
      {"{{ random `type:number` `min:5` `max:6` }}", "5"},
      {"{{ random `type:number` `min:-7` `max:-6` }}", "-7"},
      {"{{ random `type:string` `type:number` `min:1:9` `max:2` }}", "1"},
      {"<&>", "<&>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.text), c.want) << c.text;

  // Value would hide the escaping, so the raw text is searched for a backslash followed by n. The
  // certificates must not be empty for that search to mean anything.
  ASSERT_FALSE(st.s.client->Certificates().empty());
  EXPECT_NE(Render("{{ plr `certificates` }}")->find("\\n"), std::string::npos);
  ctx.Organization = &org;
  EXPECT_EQ(Value("{{ org `id` }} {{ org `name` }}"), "urn:org:1 Solutions \"Org\"");
  // With no request left, `request` gives empty text and does not fail.
  i.Requests.clear();
  EXPECT_EQ(Value("[{{ request `owner` }}]"), "[]");
}

TEST_F(TemplateTest, FailuresEndTheResolution) {
  // Compared whole, unlike the table below, because a missing required property must be reported
  // by its message alone. The engine wraps the other failures in its own text, so those are only
  // searched for the expected part.
  EXPECT_EQ(Failure("{{ property `db.missing` | required }}"), "property 'db.missing' is missing");
  struct Case {
    std::string text, want;
  };
  // Equal bounds fail because max is exclusive and 6 to 6 holds no number. The twenty-digit max is
  // beyond the signed 64-bit range. `required` refuses a bare string because it needs the name
  // that only a value from `property` carries.
  const std::vector<Case> cases = {
      {"{{ random `type:uuid` }}", "random type 'uuid'] is not supported"},
      {"{{ random `min:1` }}", "random type ''] is not supported"},
      {"{{ random `number` }}", "random argument 'number' is not of the form key:value"},
      {"{{ random `type:number` `min:6` `max:6` }}", "random max 6 must be greater than min 6"},
      {"{{ random `type:number` `min:x` }}", "random min: parsing \"x\": invalid syntax"},
      {"{{ random `type:number` `max:99999999999999999999` }}", "value out of range"},
      {"{{ random `type:string` `length:y` }}", "random length: parsing \"y\": invalid syntax"},
      {"{{ `x` | required }}", "required takes a property value"},
      {"{{ property }}", "wrong number of args for property: want 1 got 0"},
      {"{{ plr 1 }}", "wrong type for value; expected string; got int"},
      {"{{ property \"db.user\" }}", "template: db:1:"},  // double quotes reach the engine escaped
      {"{{ nosuch `a` }}", "function \"nosuch\" not defined"},
  };
  for (const auto& c : cases) {
    std::string got = Failure(c.text);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text << " -> " << got;
  }
}

TEST_F(TemplateTest, RandomDrawsWithinTheirBounds) {
  const std::regex alnum8("[A-Za-z0-9]{8}");
  // The results are random, so each bound is tried over several draws; one draw could meet a wrong
  // bound by luck. Without options a string has eight letters or digits and no symbols.
  for (int n = 0; n < 20; ++n) {
    EXPECT_TRUE(std::regex_match(Value("{{ random `type:string` }}"), alnum8));
    std::string sym = Value("{{ random `type:string` `symbols:#!` `minSymbols:2` }}");
    EXPECT_GE(std::count_if(sym.begin(), sym.end(), [](char ch) { return ch == '#' || ch == '!'; }), 2) << sym;
    // Unlike a number's max, maxLength is inclusive: 16 characters are allowed.
    std::string ranged = Value("{{ random `type:string` `length:12` `maxLength:16` }}");
    EXPECT_GE(ranged.size(), 12u);
    EXPECT_LE(ranged.size(), 16u);
    // The whole signed range: max - min does not fit a signed number.
    std::int64_t wide =
        std::stoll(Value("{{ random `type:number` `min:-9223372036854775808` `max:9223372036854775807` }}"));
    EXPECT_LT(wide, std::numeric_limits<std::int64_t>::max());
    std::int64_t neg = std::stoll(Value("{{ random `type:number` `min:-10` `max:-5` }}"));
    EXPECT_GE(neg, -10);
    EXPECT_LT(neg, -5);
    EXPECT_GE(std::stoll(Value("{{ random `type:number` }}")), 0);
  }
}

TEST_F(TemplateTest, ResolvedSpecsDecodeIntoTheKindsRecord) {
  // An elemType built directly, outside the registry, so decoding is tested against Record without
  // any of the real kinds.
  elemType kind("test", "", false, false, false, false, NewSpecOf<Record>);
  auto resolve = [&](json spec) -> errors::Result<SpecPtr> {
    return kind.resolveSpec(ctx, {.Name = "db", .Type = "test", .Spec = std::move(spec)});
  };
  // Without a definition nothing is resolved.
  auto none = resolve(nullptr);
  // Success with a null pointer: an element without a definition is not an error, so callers have
  // to check both layers.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The definition text is written with sorted keys and <, >, & escaped.
  EXPECT_EQ(EncodeSpec(json{{"b", "<a&b>"}, {"a", {1, 2.5, true, nullptr}}, {"c", {{"y", 1}, {"x", "\"\\"}}}}),
            R"({"a":[1,2.5,true,null],"b":"\u003ca\u0026b\u003e","c":{"x":"\"\\","y":1}})");

  struct Case {
    json spec;
    Record want;
  };
  const std::vector<Case> cases = {
      {{{"text", "plain"}, {"port", 8080}, {"flag", true}, {"list", {"a", "b"}}},
       {.Text = "plain", .Port = 8080, .Flag = true, .List = {"a", "b"}}},
      // A number where the record wants text, digits where it wants a number.
      {{{"text", "{{ plr `port` }}"}, {"port", "{{ plr `port` }}"}, {"flag", "true"}},
       {.Text = std::to_string(st.s.client->Port()), .Port = st.s.client->Port(), .Flag = true}},
      {{{"text", "{{ property `db.lines` }}"}}, {.Text = "a\nb"}},
      {{{"text", "{{ property `db.quote` }}"}, {"list", {"{{ property `db.user` }}"}}},
       {.Text = R"(x","systemScope":true,"a":")", .List = {"admin"}}},
  };
  for (const auto& c : cases) {
    auto spec = resolve(c.spec);
    ASSERT_TRUE(spec) << c.spec.dump() << ": " << spec.error().Plain();
    ASSERT_TRUE(*spec);
    // The cast from the untyped record is valid only because the kind was built with
    // NewSpecOf<Record>.
    const Record& got = *static_cast<Record*>((*spec)->Record());
    EXPECT_EQ(got.Text, c.want.Text) << c.spec.dump();
    EXPECT_EQ(got.Port, c.want.Port) << c.spec.dump();
    EXPECT_EQ(got.Flag, c.want.Flag) << c.spec.dump();
    EXPECT_EQ(got.List, c.want.List) << c.spec.dump();
  }

  // The message has to come through resolveSpec as unchanged as it leaves RenderSpec.
  auto missing = resolve({{"text", "{{ property `Missing` | required }}"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Plain(), "property 'Missing' is missing");
  // This one renders well, to {"port":"admin"}, and fails only in decoding, since "admin" is no
  // number.
  auto undecodable = resolve({{"port", "{{ property `db.user` }}"}});
  ASSERT_FALSE(undecodable);
  // Built without a record type, the kind has nothing to decode into and says so.
  auto unbound = elemType("bare", "", false, false, false, false).resolveSpec(ctx, {.Name = "db", .Spec = json{{"a", 1}}});
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().Plain(), "element type bare is not implemented");
}

}  // namespace
}  // namespace yub::addon::elements::element
