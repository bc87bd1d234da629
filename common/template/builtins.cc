/*
 * Implements the functions that templates can call by name. FindBuiltin turns a name into a
 * function pointer, and the functions share one contract: return true with the result in out, or
 * false with a message in err. The comparisons rest on Equal and Less, the escaping functions on
 * EscArg, and index and slice on IndexArg for their bounds. A missing value and a null are handled
 * alike as nil in the switches over kinds.
 */
#include "common/template/builtins.h"

#include <fmt/format.h>

#include "common/encoding/percent.h"
#include "common/template/format.h"

namespace yub::common::tmpl::detail {

namespace {

using K = Value::Kind;

// Takes the template's name for the function, so that the message reads like "wrong number of args
// for len: want 1 got 2".
bool Arity(std::string_view name, Args args, size_t want, std::string& err) {
  if (args.size() == want) return true;
  err = fmt::format("wrong number of args for {}: want {} got {}", name, want, args.size());
  return false;
}

bool AtLeast(std::string_view name, Args args, size_t want, std::string& err) {
  if (args.size() >= want) return true;
  err = fmt::format("wrong number of args for {}: want at least {} got {}", name, want, args.size());
  return false;
}

bool FnNot(Args args, Value& out, std::string& err) {
  if (!Arity("not", args, 1, err)) return false;
  out = Value(!args[0].Truth());
  return true;
}

// For a string this counts bytes, not characters: "é" in UTF-8 has length 2.
bool FnLen(Args args, Value& out, std::string& err) {
  if (!Arity("len", args, 1, err)) return false;
  const Value& v = args[0];
  switch (v.kind()) {
    case K::kString: out = Value(static_cast<int64_t>(v.as_string().size())); return true;
    case K::kArray: out = Value(static_cast<int64_t>(v.as_array().size())); return true;
    case K::kObject: out = Value(static_cast<int64_t>(v.as_object().size())); return true;
    case K::kMissing:
    case K::kNull: err = "len of nil pointer"; return false;
    default: err = fmt::format("len of type {}", v.TypeName()); return false;
  }
}

// An integer index in [0, limit] (or [0, limit) when exclusive).
bool IndexArg(const Value& idx, size_t limit, bool exclusive, int64_t& x, std::string& err) {
  switch (idx.kind()) {
    case K::kInt: x = idx.as_int(); break;
    case K::kMissing:
    case K::kNull: err = "cannot index slice/array with nil"; return false;
    default: err = fmt::format("cannot index slice/array with type {}", idx.TypeName()); return false;
  }
  // The sign is tested first, so the casts only see values of 0 or more. With a limit of 3, index
  // 3 is refused when exclusive but accepted as a slice bound.
  if (x < 0 || static_cast<uint64_t>(x) > limit || (exclusive && static_cast<uint64_t>(x) == limit)) {
    err = fmt::format("index out of range: {}", x);
    return false;
  }
  return true;
}

// Goes one level deeper per index: with the arguments x, 1 and "k" it takes element 1 of x and
// then that element's key "k". Without indexes the result is the item itself.
bool FnIndex(Args args, Value& out, std::string& err) {
  if (!AtLeast("index", args, 1, err)) return false;
  if (args[0].is_nil()) {
    err = "index of untyped nil";
    return false;
  }
  Value item = args[0];
  for (size_t k = 1; k < args.size(); ++k) {
    const Value& idx = args[k];
    switch (item.kind()) {
      case K::kMissing:
      case K::kNull: err = "index of nil pointer"; return false;
      case K::kArray: {
        int64_t x;
        if (!IndexArg(idx, item.as_array().size(), true, x, err)) return false;
        // The element lives inside item, so it is taken into a value of its own before item is
        // replaced.
        Value next = item.as_array()[static_cast<size_t>(x)];
        item = std::move(next);
        break;
      }
      case K::kString: {
        int64_t x;
        if (!IndexArg(idx, item.as_string().size(), true, x, err)) return false;
        // The result is the byte as a number from 0 to 255, so "A" at 0 gives 65. Without the
        // unsigned cast, bytes from 0x80 up could turn negative.
        item = Value(static_cast<int64_t>(static_cast<unsigned char>(item.as_string()[static_cast<size_t>(x)])));
        break;
      }
      case K::kObject: {
        if (idx.kind() != K::kString) {
          if (idx.is_nil()) err = "value is nil; should be of type string";
          else err = fmt::format("value has type {}; should be string", idx.TypeName());
          return false;
        }
        const Object& o = item.as_object();
        auto it = o.find(idx.as_string());
        // An absent key gives null rather than an error, but one more index on that null fails
        // with "index of nil pointer".
        Value next = it == o.end() ? Value::Null() : it->second;
        item = std::move(next);
        break;
      }
      default:
        err = fmt::format("can't index item of type {}", item.TypeName());
        return false;
    }
  }
  out = std::move(item);
  return true;
}

// Takes up to three indexes: start, end and an upper bound for the end. Strings are cut by bytes
// and allow only the first two.
bool FnSlice(Args args, Value& out, std::string& err) {
  if (!AtLeast("slice", args, 1, err)) return false;
  const Value& item = args[0];
  if (item.is_nil()) {
    err = "slice of untyped nil";
    return false;
  }
  size_t nidx = args.size() - 1;
  if (nidx > 3) {
    err = fmt::format("too many slice indexes: {}", nidx);
    return false;
  }
  size_t len;
  if (item.kind() == K::kString) {
    if (nidx == 3) {
      err = "cannot 3-index slice a string";
      return false;
    }
    len = item.as_string().size();
  } else if (item.kind() == K::kArray) {
    len = item.as_array().size();
  } else {
    err = fmt::format("can't slice item of type {}", item.TypeName());
    return false;
  }
  // The defaults cover the whole item, and given indexes replace them from the left. For "abcdef",
  // the index 2 leaves 2 and 6 and gives "cdef"; 2 and 4 give "cd".
  int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
  for (size_t k = 0; k < nidx; ++k)
    if (!IndexArg(args[k + 1], len, false, idx[k], err)) return false;
  // Each index is already within 0 and len, so this order check is the last thing the subtraction
  // and the iterators below need.
  if (idx[0] > idx[1]) {
    err = fmt::format("invalid slice index: {} > {}", idx[0], idx[1]);
    return false;
  }
  // The third index is only checked; the result still ends at idx[1].
  if (nidx == 3 && idx[1] > idx[2]) {
    err = fmt::format("invalid slice index: {} > {}", idx[1], idx[2]);
    return false;
  }
  if (item.kind() == K::kString) {
    out = Value(item.as_string().substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0])));
  } else {
    const Array& a = item.as_array();
    out = Value(Array(a.begin() + idx[0], a.begin() + idx[1]));
  }
  return true;
}

