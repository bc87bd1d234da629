/*
 * Turns command line words into a Flags value and prints the usage text, both driven by the one
 * table in Defs. ParseFlags splits a word into name and value, finds the row by name and lets the
 * row's setter convert and store the value. The first bad word ends parsing with a FlagError, and
 * the partly filled Flags is dropped. A new flag needs a field in Flags and a row in the table.
 */
#include "keeper/server/flags.h"

#include <fmt/core.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>

namespace yub::keeper::server {
namespace {

struct FlagDef {
  const char* name;
  // Also steers parsing: an empty type means that the next word is not taken as the value.
  const char* type;  // "" for a boolean
  const char* help;
  // Used for the usage text alone. The real default is the initialiser in Flags, so the two must
  // be changed together.
  const char* default_text;
  std::function<bool(Flags&, const std::string&)> set;
};

// Other spellings, such as "yes" or "tRUE", are refused and leave out untouched.
bool ParseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// Decimal, or 0x / 0o / 0b / leading-0 octal, with an optional sign.
bool ParseInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  // A prefix needs a character after the zero, so "0" alone stays decimal. "0x10" gives 16 and
  // "010" gives 8.
  if (s.size() > i + 1 && s[i] == '0') {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') base = 16, i += 2;
    else if (p == 'o' || p == 'O') base = 8, i += 2;
    else if (p == 'b' || p == 'B') base = 2, i += 2;
    else base = 8, i += 1;
  }
  // Catches a sign or prefix with no digits after it, such as "-" or "0x".
  if (i >= s.size()) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Anything that is no hex digit becomes 99, above every base, so the one test below refuses
    // both "12x" and the 8 in "08".
    int d = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return false;
    v = v * base + d;
    // Checked after each digit, so v cannot overflow on long input. The extra 1 lets 2147483648
    // through for "-2147483648"; without the minus sign the range test below refuses it.
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (neg) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  out = static_cast<int>(v);
  return true;
}

// Built on the first call and kept, so the pointers Find returns stay valid. The row order is the
// order of the usage text.
const std::vector<FlagDef>& Defs() {
  auto int_flag = [](int Flags::*field) {
    return [field](Flags& f, const std::string& v) { return ParseInt(v, f.*field); };
  };
  static const std::vector<FlagDef> defs = {
      {"AutoStart", "", "When dependency is ready, start YUB automatically", "",
       [](Flags& f, const std::string& v) { return ParseBool(v, f.AutoStart); }},
      {"Heartbeat", "int", "Heart beat interval", "60", int_flag(&Flags::Heartbeat)},
      {"IP", "string", "Service binding IP Address", "\"127.0.0.1\"",
       [](Flags& f, const std::string& v) { return f.IP = v, true; }},
      {"Path", "string", "The configuration directory", "\"/opt/halvek/zomi\"",
       [](Flags& f, const std::string& v) { return f.Path = v, true; }},
      {"Port", "int", "The Port for RPC Service", "5198", int_flag(&Flags::Port)},
      {"WebPort", "int", "The Port for HTTP Configuration", "5188", int_flag(&Flags::WebPort)},
      {"yubPort", "int", "The Port for YUB", "443", int_flag(&Flags::yubPort)},
  };
  return defs;
}

const FlagDef* Find(const std::string& name) {
  for (const auto& d : Defs())
    if (name == d.name) return &d;
  return nullptr;
}

}  // namespace

std::expected<Flags, FlagError> ParseFlags(const std::vector<std::string>& args) {
  Flags flags;
  auto error = [](std::string m) { return std::unexpected(FlagError{false, std::move(m)}); };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A plain word or a lone "-" ends the flags. What follows is ignored without an error.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return error(fmt::format("bad flag syntax: {}", arg));
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so "-Path=a=b" gives the value "a=b", and "-Path=" counts as having
    // an empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const FlagDef* def = Find(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") return std::unexpected(FlagError{true, ""});
      return error(fmt::format("flag provided but not defined: -{}", name));
    }
    if (*def->type == '\0') {  // boolean
      // A boolean takes its value through "=" alone: "-AutoStart false" sets true and then stops
      // at the word "false".
      if (!has_value) value = "true";
      if (!def->set(flags, value))
        return error(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return error(fmt::format("flag needs an argument: -{}", name));
      // The next word is taken as it is, even with a dash: "-Path -Port" sets Path to "-Port".
      value = args[++i];
    }
    if (!def->set(flags, value))
      return error(fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name));
  }
  return flags;
}

std::string FlagUsage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& d : Defs()) {
    out += fmt::format("  -{}{}{}\n    \t{}", d.name, *d.type ? " " : "", d.type, d.help);
    if (*d.default_text) out += fmt::format(" (default {})", d.default_text);
    out += "\n";
  }
  return out;
}

}  // namespace yub::keeper::server
