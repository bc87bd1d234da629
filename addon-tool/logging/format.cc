/*
 * Turns a log record into one line of text in three forms: coloured for a console, key=value
 * pairs, or a JSON object. Each form first moves fields with reserved names out of the way, then
 * writes the level, the message, the optional time and the fields. The two text forms render
 * values through Value::Text and the JSON form through JsonValue, so the same number can look
 * different: 1500000.0 is 1.5e+06 as text and 1500000 in JSON. Formatting fails only in the JSON
 * form, for a number that JSON cannot express.
 */
#include "addon-tool/logging/format.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "addon-tool/platform/env.h"
#include "common/encoding/quote.h"

namespace yub::addon::logging {
namespace {

// Zero point of the console's seconds counter. The steady clock keeps the count from jumping when
// the system time is changed.
const auto kProcessStart = std::chrono::steady_clock::now();

// Names under which clashing fields are written.
Fields Renamed(const Fields* fields) {
  // A null pointer means no fields and gives an empty set; the caller's fields are never changed.
  Fields out;
  if (fields == nullptr) return out;
  for (const auto& [k, v] : *fields) {
    // A field "msg" becomes "fields.msg", so it cannot replace the record's own message. If the
    // caller also has a "fields.msg", the one visited later wins.
    if (k == "level" || k == "msg" || k == "time") {
      out.insert_or_assign("fields." + k, v);
    } else {
      out.insert_or_assign(k, v);
    }
  }
  return out;
}

// ANSI foreground codes: 31 is red, 33 yellow, 36 cyan and 37 white, the last for debug and trace.
int Colour(EngineLevel level) {
  switch (level) {
    case EngineLevel::kPanic:
    case EngineLevel::kFatal:
    case EngineLevel::kError: return 31;
    case EngineLevel::kWarning: return 33;
    case EngineLevel::kInfo: return 36;
    default: return 37;
  }
}

// Pads to width characters (UTF-8 code points).
std::string PadRight(std::string s, std::size_t width) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é" with its two bytes
  // is one character. Text that is already wide enough is returned uncut.
  std::size_t chars = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++chars;
  }
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

// Changes ASCII letters only and does not depend on the locale; bytes of multi-byte characters
// stay as they are.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string LocalTime(std::chrono::system_clock::time_point t, const char* layout) {
  auto local = platform::Env::Default().ToLocalTime(t);
  // The offset is written here: not every C library's strftime has "%z".
  std::string with_offset = layout;
  if (auto z = with_offset.find("%z"); z != std::string::npos) {
    // The sign is written apart and the digits come from the absolute value: -12600 s gives '-',
    // 12600 / 3600 = 3 and 210 % 60 = 30, hence "-0330".
    int off = local.utc_offset_seconds;
    with_offset.replace(z, 2, fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', std::abs(off) / 3600,
                                          std::abs(off) / 60 % 60));
  }
  char buf[128];
  // strftime returns 0 when the result does not fit, and the buffer's content is then unspecified.
  // Building the string from n gives an empty text in that case.
  std::size_t n = std::strftime(buf, sizeof buf, with_offset.c_str(), &local.tm);
  return std::string(buf, n);
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::string s = LocalTime(t, "%Y-%m-%dT%H:%M:%S%z");  // ...+0100
  // A zero offset is written as "Z". Any other gets a colon before its last two digits, so "+0100"
  // becomes "+01:00".
  if (s.ends_with("+0000")) return s.substr(0, s.size() - 5) + "Z";
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Goes byte by byte, which works for UTF-8 because each byte of a multi-byte character is 0x80
  // or higher and so misses the ASCII tests.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // What is left below 0x80 is a control without a short form, such as ESC as "\x1b" or DEL as
    // "\x7f". The two-byte pair C2 9B is U+009B: after the lead byte C2 the second byte equals the
    // code point, so it is printed directly and skipped with ++i.
    if (c < 0x80) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F: the 8-bit forms of ESC [, ESC ] and the like.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      // Other multi-byte characters pass through here one byte at a time, for example C3 A9 for
      // "é".
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

class ConsoleFormatter final : public Formatter {
 public:
  explicit ConsoleFormatter(bool timestamps) : timestamps_(timestamps) {}
  errors::Result<std::string> Format(const Record& r) const override {
    int colour = Colour(r.level);
    std::string msg = r.message;
    // One final line feed is dropped because EscapeControls keeps line feeds, and the fields would
    // otherwise start on a new line.
    if (msg.ends_with('\n')) msg.pop_back();
    msg = EscapeControls(msg);
    // The level is padded before the colour codes are put around it, since those would count as
    // characters. Seven is the length of "WARNING", which keeps the columns aligned.
    std::string out = fmt::format("\x1b[{}m{}\x1b[0m", colour,
                                  PadRight(Upper(EngineLevelName(r.level)), 7));
    if (timestamps_) {
      // Counts whole seconds up to the moment of formatting, not up to the record's time. 65
      // seconds print as [0065], and counts above 9999 simply grow wider.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                   kProcessStart);
      out += fmt::format("[{:04d}]", secs.count());
    }
    // Padding follows the escaping, so the width counts the characters that are really printed.
    out += " " + PadRight(std::move(msg), 44) + " ";
    for (const auto& [k, v] : Renamed(r.fields)) {
      out += fmt::format(" \x1b[{}m{}\x1b[0m={}", colour, EscapeControls(k), common::encoding::LogValue(v.Text()));
    }
    out += "\n";
    return out;
  }

