#include "addon-tool/utils/yaml.h"

#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "common/boundedjson/bounded_json.h"
#include "common/yamljson/yaml_json.h"

namespace yub::addon::utils {
namespace {

using nlohmann::json;

using common::yamljson::PlainScalar;
using common::yamljson::ScalarValue;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// What a boolean field takes: the core booleans and the YAML 1.1 forms.
std::optional<bool> LenientBool(std::string_view s) {
  if (json v = PlainScalar(s); v.is_boolean()) return v.get<bool>();
  for (std::string_view t : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})
    if (s == t) return true;
  for (std::string_view f : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})
    if (s == f) return false;
  return std::nullopt;
}

std::string_view ShortTag(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Null: return "!!null";
    default: break;
  }
  json v = ScalarValue(node);
  if (v.is_null()) return "!!null";
  if (v.is_boolean()) return "!!bool";
  if (v.is_number_float()) return "!!float";
  if (v.is_number()) return "!!int";
  return "!!str";
}

// Thrown by the decoder once the values it made use up the alias budget, or when it would go
// deeper than the depth bound (the text names the cause); caught by ParseYamlInto.
struct ExcessiveAliasing {};
struct TooDeep {
  std::string text;
};

class Decoder {
 public:
  Decoder() = default;

  errors::Status Finish() {
    if (first_) return std::unexpected(first_);
    return {};
  }

  void Value(const YAML::Node& node, const TypeInfo& t, void* p) {
    if (!budget_.Spend()) throw ExcessiveAliasing{};
    if (node.IsNull() || (node.IsScalar() && node.Tag() == "?" && PlainScalar(node.Scalar()).is_null())) {
      DecodeNull(t, p);
      return;
    }
    switch (t.kind) {
      case Kind::kAny: *static_cast<json*>(p) = Untyped(node); return;
      case Kind::kCustom:
        if (auto ok = t.custom_decode(Untyped(node), p); !ok && !first_) first_ = ok.error();
        return;
      case Kind::kReference: Value(node, t.elem(), t.ref_ensure(p)); return;
      case Kind::kString:
        if (!node.IsScalar()) return Mismatch(node, t);
        *static_cast<std::string*>(p) = node.Scalar();
        return;
      case Kind::kBool: {
        auto b = node.IsScalar() && !Quoted(node) ? LenientBool(node.Scalar()) : std::nullopt;
        if (!b) return Mismatch(node, t);
        *static_cast<bool*>(p) = *b;
        return;
      }
      case Kind::kInt:
      case Kind::kOtherInt:
      case Kind::kUint:
      case Kind::kFloat32:
      case Kind::kFloat64: return Number(node, t, p);
      case Kind::kList:
      case Kind::kArray: {
        if (!node.IsSequence()) return Mismatch(node, t);
        Level level(*this, node);
        t.resize(p, node.size());
        std::size_t n = std::min(node.size(), t.size(p));
        for (std::size_t i = 0; i < n; ++i) Value(node[i], t.elem(), t.at(p, i));
        return;
      }
      case Kind::kMap: {
        if (!node.IsMap()) return Mismatch(node, t);
        Level level(*this, node);
        const TypeInfo& e = t.elem();
        for (const auto& item : node) {
          void* slot = t.map_slot(p, KeyText(item.first));
          ResetValue(e, slot);
          Value(item.second, e, slot);
        }
        return;
      }
      case Kind::kRecord: {
        if (!node.IsMap()) return Mismatch(node, t);
        Level level(*this, node);
        const auto& fields = VisibleFields(t, "yaml");
        for (const auto& item : node) {
          std::string key = KeyText(item.first);
          for (const auto& f : fields) {
            if (f.key == key) {
              Value(item.second, f.type(), f.Reach(p));
              break;
            }
          }
        }
        if (t.after_decode) t.after_decode(p);
        return;
      }
    }
  }

 private:
  static bool Quoted(const YAML::Node& node) { return node.Tag() == "!" || node.Tag() == kStrTag; }

  // A sequence or map being expanded: aliases can nest without end ("&s [*s]") or by a chain of
  // them far deeper than the text, so the walk stops at the depth bound of every value.
  class Level {
   public:
    Level(Decoder& d, const YAML::Node& node) : d_(d) {
      if (d_.path_.size() >= common::boundedjson::kMaxDepth) {
        throw TooDeep{common::yamljson::DepthError(d_.path_, node)};
      }
      d_.path_.push_back(node);
    }
    ~Level() { d_.path_.pop_back(); }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Decoder& d_;
  };

