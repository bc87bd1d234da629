/*
 * Turns an element's JSON definition into the text its record is decoded from: the JSON is written
 * out as text, that text is parsed as a template, and the template runs with functions that read
 * the context. Substitution happens inside JSON strings already quoted, so text from the context
 * is escaped on insertion and cannot end the string it lands in. A property travels between
 * functions as a templateFuncValue, which keeps its name even without a value, so that a later
 * function in the pipe can supply a default or report the name.
 */
#include "addon-tool/elements/element/template.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "addon-tool/crypto/openssl_util.h"
#include "addon-tool/crypto/password.h"
#include "common/encoding/quote.h"
#include "common/template/json.h"
#include "common/template/template.h"

namespace yub::addon::elements::element {
namespace {

namespace tmpl = common::tmpl;

std::unexpected<tmpl::FailurePtr> Failed(std::string message) { return std::unexpected(tmpl::Fail(std::move(message))); }

// A filled result is the failure and an empty one means the count is right, so callers return when
// it tests true.
std::optional<tmpl::FailurePtr> WantArgs(tmpl::Args args, std::size_t n, std::string_view fn) {
  if (args.size() == n) return std::nullopt;
  return tmpl::Fail(fmt::format("wrong number of args for {}: want {} got {}", fn, n, args.size()));
}

// The argument as text; Go's own message for another type.
tmpl::Result TextArg(const tmpl::Value& v) {
  if (v.kind() == tmpl::Value::Kind::kString) return v;
  return Failed(fmt::format("wrong type for value; expected string; got {}", v.TypeName()));
}

// A function of one key that answers text (escaped) or another value.
template <class F>
tmpl::Func KeyFunc(std::string name, F answer) {
  // The count and the type are checked before the answer runs, so each answer can take its key as
  // a plain string.
  return [name = std::move(name), answer = std::move(answer)](tmpl::Args args) -> tmpl::Result {
    if (auto bad = WantArgs(args, 1, name)) return std::unexpected(*bad);
    auto key = TextArg(args[0]);
    if (!key) return key;
    return answer(key->as_string());
  };
}

// For text that goes straight into the output: a"b is inserted as a\"b.
tmpl::Value Inserted(std::string_view text) { return tmpl::Value(JsonStringBody(text)); }

// Null both for plain values and for custom values of another class; callers turn it into an error
// naming the type received.
const templateFuncValue* AsFuncValue(const tmpl::Value& v) {
  if (v.kind() != tmpl::Value::Kind::kCustom) return nullptr;
  return dynamic_cast<const templateFuncValue*>(&v.as_custom());
}

// An empty result means success, with the number in out. The whole text must be a decimal number:
// "12x" stops before its end and is invalid syntax, as are "+5" and " 5". Out of range is tested
// first, since from_chars reports it even when other characters follow the digits.
std::optional<std::string> ParseWhole(std::string_view key, const std::string& text, std::int64_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, 10);
  if (ec == std::errc::result_out_of_range) return fmt::format("random {}: parsing \"{}\": value out of range", key, text);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return fmt::format("random {}: parsing \"{}\": invalid syntax", key, text);
  }
  return std::nullopt;
}

tmpl::Result RandomNumber(const std::map<std::string, std::string>& opts) {
  std::int64_t min = 0;
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // min is read before max, so when both are malformed the error names min. An option not given
  // keeps its default.
  for (auto [key, target] : {std::pair{"min", &min}, std::pair{"max", &max}}) {
    auto it = opts.find(key);
    if (it == opts.end()) continue;
    if (auto bad = ParseWhole(key, it->second, target)) return Failed(*bad);
  }
  // Keeps the span at 1 or more for the draw below.
  if (max <= min) return Failed(fmt::format("random max {} must be greater than min {}", max, min));
  // The span and the sum in unsigned arithmetic: neither overflows for any min below max.
  const std::uint64_t span = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
  auto drawn = crypto::RandomBelow(span);
  if (!drawn) return Failed(drawn.error().Plain());
  // With min -5 and max 5 the span is 10; a draw of 3 wraps around in unsigned arithmetic and
  // converts back to -2. Digits and a minus sign need no escaping.
  return tmpl::Value(fmt::format("{}", static_cast<std::int64_t>(static_cast<std::uint64_t>(min) + *drawn)));
}

