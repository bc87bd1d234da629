/*
 * Turns an argument list into calls on setters kept in a map by flag name. The typed registrations
 * wrap a pointer to the caller's variable in a setter and pass it to Func, so Parse needs to know
 * just whether a flag is boolean and which setter to call. Usage walks the same map and shows the
 * defaults as they were at registration.
 */
#include "operator/base/flags.h"

#include <optional>

#include <fmt/core.h>

namespace yub::op::base {

namespace {

Result<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return Fail(Error::New("parse error"));
}

}  // namespace

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage) {
  // The setter keeps the raw pointer, so the target must outlive every later Parse.
  Func(name, "string", *target, usage, [target](const std::string& v) {
    *target = v;
    return Status{};
  });
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  // A false default is passed as empty text, which makes Usage leave the default out.
  Func(name, "", *target ? "true" : "", usage, [target](const std::string& v) -> Status {
    auto b = ParseBool(v);
    if (!b) return Fail(b.error());
    *target = *b;
    return {};
  });
  // Must follow Func, which stores a fresh record with is_bool false.
  flags_[name].is_bool = true;
}

void FlagSet::Func(const std::string& name, const std::string& type, const std::string& default_text,
                   const std::string& usage, std::function<Status(const std::string&)> set) {
  flags_[name] = Flag{type, default_text, usage, false, std::move(set)};
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* error) {
  rest_.clear();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      rest_.assign(args.begin() + i, args.end());
      return Outcome::kParsed;
    }
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      rest_.assign(args.begin() + i + 1, args.end());
      return Outcome::kParsed;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *error = "bad flag syntax: " + a;
      return Outcome::kBad;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      // Taken before name is cut. The first "=" splits, so "-a=b=c" gives "b=c", and "-a=" gives
      // an empty value that still counts as given.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Outcome::kHelp;
      *error = "flag provided but not defined: -" + name;
      return Outcome::kBad;
    }
    Flag& f = it->second;
    if (f.is_bool && !value) {
      value = "true";
    } else if (!value) {
      if (i + 1 >= args.size()) {
        *error = "flag needs an argument: -" + name;
        return Outcome::kBad;
      }
      // The next argument is taken whatever it looks like: "-config -x" sets config to "-x".
      value = args[++i];
    }
    // Flags already handled keep their new values when a later one fails.
    if (auto s = f.set(*value); !s) {
      *error = fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name, s.error().Text());
      return Outcome::kBad;
    }
  }
  return Outcome::kParsed;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.type.empty()) out += " " + f.type;
    out += "\n    \t" + f.usage;
    if (!f.default_text.empty()) {
      out += f.type == "string" ? fmt::format(" (default \"{}\")", f.default_text)
                                : fmt::format(" (default {})", f.default_text);
    }
    out += "\n";
  }
  return out;
}

}  // namespace yub::op::base