  std::string KeyText(const YAML::Node& key) {
    if (key.IsScalar()) return key.Scalar();
    if (key.IsNull()) return "";
    // A key that is a sequence or map is written out as text: its nesting first, under the same
    // bounds as any value (the writer recurses per level).
    WalkKey(key);
    YAML::Emitter out;
    out << YAML::Flow << key;
    return out.c_str();
  }

  void WalkKey(const YAML::Node& node) {
    if (!budget_.Spend()) throw ExcessiveAliasing{};
    if (node.IsSequence()) {
      Level level(*this, node);
      for (const auto& e : node) WalkKey(e);
    } else if (node.IsMap()) {
      Level level(*this, node);
      for (const auto& item : node) {
        WalkKey(item.first);
        WalkKey(item.second);
      }
    }
  }

  json Untyped(const YAML::Node& node) {
    if (!budget_.Spend()) throw ExcessiveAliasing{};
    switch (node.Type()) {
      case YAML::NodeType::Sequence: {
        Level level(*this, node);
        json out = json::array();
        for (const auto& e : node) out.push_back(Untyped(e));
        return out;
      }
      case YAML::NodeType::Map: {
        Level level(*this, node);
        json out = json::object();
        for (const auto& item : node) out[KeyText(item.first)] = Untyped(item.second);
        return out;
      }
      case YAML::NodeType::Scalar: return ScalarValue(node);
      default: return nullptr;
    }
  }

  void Number(const YAML::Node& node, const TypeInfo& t, void* p) {
    json v = node.IsScalar() && !Quoted(node) ? ScalarValue(node) : json();
    if (!v.is_number()) return Mismatch(node, t);
    if (t.kind == Kind::kFloat32 || t.kind == Kind::kFloat64) {
      double d = v.get<double>();
      if (t.kind == Kind::kFloat32) {
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
          return Mismatch(node, t);
        }
        *static_cast<float*>(p) = static_cast<float>(d);
      } else {
        *static_cast<double*>(p) = d;
      }
      return;
    }
    // An integer field takes integral decimals too.
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9.2e18) return Mismatch(node, t);
      v = static_cast<std::int64_t>(d);
    }
    // The JSON decoder stores it, checking the field's range.
    if (auto ok = DecodeJsonValue(v, t, p); !ok) Mismatch(node, t);
  }

  void Mismatch(const YAML::Node& node, const TypeInfo& t) {
    if (first_) return;
    std::string shown = node.IsScalar() ? fmt::format(" `{}`", node.Scalar()) : "";
    first_ = errors::Foreign(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {}{} into {}",
                                         node.Mark().line + 1, ShortTag(node), shown, t.name));
  }

  errors::Error first_;
  common::yamljson::AliasBudget budget_;
  std::vector<YAML::Node> path_;  // the sequences and maps being expanded, outermost first
};

// A text that a reader would take for something else when written plain.
bool NeedsQuotes(const std::string& s) {
  if (!PlainScalar(s).is_string() || LenientBool(s)) return true;
  return s.front() == ' ' || s.back() == ' ';
}

void EmitText(YAML::Emitter& out, const std::string& s) {
  if (NeedsQuotes(s)) {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;
  }
}

void EmitDouble(YAML::Emitter& out, double d) {
  if (std::isnan(d)) {
    out << ".nan";
  } else if (std::isinf(d)) {
    out << (d < 0 ? "-.inf" : ".inf");
  } else {
    out << fmt::format("{}", d);
  }
}

void EmitJson(YAML::Emitter& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out << YAML::Null; break;
    case json::value_t::boolean: out << v.get<bool>(); break;
    case json::value_t::number_integer: out << v.get<std::int64_t>(); break;
    case json::value_t::number_unsigned: out << v.get<std::uint64_t>(); break;
    case json::value_t::number_float: EmitDouble(out, v.get<double>()); break;
    case json::value_t::string: EmitText(out, v.get<std::string>()); break;
    case json::value_t::array:
      if (v.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& e : v) EmitJson(out, e);
      out << YAML::EndSeq;
      break;
    case json::value_t::object:
      if (v.empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.items()) {
        out << YAML::Key;
        EmitText(out, k);
        out << YAML::Value;
        EmitJson(out, e);
      }
      out << YAML::EndMap;
      break;
    default: out << YAML::Null; break;
  }
}