bool FnPrint(Args args, Value& out, std::string&) {
  std::string s;
  Sprint(s, args);
  out = Value(std::move(s));
  return true;
}

bool FnPrintln(Args args, Value& out, std::string&) {
  std::string s;
  Sprintln(s, args);
  out = Value(std::move(s));
  return true;
}

// The first argument must be a string, the format; the others are passed on, and may be none.
bool FnPrintf(Args args, Value& out, std::string& err) {
  if (!AtLeast("printf", args, 1, err)) return false;
  if (args[0].kind() != K::kString) {
    err = fmt::format("wrong type for value; expected string; got {}", args[0].TypeName());
    return false;
  }
  std::string s;
  Sprintf(s, args[0].as_string(), args.subspan(1));
  out = Value(std::move(s));
  return true;
}

// The text the escaping functions work on: a lone text as it is, else print's joining.
// Nil arguments read as "<no value>", a text, which also changes print's blanks.
std::string EscArg(Args args) {
  if (args.size() == 1 && args[0].kind() == K::kString) return args[0].as_string();
  // A copy, so that replacing nils doesn't touch the caller's arguments.
  std::vector<Value> shown(args.begin(), args.end());
  for (auto& v : shown)
    if (v.is_nil()) v = Value("<no value>");
  std::string s;
  Sprint(s, shown);
  return s;
}

