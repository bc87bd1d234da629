/*
 * Reads a YAML stream into JSON values: yaml-cpp parses the whole text, then one Converter walks
 * the nodes of each document and builds the JSON tree, typing scalars by their tag and text. The
 * converter's alias budget is shared by all documents of the stream, and its path holds the
 * containers open at the moment. Broken limits are thrown from the recursion and, like the
 * parser's exceptions, turned into error texts in DecodeDocuments.
 */
#include "common/yamljson/yaml_json.h"

#include "common/boundedjson/bounded_json.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace yub::common::yamljson {
namespace {

using nlohmann::json;

bool OneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto e : list) {
    if (s == e) return true;
  }
  return false;
}

struct IntText {
  bool negative = false;
  // Kept apart from the sign so that both 2^64-1 and the 2^63 of the smallest int64 fit.
  std::uint64_t magnitude = 0;
};

// Decimal, 0x, 0o and 0b integers with an optional sign.
std::optional<IntText> ParseIntText(std::string_view s) {
  IntText out;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" is too short for a prefix, is then tried as decimal and fails at the x, so it ends
  // up as text. "007" has no prefix letter and is decimal 7.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out.magnitude, base);
  // The whole text must be used up: "1.5" stops at the dot and is left to the float reader, as is
  // a number that overflows 64 bits.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

std::optional<double> ParseFloatText(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (OneOf(body, {".inf", ".Inf", ".INF"})) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Equal sizes mean that no sign was removed, so "-.nan" is not a number.
  if (body.size() == s.size() && OneOf(s, {".nan", ".NaN", ".NAN"})) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // [0-9]+(.[0-9]*)? or .[0-9]+, then an optional exponent.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  // Digits on both sides of the dot are counted together, so "1." and ".5" pass while "." does
  // not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double d = 0;
  std::string text(body);
  if (text.front() == '.') text.insert(text.begin(), '0');
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return std::nullopt;
  return negative ? -d : d;
}

struct ExcessiveAliasing {};
struct TooDeep {
  std::string text;
};

class Converter {
 public:
  json ToJson(const YAML::Node& node) {
    // Each visit costs one, scalars included, and a node reached again through an alias is paid
    // for again: {x: 1} used three times costs six.
    if (!budget_.Spend()) throw ExcessiveAliasing{};
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return nullptr;
      case YAML::NodeType::Scalar:
        return ScalarValue(node);
      case YAML::NodeType::Sequence: {
        Enter(node);
        json out = json::array();
        for (const auto& item : node) out.push_back(ToJson(item));
        path_.pop_back();
        return out;
      }
      case YAML::NodeType::Map: {
        Enter(node);
        json out = json::object();
        // Keys become text whatever they look like, so 1 is "1"; a sequence or map as key makes
        // yaml-cpp throw. With duplicate keys the last value wins.
        for (const auto& kv : node) out[kv.first.as<std::string>()] = ToJson(kv.second);
        path_.pop_back();
        return out;
      }
    }
    return nullptr;
  }

 private:
  void Enter(const YAML::Node& node) {
    // Checked before the push, so kMaxDepth containers may be open at once and the next one
    // throws. Scalars do not count.
    if (path_.size() >= boundedjson::kMaxDepth) throw TooDeep{DepthError(path_, node)};
    path_.push_back(node);
  }

  AliasBudget budget_;
  std::vector<YAML::Node> path_;
};

}  // namespace

json PlainScalar(std::string_view s) {
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (OneOf(s, {"true", "True", "TRUE"})) return true;
  if (OneOf(s, {"false", "False", "FALSE"})) return false;
  // Integers come before floats because the float reader would accept "7" too and lose the integer
  // type.
  if (auto i = ParseIntText(s)) {
    if (!i->negative) return i->magnitude;
    // The subtraction wraps in unsigned arithmetic, so a magnitude of 2^63 gives the smallest
    // int64. A larger negative one falls through and becomes a float.
    if (i->magnitude <= std::uint64_t{1} << 63) return static_cast<std::int64_t>(0 - i->magnitude);
  }
  if (auto d = ParseFloatText(s)) return *d;
  return std::string(s);
}

json ScalarValue(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  const std::string& tag = node.Tag();
  // yaml-cpp tags quoted scalars "!" and plain ones "?".
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return s;
  if (tag != "?" && !tag.empty() && !tag.starts_with("tag:yaml.org,2002:")) return s;
  return PlainScalar(s);
}

std::string TooDeepText() { return boundedjson::TooDeepText(boundedjson::kMaxDepth); }

std::string DepthError(const std::vector<YAML::Node>& path, const YAML::Node& node) {
  for (const auto& up : path) {
    // Compares node identity, not content, so a nested node that merely looks like its parent is
    // not reported as an alias.
    if (up.is(node)) return kAliasInOwnAnchor;
  }
  return TooDeepText();
}

std::expected<std::vector<json>, std::string> DecodeDocuments(std::string_view text) {
  std::vector<json> out;
  Converter converter;
  try {
    for (const auto& doc : YAML::LoadAll(std::string(text))) {
      json value = converter.ToJson(doc);
      // Tested on the converted value, so a document that says only "~" or "null" is dropped like
      // an empty one.
      if (value.is_null()) continue;
      out.push_back(std::move(value));
    }
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own words ("bad file") name no cause.
    return std::unexpected("yaml-cpp: error at line " + std::to_string(e.mark.line + 1) + ", column " +
                           std::to_string(e.mark.column + 1) + ": nesting too deep");
  } catch (const YAML::Exception& e) {
    // DeepRecursion is a YAML::Exception as well, so its handler has to stand before this one.
    return std::unexpected(std::string(e.what()));
  } catch (const ExcessiveAliasing&) {
    return std::unexpected(std::string(kExcessiveAliasing));
  } catch (const TooDeep& e) {
    return std::unexpected(e.text);
  }
  return out;
}

std::expected<json, std::string> DecodeOne(std::string_view text) {
  auto docs = DecodeDocuments(text);
  if (!docs) return std::unexpected(docs.error());
  // Dropped documents are not counted: an empty text reports 0 found.
  if (docs->size() != 1)
    return std::unexpected("expected one YAML document, found " + std::to_string(docs->size()));
  return std::move(docs->front());
}

}  // namespace yub::common::yamljson