// omitempty as Go's YAML writer reads it: a record is empty when all its fields are.
bool IsEmptyYaml(const TypeInfo& t, const void* p) {
  if (t.kind != Kind::kRecord) return IsEmptyValue(t, p);
  for (const auto& f : VisibleFields(t, "yaml")) {
    if (!IsEmptyYaml(f.type(), f.Reach(const_cast<void*>(p)))) return false;
  }
  return true;
}

errors::Status Emit(YAML::Emitter& out, const TypeInfo& t, const void* p) {
  switch (t.kind) {
    case Kind::kString: EmitText(out, *static_cast<const std::string*>(p)); return {};
    case Kind::kReference: {
      const void* e = t.ref_get(p);
      if (e == nullptr) {
        out << YAML::Null;
        return {};
      }
      return Emit(out, t.elem(), e);
    }
    case Kind::kFloat32:
    case Kind::kFloat64: {
      // Through the JSON form, which writes a float in its own shortest decimal.
      auto v = EncodeJsonValue(t, p);
      if (!v) return std::unexpected(v.error());
      EmitJson(out, *v);
      return {};
    }
    case Kind::kList:
    case Kind::kArray: {
      std::size_t n = t.size(p);
      if (n == 0) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (std::size_t i = 0; i < n; ++i) {
        if (auto s = Emit(out, t.elem(), t.at(const_cast<void*>(p), i)); !s) return s;
      }
      out << YAML::EndSeq;
      return {};
    }
    case Kind::kMap: {
      bool empty = IsEmptyValue(t, p);
      if (empty) out << YAML::Flow;
      out << YAML::BeginMap;
      errors::Status result;
      t.map_each(p, [&](const std::string& k, const void* v) {
        if (!result) return;
        out << YAML::Key;
        EmitText(out, k);
        out << YAML::Value;
        result = Emit(out, t.elem(), v);
      });
      out << YAML::EndMap;
      return result;
    }
    case Kind::kRecord: {
      std::vector<const VisibleField*> shown;
      for (const auto& f : VisibleFields(t, "yaml")) {
        if (f.omitempty && IsEmptyYaml(f.type(), f.Reach(const_cast<void*>(p)))) continue;
        shown.push_back(&f);
      }
      if (shown.empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto* f : shown) {
        out << YAML::Key << f->key << YAML::Value;
        if (auto s = Emit(out, f->type(), f->Reach(const_cast<void*>(p))); !s) return s;
      }
      out << YAML::EndMap;
      return {};
    }
    default: {
      // Booleans, integers and untyped slots have one JSON form.
      auto v = EncodeJsonValue(t, p);
      if (!v) return std::unexpected(v.error());
      EmitJson(out, *v);
      return {};
    }
  }
}

}  // namespace

errors::Status ParseYamlInto(std::istream& in, const TypeInfo& type, void* target) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(errors::Wrap(errors::Foreign("read error")));
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(text);
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own words are "bad file".
    return std::unexpected(
        errors::Wrap(errors::Foreign(fmt::format("yaml: line {}: nesting too deep", e.mark.line + 1))));
  } catch (const YAML::Exception& e) {
    return std::unexpected(errors::Wrap(
        errors::Foreign(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg))));
  }
  if (docs.empty()) return std::unexpected(errors::Wrap(errors::Foreign("EOF")));
  Decoder d;
  try {
    d.Value(docs.front(), type, target);
  } catch (const ExcessiveAliasing&) {
    return std::unexpected(errors::Wrap(errors::Foreign(std::string("yaml: ") + common::yamljson::kExcessiveAliasing)));
  } catch (const TooDeep& e) {
    return std::unexpected(errors::Wrap(errors::Foreign("yaml: " + e.text)));
  }
  if (auto ok = d.Finish(); !ok) return std::unexpected(errors::Wrap(ok.error()));
  return {};
}

errors::Result<std::string> EncodeYamlFrom(const TypeInfo& type, const void* source) {
  YAML::Emitter out;
  if (auto s = Emit(out, type, source); !s) return std::unexpected(errors::Wrap(s.error()));
  if (!out.good()) return std::unexpected(errors::Wrap(errors::Foreign("yaml: " + out.GetLastError())));
  return std::string(out.c_str()) + "\n";
}

}  // namespace yub::addon::utils
