/*
 * Turns the add-on's declared inputs into command-line flags and their texts into typed JSON
 * values. Binding creates a FlagValue for each flag, filled from the configuration or the manifest
 * default, and CLI11 overwrites it when the flag is given. Parse then reads those texts and
 * converts them by input type, and Validate checks the converted values against the manifest's
 * limits. Validate looks at Values and not at the flags, so the caller has to store Parse's result
 * there in between.
 */
#include "addon-tool/cmd/instance/inputs.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "addon-tool/solution/folder.h"
#include "addon-tool/utils/json.h"
#include "addon-tool/utils/times.h"

namespace yub::addon::cmd::instance {
namespace {

constexpr std::size_t kMaxFileBytes = 10240;

// Numbers in their shortest form, booleans as true or false, texts as they are.
std::string DefaultText(const nlohmann::json& v) {
  // Null becomes the empty text, which HasValue takes as no value.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return utils::NumberText(v.get<double>());
  if (v.is_null()) return "";
  return v.dump();
}

// One empty entry makes the whole list count as not given: {"a", ""} has no value, just like an
// empty list.
bool HasValue(const FlagValue& f) {
  if (!f.IsList) return !f.Text.empty();
  if (f.List.empty()) return false;
  for (const auto& s : f.List)
    if (s.empty()) return false;
  return true;
}

// "2006-01-02" with a real calendar day.
bool IsDate(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!utils::DigitsAt(s, 0, 4, y) || !utils::DigitsAt(s, 5, 2, m) || !utils::DigitsAt(s, 8, 2, d)) return false;
  // The month has to be in range before it is used as an index into kDays.
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years and 1900 is not, so 2024-02-29 passes (28 + 1) and 1900-02-29 is
  // refused.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// "2006-01-02T15:04:05", no zone.
bool IsDateTime(std::string_view s) {
  int h, mi, se;
  if (s.size() != 19 || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  if (!IsDate(s.substr(0, 10))) return false;
  if (!utils::DigitsAt(s, 11, 2, h) || !utils::DigitsAt(s, 14, 2, mi) || !utils::DigitsAt(s, 17, 2, se)) return false;
  // A leap second, written as 60, is refused.
  return h < 24 && mi < 60 && se < 60;
}

// Converts one text by the input's type, an empty type counting as String. Dates stay texts in the
// JSON and are only checked for their form. The flag's name is needed for the messages alone.
errors::Result<nlohmann::json> ParseOne(const std::string& type, const std::string& flag,
                                        const std::string& text) {
  if (type.empty() || type == "String") return nlohmann::json(text);
  if (type == "Boolean") {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
      if (text == t) return nlohmann::json(true);
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
      if (text == f) return nlohmann::json(false);
    return std::unexpected(errors::Newf("flag {} must be a valid boolean", flag));
  }
  if (type == "Integer") {
    std::string_view s = text;
    // from_chars does not accept a leading plus sign, so it is taken off first and "+5" gives 5.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars takes "-" itself; a second sign after "+" is no number.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() ||
        (text[0] == '+' && s[0] == '-'))
      return std::unexpected(errors::Newf("flag {} must be a valid integer", flag));
    return nlohmann::json(n);
  }
  if (type == "Decimal") {
    // strtod sets errno on a range error but does not clear it, so an old value would be mistaken
    // for one of its own.
    errno = 0;
    char* end = nullptr;
    // strtod skips leading blanks by itself. Leaving end null for such a text, or for an empty
    // one, makes the test below refuse it.
    double d = text.empty() || std::isspace(static_cast<unsigned char>(text[0]))
                   ? 0
                   : std::strtod(text.c_str(), &end);
    // ERANGE can also be reported for a number too close to zero; only an overflow to infinity is
    // refused, so "1e999" fails.
    if (end == nullptr || end != text.c_str() + text.size() ||
        (errno == ERANGE && std::isinf(d)))
      return std::unexpected(errors::Newf("flag {} must be a valid decimal", flag));
    return nlohmann::json(d);
  }
  if (type == "Date") {
    if (!IsDate(text))
      return std::unexpected(
          errors::Newf("flag {} must be in date format (Example: 2006-01-02)", flag));
    return nlohmann::json(text);
  }
  if (type == "DateTime") {
    if (!IsDateTime(text))
      return std::unexpected(errors::Newf(
          "flag {} must be in date and time format (Example: 2006-01-02T15:04:05)", flag));
    return nlohmann::json(text);
  }
  return std::unexpected(errors::Newf("input type '{}' is not implemented", type));
}

// Adds a message for each limit the value breaks, without stopping at the first. A value of
// another JSON kind than the type calls for is passed over, and Boolean, Date and DateTime have no
// limits here.
void CheckOne(const solution::Input& in, const std::string& flag, const nlohmann::json& v,
              Errors& errs) {
  const std::string& type = in.Type;
  auto allowed = [&](const std::string& text) {
    if (!in.Values.empty() && !in.Values.contains(text))
      errs.Add(fmt::format("Flag {} does not fall within the list of allowed values.", flag));
  };
  if (type.empty() || type == "String") {
    if (!v.is_string()) return;
    const auto& s = v.get_ref<const std::string&>();
    allowed(s);
    auto len = static_cast<std::int64_t>(s.size());
    if (in.MinLength && len < *in.MinLength)
      errs.Add(fmt::format("Flag {} must be greater or equal than {} characters long.", flag,
                           *in.MinLength));
    if (in.MaxLength && len > *in.MaxLength)
      errs.Add(fmt::format("Flag {} must be less or equal than {} characters long.", flag,
                           *in.MaxLength));
  } else if (type == "Integer") {
    if (!v.is_number_integer()) return;
    auto n = v.get<std::int64_t>();
    // The allowed values are compared with the number written out again, so "+5" and "007" are
    // looked up as "5" and "7".
    allowed(std::to_string(n));
    if (in.MinValue) {
      auto lo = static_cast<std::int64_t>(std::trunc(*in.MinValue));
      if (n < lo) errs.Add(fmt::format("Flag {} must be greater or equal than {}.", flag, lo));
    }
    if (in.MaxValue) {
      // The bound is cut to a whole number, which is also what the message shows: with a maximum
      // of 10.9, 10 passes and 11 is refused.
      auto hi = static_cast<std::int64_t>(std::trunc(*in.MaxValue));
      if (n > hi) errs.Add(fmt::format("Flag {} must be less or equal than {}.", flag, hi));
    }
  } else if (type == "Decimal") {
    if (!v.is_number()) return;
    auto d = v.get<double>();
    allowed(utils::NumberText(d));
    if (in.MinValue && d < *in.MinValue)
      errs.Add(fmt::format("Flag {} must be greater or equal than {}.", flag,
                           utils::NumberText(*in.MinValue)));
    if (in.MaxValue && d > *in.MaxValue)
      errs.Add(fmt::format("Flag {} must be less or equal than {}.", flag,
                           utils::NumberText(*in.MaxValue)));
  }
}

}  // namespace

// CLI11 compares every new option with all options of its app, so that declaring n flags one by
// one takes time in n squared (40,000 inputs, three commands: minutes). An input's flag is made on
// a scratch app of its own and moved into the command's app instead. The inputs' flags were found
// unique when the manifest was read; a name the command's app has already is declared the ordinary
// way, which refuses it.
class FlagDeclarer {
 public:
  // Takes the app's names as they are now, with their dashes, so that later lookups cost no walk
  // over the options. An option added to the app by other means afterwards is not noticed. The
  // option defaults are copied so that flags made on the scratch app behave like those declared on
  // the target.
  explicit FlagDeclarer(CLI::App& target) : target_(target) {
    *scratch_.option_defaults() = *target.option_defaults();
    for (const CLI::Option* opt : target.get_options()) {
      for (const auto& n : opt->get_lnames()) names_.insert("--" + n);
      for (const auto& n : opt->get_snames()) names_.insert("-" + n);
    }
  }