// Replaces character by character, so the "&" of an inserted entity isn't escaped again. A zero
// byte becomes U+FFFD, written as its three UTF-8 bytes.
bool FnHtml(Args args, Value& out, std::string&) {
  std::string in = EscArg(args), s;
  s.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '"': s += "&#34;"; break;
      case '\'': s += "&#39;"; break;
      case '&': s += "&amp;"; break;
      case '<': s += "&lt;"; break;
      case '>': s += "&gt;"; break;
      case '\0': s += "\xEF\xBF\xBD"; break;
      default: s += c;
    }
  }
  out = Value(std::move(s));
  return true;
}

// Escapes text for a JavaScript string. ASCII is handled byte by byte, while anything from 0x80 up
// is decoded as a whole character, which is then copied or written as an escape.
bool FnJs(Args args, Value& out, std::string&) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string in = EscArg(args), s;
  for (size_t i = 0; i < in.size();) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': s += "\\\\"; break;
        case '\'': s += "\\'"; break;
        case '"': s += "\\\""; break;
        // Written as an escape, so that an end tag inside the text can't close a script element
        // around it.
        case '<': s += "\\u003C"; break;
        case '>': s += "\\u003E"; break;
        case '&': s += "\\u0026"; break;
        case '=': s += "\\u003D"; break;
        default:
          if (c < ' ') {
            s += "\\u00";
            s += kHex[c >> 4];
            s += kHex[c & 0xF];
          } else {
            s += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(in, i, &len);
    // 0xFFFD with a length of 1 marks a byte that couldn't be decoded; a real U+FFFD in the text
    // takes three bytes and is kept. The other exclusions are the C1 controls, the soft hyphen,
    // the line and paragraph separators with the direction controls after them, and the byte order
    // mark.
    bool printable = !(r == 0xFFFD && len == 1) && !(r >= 0x80 && r < 0xA0) && r != 0xAD &&
                     !(r >= 0x2028 && r <= 0x202E) && r != 0xFEFF;
    if (printable) {
      s.append(in, i, len);
    } else {
      // The characters excluded above all lie below 0x10000, so four hex digits hold them.
      s += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
    }
    i += len;
  }
  out = Value(std::move(s));
  return true;
}

bool FnUrlquery(Args args, Value& out, std::string&) {
  out = Value(common::encoding::FormEscape(EscArg(args)));
  return true;
}

// The kinds as comparisons see them. Integers and floats stay apart, so eq of 1 and 1.5 is an
// error and not false; arrays and objects fall under kOther.
enum class Basic { kBool, kInt, kFloat, kString, kNil, kOther };

Basic BasicOf(const Value& v) {
  switch (v.kind()) {
    case K::kBool: return Basic::kBool;
    case K::kInt: return Basic::kInt;
    case K::kFloat: return Basic::kFloat;
    case K::kString: return Basic::kString;
    case K::kMissing:
    case K::kNull: return Basic::kNil;
    default: return Basic::kOther;
  }
}

constexpr std::string_view kBadComparison = "incompatible types for comparison";
constexpr std::string_view kBadComparisonType = "invalid type for comparison";

// Equality of two values; false with err set when they cannot be compared.
bool Equal(const Value& a, const Value& b, bool& truth, std::string& err) {
  Basic ka = BasicOf(a), kb = BasicOf(b);
  if (ka != kb) {
    // Nil against anything else is simply unequal, even against an array, while other mixed kinds
    // are an error.
    if (ka == Basic::kNil || kb == Basic::kNil) {
      truth = false;
      return true;
    }
    err = kBadComparison;
    return false;
  }
  switch (ka) {
    case Basic::kBool: truth = a.as_bool() == b.as_bool(); return true;
    case Basic::kInt: truth = a.as_int() == b.as_int(); return true;
    case Basic::kFloat: truth = a.as_float() == b.as_float(); return true;
    case Basic::kString: truth = a.as_string() == b.as_string(); return true;
    case Basic::kNil: truth = true; return true;
    // Two arrays or two objects can't be compared, even when they are the same value.
    case Basic::kOther:
      err = fmt::format("non-comparable type {}: {}", a.Text(), a.TypeName());
      return false;
  }
  return false;
}