tmpl::Result RandomString(const std::map<std::string, std::string>& opts) {
  crypto::PasswordFactory f;
  f.MaxLowerLetters = f.MaxUpperLetters = f.MaxDigits = -1;
  f.MinLength = 8;
  struct Setting {
    const char* key;
    int* target;
  };
  // "minLength" after "length", so that it wins when both are given.
  const Setting settings[] = {
      {"minLowerLetters", &f.MinLowerLetters}, {"maxLowerLetters", &f.MaxLowerLetters},
      {"minUpperLetters", &f.MinUpperLetters}, {"maxUpperLetters", &f.MaxUpperLetters},
      {"minDigits", &f.MinDigits},             {"maxDigits", &f.MaxDigits},
      {"minSymbols", &f.MinSymbols},           {"maxSymbols", &f.MaxSymbols},
      {"length", &f.MinLength},                {"minLength", &f.MinLength},
      {"maxLength", &f.MaxLength},
  };
  // Settings apply in table order, not in the order the arguments were written. Each one given
  // must parse, even if a later row overwrites its target.
  for (const auto& s : settings) {
    auto it = opts.find(s.key);
    if (it == opts.end()) continue;
    std::int64_t v = 0;
    if (auto bad = ParseWhole(s.key, it->second, &v)) return Failed(*bad);
    // 3000000000 fits the 64-bit parse but not an int; it is refused here rather than changed by
    // the cast.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      return Failed(fmt::format("random {}: parsing \"{}\": value out of range", s.key, it->second));
    }
    *s.target = static_cast<int>(v);
  }
  if (auto it = opts.find("symbols"); it != opts.end()) f.Symbols = it->second;
  auto made = f.Next();
  if (!made) return Failed(made.error().Plain());
  // The symbols may include quotes or backslashes, hence the escaping.
  return Inserted(*made);
}

tmpl::Result Random(tmpl::Args args) {
  std::map<std::string, std::string> opts;
  for (const auto& a : args) {
    auto text = TextArg(a);
    if (!text) return text;
    const std::string& s = text->as_string();
    auto colon = s.find(':');
    if (colon == std::string::npos) return Failed(fmt::format("random argument '{}' is not of the form key:value", s));
    // A third part and beyond are dropped.
    auto rest = s.substr(colon + 1);
    // "length:12:x" stores 12 under length, and "length:" stores an empty text, which the number
    // parser refuses. A repeated key keeps its last value. Keys that the chosen type does not look
    // up are ignored.
    opts[s.substr(0, colon)] = rest.substr(0, rest.find(':'));
  }
  // Without a type the lookup gives an empty text, which ends in the error below.
  const std::string type = opts.contains("type") ? opts["type"] : "";
  if (type == "number") return RandomNumber(opts);
  if (type == "string") return RandomString(opts);
  return Failed(fmt::format("random type '{}'] is not supported", type));
}

// Appends compact JSON to out, calling itself for nested values. Keys and strings go through the
// same quoting as inserted text; the other scalars use the library's own output.
void Encode(const nlohmann::json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += common::encoding::JsonQuote(k);
        out += ':';
        Encode(item, out);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        Encode(v[i], out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      out += common::encoding::JsonQuote(v.get_ref<const std::string&>());
      return;
    default:
      out += v.dump();
  }
}

}  // namespace

// The value is held raw and escaped once, here. Without a value the text is empty, so a property
// that is not set renders as nothing unless required or default steps in.
std::string templateFuncValue::Text() const {
  if (!HasValue()) return "";
  return JsonStringBody(value_.Text());
}

// Drops the quote at each end, since the surrounding definition already has its own: ab is quoted
// to four characters, and the two in the middle are returned.
std::string JsonStringBody(std::string_view text) {
  std::string quoted = common::encoding::JsonQuote(text);
  return quoted.substr(1, quoted.size() - 2);
}

// Template actions within strings are quoted along with the rest, so a double quote inside an
// action reaches the template parser as \", while backquotes pass unchanged.
std::string EncodeSpec(const nlohmann::json& spec) {
  std::string out;
  Encode(spec, out);
  return out;
}