  template <class T>
  CLI::Option* Add(const std::string& flag, T& variable, const std::string& help) {
    const std::string name = "--" + flag;
    if (!names_.insert(name).second) return target_.add_option(name, variable, help);
    CLI::Option* opt = scratch_.add_option(name, variable, help);
    // The new option is the last one on the scratch app. Moving it out keeps that app small, so
    // the next declaration is compared with no earlier input flag.
    auto& from = scratch_.*AppAccess::Options();
    (target_.*AppAccess::Options()).push_back(std::move(from.back()));
    // Drops the empty pointer left by the move.
    from.pop_back();
    // The option would otherwise keep pointing at the scratch app, which goes away with this
    // declarer.
    opt->*OptionAccess::Parent() = &target_;
    return opt;
  }

 private:
  // The two members that CLI11 keeps for itself, reached through classes of its own.
  struct AppAccess : CLI::App {
    // C++ grants access to a protected member when it is named through the derived class, yet the
    // pointer has the base's type and so fits a plain CLI::App.
    static std::vector<CLI::Option_p> CLI::App::*Options() { return &AppAccess::options_; }
  };
  struct OptionAccess : CLI::Option {
    static CLI::App* CLI::Option::*Parent() { return &OptionAccess::parent_; }
  };

  CLI::App& target_;
  CLI::App scratch_;
  std::unordered_set<std::string> names_;
};

// "DbSize" gives "input-dbsize". The cast to unsigned char is needed because tolower is undefined
// for negative values.
std::string InputFlagName(const solution::Input& input) {
  std::string name = "input-" + input.Name;
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

void InputCollection::BindInputFlag(CLI::App& flags, const solution::Input& input,
                                    const ConfigStore& store) {
  FlagDeclarer declare(flags);
  BindInputFlag(declare, input, store);
}

// CLI11 keeps a reference to the bound text or list, so each FlagValue lives on the heap: moving
// its pointer into Flags leaves the address unchanged. The collection has to outlive the parsing
// of the command line. A configured value goes before the manifest's default.
void InputCollection::BindInputFlag(FlagDeclarer& declare, const solution::Input& input,
                                    const ConfigStore& store) {
  std::string flag = InputFlagName(input);
  auto value = std::make_unique<FlagValue>();
  if (input.IsArray) {
    value->IsList = true;
    if (store.IsSet(flag)) {
      value->List = store.GetStringSlice(flag);
    } else if (input.Default.is_array()) {
      for (const auto& e : input.Default) value->List.push_back(DefaultText(e));
    } else if (!input.Default.is_null()) {
      // A single default for an array input becomes a list of one.
      value->List.push_back(DefaultText(input.Default));
    }
    // One value per occurrence, never split at commas; given values replace the default.
    declare.Add(flag, value->List, input.Description)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  } else {
    value->Text = store.IsSet(flag) ? store.GetString(flag) : DefaultText(input.Default);
    declare.Add(flag, value->Text, input.Description);
    if (input.View == "multiline") {
      auto file = std::make_unique<FlagValue>();
      file->Text = store.GetString(flag + "-file");
      declare.Add(flag + "-file", file->Text, input.Description);
      Flags[input.Name + "-file"] = std::move(file);
    }
  }
  Flags[input.Name] = std::move(value);
}

// Collects what can be converted and a message for what cannot, moving on to the next input after
// a failure so that the user sees the problems together. An input without a value is left out of
// the object, which is how ValidateInput recognizes it as missing.
std::pair<nlohmann::json, Errors> InputCollection::Parse(const solution::InputList& inputs,
                                                         platform::Env& env) const {
  nlohmann::json out = nlohmann::json::object();
  Errors errs;
  for (const auto& in : inputs) {
    std::string flag = InputFlagName(in);
    // Works on a copy, so the file's content put into it below does not change the bound flag. An
    // input without a bound flag is treated as one without a value.
    FlagValue raw;
    if (auto it = Flags.find(in.Name); it != Flags.end() && it->second) raw = *it->second;
    raw.IsList = in.IsArray;
    if (in.View == "multiline") {
      auto file = Flags.find(in.Name + "-file");
      if (file != Flags.end() && file->second && !file->second->Text.empty()) {
        // Neither source wins over the other; the user has to choose one.
        if (HasValue(raw)) {
          errs.Add(fmt::format("Input ambiguity. Both {} and {} have values", in.Name,
                               in.Name + "-file"));
          continue;
        }
        const std::string& path = file->second->Text;
        auto content = env.ReadFile(path);
        if (!content) {
          errs.Add(errors::Wrapf(content.error(), "Error when opening file for input '{}'",
                                 in.Name)
                       .Plain());
          continue;
        }
        // The limit is inclusive: 10240 bytes pass, 10241 do not, and the message shows 10KB.
        if (content->size() > kMaxFileBytes) {
          errs.Add(fmt::format("Content size of {} is over the limit of {}KB", path,
                               kMaxFileBytes / 1024));
          continue;
        }
        // Both forms are filled, so the code below works for a single input and for an array
        // alike.
        raw.Text = *content;
        raw.List = {*content};
      }
    }
    if (!HasValue(raw)) continue;
    if (!in.IsArray) {
      auto v = ParseOne(in.Type, flag, raw.Text);
      if (!v) {
        errs.Add(v.error().Plain());
        continue;
      }
      out[in.Name] = std::move(*v);
      continue;
    }
    nlohmann::json list = nlohmann::json::array();
    bool failed = false;
    // The first bad entry gives the message and discards the whole list, so a shortened list is
    // never passed on.
    for (const auto& text : raw.List) {
      auto v = ParseOne(in.Type, flag, text);
      if (!v) {
        errs.Add(v.error().Plain());
        failed = true;
        break;
      }
      list.push_back(std::move(*v));
    }
    if (!failed) out[in.Name] = std::move(list);
  }
  return {std::move(out), std::move(errs)};
}

Errors InputCollection::Validate(const solution::InputList& inputs) const {
  Errors errs;
  for (const auto& in : inputs) ValidateInput(in, errs);
  return errs;
}

void InputCollection::ValidateInput(const solution::Input& input, Errors& errs) const {
  std::string flag = InputFlagName(input);
  // Values holds only inputs that were given, so a missing key is an error just for a required
  // one.
  auto it = Values.find(input.Name);
  if (it == Values.end()) {
    if (input.Required) errs.Add(fmt::format("Flag {} is required.", flag));
    return;
  }
  if (it->is_array()) {
    for (const auto& e : *it) CheckOne(input, flag, e, errs);
  } else {
    CheckOne(input, flag, *it, errs);
  }
}

void InputOptions::BindInputList(CLI::App& flags, const solution::InputList& inputs,
                                 const ConfigStore& store) {
  // Starting afresh frees the texts of an earlier binding, so options bound to those must no
  // longer be parsed. One declarer serves the whole loop; a new one per input would walk the app's
  // options each time.
  Inputs = InputCollection{};
  FlagDeclarer declare(flags);
  for (const auto& in : inputs) Inputs.BindInputFlag(declare, in, store);
}

errors::Status InputOptions::BindInputFlags(CLI::App& flags, bool deleted, solution::SolutionFolder& folder,
                                            const ConfigStore& store) {
  auto manifest = folder.GetLocalManifest();
  if (!manifest) return std::unexpected(manifest.error());
  // Reached only once the manifest is read, so a failure leaves the old collection and the app's
  // flags untouched.
  Inputs = InputCollection{};
  FlagDeclarer declare(flags);
  for (const auto& in : (*manifest)->Inputs)
    if (in.Delete == deleted) Inputs.BindInputFlag(declare, in, store);
  return {};
}

}  // namespace yub::addon::cmd::instance
