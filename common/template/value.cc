/*
 * Turns template values into their printed text, type name and truth, each by a switch over the
 * value's kind. Text() starts an empty string and hands it to AppendText, which calls itself for
 * the elements of arrays and maps, so a whole tree is written into one buffer. Caller values
 * supply their own text and type name, and Fail wraps a fixed message as a failure that a function
 * can return.
 */
#include "common/template/value.h"

#include "common/template/format.h"

namespace yub::common::tmpl {

namespace {

class PlainFailure final : public Failure {
 public:
  explicit PlainFailure(std::string m) : message_(std::move(m)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

}  // namespace

FailurePtr Fail(std::string message) { return std::make_shared<PlainFailure>(std::move(message)); }

void AppendText(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kMissing:
    // An absent key and a JSON null print alike; only the kind tells them apart.
    case K::kNull: out += "<nil>"; return;
    case K::kBool: out += v.as_bool() ? "true" : "false"; return;
    case K::kInt: out += std::to_string(v.as_int()); return;
    case K::kFloat: detail::AppendFloat(out, v.as_float()); return;
    case K::kString: out += v.as_string(); return;
    case K::kCustom: out += v.as_custom().Text(); return;
    case K::kFunc: out += "<func>"; return;
    case K::kArray: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ' ';
        first = false;
        AppendText(out, e);
      }
      out += ']';
      return;
    }
    case K::kObject: {
      out += "map[";
      bool first = true;
      // Object is a std::map, so entries print in key order whatever order they were added in: b=1
      // and a=[2, 3] give map[a:[2 3] b:1].
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendText(out, e);
      }
      out += ']';
      return;
    }
  }
}

std::string Value::Text() const {
  std::string s;
  AppendText(s, *this);
  return s;
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kMissing:
    case Kind::kNull: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kArray: return "[]interface {}";
    case Kind::kObject: return "map[string]interface {}";
    case Kind::kCustom: return as_custom().TypeName();
    case Kind::kFunc: return "func";
  }
  return "?";
}

bool Value::Truth() const {
  switch (kind()) {
    case Kind::kMissing:
    case Kind::kNull: return false;
    case Kind::kBool: return as_bool();
    case Kind::kInt: return as_int() != 0;
    // NaN differs from 0 and so counts as true; -0.0 equals 0 and is false.
    case Kind::kFloat: return as_float() != 0;
    case Kind::kString: return !as_string().empty();
    case Kind::kArray: return !as_array().empty();
    case Kind::kObject: return !as_object().empty();
    case Kind::kCustom: return true;
    case Kind::kFunc: return true;
  }
  return false;
}

}  // namespace yub::common::tmpl