// The functions hold the context by reference and read it when called, so the context must outlive
// the map, and the output reflects its state at execution.
tmpl::FuncMap TemplateFuncs(const Context& ctx) {
  tmpl::FuncMap f;
  f["random"] = Random;
  f["property"] = KeyFunc("property", [&ctx](const std::string& name) -> tmpl::Result {
    tmpl::Value value;
    if (ctx.Properties) {
      // A property stored as null counts as not set, so default replaces it and required refuses
      // it.
      if (auto found = ctx.Properties->Get(name); found && !found->is_null()) value = tmpl::FromJson(*found);
    }
    return tmpl::Value(std::make_shared<const templateFuncValue>(name, std::move(value)));
  });
  f["required"] = [](tmpl::Args args) -> tmpl::Result {
    if (auto bad = WantArgs(args, 1, "required")) return std::unexpected(*bad);
    const templateFuncValue* v = AsFuncValue(args[0]);
    if (!v) return Failed(fmt::format("required takes a property value; got {}", args[0].TypeName()));
    // Uses its own error type so that RenderSpec can recognise it. A value filled in by an earlier
    // default passes.
    if (!v->HasValue()) {
      return std::unexpected(std::make_shared<const templateError>(fmt::format("property '{}' is missing", v->Name())));
    }
    return args[0];
  };
  // The piped value comes last: in "property `web.url` | default `none`", args[0] is none and
  // args[1] the property. The replacement keeps the property's name and stores the default raw, as
  // Text escapes it later.
  f["default"] = [](tmpl::Args args) -> tmpl::Result {
    if (auto bad = WantArgs(args, 2, "default")) return std::unexpected(*bad);
    const templateFuncValue* v = AsFuncValue(args[1]);
    if (!v) return Failed(fmt::format("default takes a property value; got {}", args[1].TypeName()));
    if (v->HasValue()) return args[1];
    return tmpl::Value(std::make_shared<const templateFuncValue>(v->Name(), args[0]));
  };
  // An unknown key, or a context without a client, gives empty text, not an error; the key
  // functions below do the same.
  f["plr"] = KeyFunc("plr", [&ctx](const std::string& key) -> tmpl::Result {
    if (!ctx.Client) return tmpl::Value("");
    const plr::Client& c = *ctx.Client;
    if (key == "host") return Inserted(c.Host());
    if (key == "port") return tmpl::Value(static_cast<std::int64_t>(c.Port()));
    if (key == "version") return Inserted(c.ProductVersion().String());
    if (key == "version.api") return Inserted(c.ApiVersion());
    if (key == "thumbprint") return Inserted(c.Thumbprint());
    if (key == "certificates") return Inserted(c.Certificates());
    return tmpl::Value("");
  });
  f["org"] = KeyFunc("org", [&ctx](const std::string& key) -> tmpl::Result {
    if (!ctx.Organization) return tmpl::Value("");
    if (key == "id") return Inserted(ctx.Organization->Id);
    if (key == "name") return Inserted(ctx.Organization->Name);
    return tmpl::Value("");
  });
  f["runtime"] = KeyFunc("runtime", [&ctx](const std::string& key) -> tmpl::Result {
    if (key == "env") return Inserted(ctx.Runtime.Environment);
    if (key == "sdk.version") return Inserted(ctx.Runtime.SdkVersion);
    if (key == "toolchain.version") return Inserted(ctx.Runtime.GoVersion);
    return tmpl::Value("");
  });
  f["instance"] = KeyFunc("instance", [&ctx](const std::string& key) -> tmpl::Result {
    if (key == "name" && ctx.Instance) return Inserted(ctx.Instance->Name);
    return tmpl::Value("");
  });
  f["request"] = KeyFunc("request", [&ctx](const std::string& key) -> tmpl::Result {
    // Null without an instance or without a last request; both cases answer empty text.
    const instance::Request* last = ctx.Instance ? ctx.Instance->Requests.Last() : nullptr;
    if (!last) return tmpl::Value("");
    if (key == "date") return Inserted(last->StartedOn);
    if (key == "owner") return Inserted(last->StartedBy);
    if (key == "operation") return Inserted(last->Operation);
    if (key == "invocation.id") return Inserted(last->InvocationId);
    return tmpl::Value("");
  });
  return f;
}

// An empty optional means the element has no definition, which differs from a definition that
// renders to some text. Encoding comes before the template run, so inserted text is never quoted a
// second time.
errors::Result<std::optional<std::string>> RenderSpec(const Context& ctx, const solution::Element& element) {
  if (element.Spec.is_null()) return std::optional<std::string>();
  const std::string text = EncodeSpec(element.Spec);
  const tmpl::FuncMap funcs = TemplateFuncs(ctx);
  auto parsed = tmpl::Template::Parse(element.Name, text, funcs);
  if (!parsed) return std::unexpected(errors::Wrap(errors::Foreign(parsed.error().text())));
  std::string out;
  // A missing required property comes back as its bare message, such as "property 'web.url' is
  // missing", while other failures are wrapped as foreign errors. Either way the partly written
  // output is dropped.
  if (auto ran = parsed->Execute(out, tmpl::Value(), funcs); !ran) {
    if (const auto* missing = ran.error().As<templateError>()) return std::unexpected(errors::New(missing->Message()));
    return std::unexpected(errors::Wrap(errors::Foreign(ran.error().text())));
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace yub::addon::elements::element