 private:
  bool timestamps_;
};

class PlainFormatter final : public Formatter {
 public:
  explicit PlainFormatter(bool timestamps) : timestamps_(timestamps) {}
  errors::Result<std::string> Format(const Record& r) const override {
    std::string out;
    // The separator depends on what is already written, so the first pair needs no special case
    // whether or not the time is switched on.
    auto add = [&out](std::string_view k, const std::string& v) {
      if (!out.empty()) out += ' ';
      out += k;
      out += '=';
      out += common::encoding::LogValue(v);
    };
    if (timestamps_) add("time", LocalTime(r.time, "%d %b %y %H:%M %Z"));
    add("level", std::string(EngineLevelName(r.level)));
    // An empty message leaves the key out, whereas the JSON form still writes an empty "msg".
    if (!r.message.empty()) add("msg", r.message);
    for (const auto& [k, v] : Renamed(r.fields)) add(k, v.Text());
    out += '\n';
    return out;
  }

 private:
  bool timestamps_;
};

// Numbers as JSON encoders of the tool's peers write them: plain decimals, an exponent only for
// very small or very large magnitudes.
errors::Result<std::string> JsonNumber(double v) {
  // JSON has no notation for NaN or the infinities, so such a value fails the whole record.
  if (std::isnan(v)) return std::unexpected(errors::Foreign("json: unsupported value: NaN"));
  if (std::isinf(v)) {
    return std::unexpected(
        errors::Foreign(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded first, as it would otherwise count as very small. The lower limit itself
  // stays decimal (0.000001), while 5e-7 and 1e21 get an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars writes the shortest text that reads back to the same double. The
  // range above keeps the decimal form to at most 21 digits before the point, so the buffer
  // suffices.
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  // "e-07" is written "e-7".
  std::size_t n = s.size();
  // to_chars writes at least two exponent digits, so 1.5e-07 loses its zero and 1e-10 is left
  // alone. Positive exponents start at 21 here and have no leading zero.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

// Keeps the JSON type of a value: null, booleans and numbers go unquoted, strings quoted, and the
// remaining alternative is written as its plain text in quotes.
errors::Result<std::string> JsonValue(const Value& v) {
  return std::visit(
      [](const auto& x) -> errors::Result<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return std::string("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          return JsonNumber(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return common::encoding::JsonQuote(x);
        } else {
          return common::encoding::JsonQuote(x.Plain());
        }
      },
      v.data());
}

class JsonFormatter final : public Formatter {
 public:
  explicit JsonFormatter(bool timestamps) : timestamps_(timestamps) {}
  errors::Result<std::string> Format(const Record& r) const override {
    // Renamed gives a separate copy that can take the record's own entries, and clashing keys have
    // already moved, so the assignments below overwrite no caller's field.
    Fields all = Renamed(r.fields);
    all.insert_or_assign("level", Value(std::string(EngineLevelName(r.level))));
    all.insert_or_assign("msg", Value(r.message));
    if (timestamps_) all.insert_or_assign("time", Value(Rfc3339(r.time)));
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : all) {
      auto value = JsonValue(v);
      if (!value) {
        // One value that cannot be encoded discards the whole line; no partial object is returned.
        return std::unexpected(
            errors::Foreign("failed to marshal fields to JSON, " + value.error().Plain()));
      }
      if (!first) out += ',';
      first = false;
      out += common::encoding::JsonQuote(k);
      out += ':';
      out += *value;
    }
    out += "}\n";
    return out;
  }

 private:
  bool timestamps_;
};

}  // namespace

// The views refer to string literals and stay valid for good. A number outside the enum gives
// "unknown".
std::string_view EngineLevelName(EngineLevel level) {
  switch (level) {
    case EngineLevel::kPanic: return "panic";
    case EngineLevel::kFatal: return "fatal";
    case EngineLevel::kError: return "error";
    case EngineLevel::kWarning: return "warning";
    case EngineLevel::kInfo: return "info";
    case EngineLevel::kDebug: return "debug";
    case EngineLevel::kTrace: return "trace";
  }
  return "unknown";
}

std::unique_ptr<Formatter> NewConsoleFormatter(bool timestamps) {
  return std::make_unique<ConsoleFormatter>(timestamps);
}
std::unique_ptr<Formatter> NewPlainFormatter(bool timestamps) {
  return std::make_unique<PlainFormatter>(timestamps);
}
std::unique_ptr<Formatter> NewJsonFormatter(bool timestamps) {
  return std::make_unique<JsonFormatter>(timestamps);
}

std::string Value::Text() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          // These must be handled before the exponent is looked for, as their text contains no
          // 'e'.
          if (std::isnan(x)) return "NaN";
          if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
          char buf[64];
          auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
          std::string sci(buf, res.ptr);
          // The decimal exponent is taken from the shortest scientific text and chooses the form:
          // 123456 has exponent 5 and stays decimal, 1234567 has 6 and stays "1.234567e+06", and
          // 0.0001 with -4 is still decimal.
          int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
          if (x != 0 && (exp < -4 || exp >= 6)) return sci;
          res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
          return std::string(buf, res.ptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          return x.Plain();
        }
      },
      data_);
}

}  // namespace yub::addon::logging