// True when the first argument equals at least one of the others.
bool FnEq(Args args, Value& out, std::string& err) {
  if (args.size() < 2) {
    if (args.empty()) {
      err = "wrong number of args for eq: want at least 1 got 0";
    } else {
      err = "missing argument for comparison";
    }
    return false;
  }
  for (size_t k = 1; k < args.size(); ++k) {
    bool t;
    // Arguments are tried from the left and the first match ends the loop: eq 1 1 "x" is true, but
    // eq 1 "x" 1 fails at "x".
    if (!Equal(args[0], args[k], t, err)) return false;
    if (t) {
      out = Value(true);
      return true;
    }
  }
  out = Value(false);
  return true;
}

bool FnNe(Args args, Value& out, std::string& err) {
  if (!Arity("ne", args, 2, err)) return false;
  bool t;
  if (!Equal(args[0], args[1], t, err)) return false;
  out = Value(!t);
  return true;
}

bool Less(const Value& a, const Value& b, bool& truth, std::string& err) {
  Basic ka = BasicOf(a), kb = BasicOf(b);
  // Unlike Equal, ordering has no answer for nil. This runs before the kinds are matched, so nil
  // against an integer reports an invalid type, not incompatible ones.
  if (ka == Basic::kNil || ka == Basic::kOther || kb == Basic::kNil || kb == Basic::kOther) {
    err = kBadComparisonType;
    return false;
  }
  if (ka != kb) {
    err = kBadComparison;
    return false;
  }
  switch (ka) {
    case Basic::kInt: truth = a.as_int() < b.as_int(); return true;
    case Basic::kFloat: truth = a.as_float() < b.as_float(); return true;
    case Basic::kString: truth = a.as_string() < b.as_string(); return true;
    // Only two booleans get here; they can be equal but have no order.
    default: err = kBadComparisonType; return false;
  }
}

bool FnLt(Args args, Value& out, std::string& err) {
  if (!Arity("lt", args, 2, err)) return false;
  bool t;
  if (!Less(args[0], args[1], t, err)) return false;
  out = Value(t);
  return true;
}

bool FnLe(Args args, Value& out, std::string& err) {
  if (!Arity("le", args, 2, err)) return false;
  bool lt, eq;
  if (!Less(args[0], args[1], lt, err)) return false;
  // eq is set only when lt is false, and the || below reads it only then.
  if (!lt && !Equal(args[0], args[1], eq, err)) return false;
  out = Value(lt || eq);
  return true;
}

bool FnGt(Args args, Value& out, std::string& err) {
  // Checked here although FnLe checks too, so that the message names gt and not le.
  if (!Arity("gt", args, 2, err)) return false;
  Value le;
  if (!FnLe(args, le, err)) return false;
  // Greater is the opposite of le: for 3 and 2, le is false and gt true. Errors from FnLe are
  // passed on unchanged.
  out = Value(!le.as_bool());
  return true;
}

bool FnGe(Args args, Value& out, std::string& err) {
  if (!Arity("ge", args, 2, err)) return false;
  bool lt;
  if (!Less(args[0], args[1], lt, err)) return false;
  // Built from Less alone: for 2 and 2, lt is false and ge true, with no need for Equal.
  out = Value(!lt);
  return true;
}

}  // namespace

// Searches the table from the start and returns null for an unknown name, so the result must be
// checked before it is called. A new function needs an entry here to be found.
Builtin FindBuiltin(std::string_view name) {
  struct Entry {
    std::string_view name;
    Builtin fn;
  };
  static constexpr Entry kTable[] = {
      {"not", FnNot},         {"len", FnLen},     {"index", FnIndex}, {"slice", FnSlice},
      {"print", FnPrint},     {"printf", FnPrintf}, {"println", FnPrintln}, {"html", FnHtml},
      {"js", FnJs},           {"urlquery", FnUrlquery}, {"eq", FnEq}, {"ne", FnNe},
      {"lt", FnLt},           {"le", FnLe},       {"gt", FnGt},       {"ge", FnGe},
  };
  for (const auto& e : kTable)
    if (e.name == name) return e.fn;
  return nullptr;
}

}  // namespace yub::common::tmpl::detail
