// Templated element definitions. An element's definition is written as JSON text, run through the
// text template engine (common/template) with nine functions that read the element context, and the
// result is decoded into the kind's definition record. Every value a function inserts lands inside
// a JSON string of the definition, so it is written as the body of one: quotes, backslashes and
// control characters escaped (a line feed becomes \n). A value can thus never add a key or end the
// text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "addon-tool/elements/element/context.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/solution/manifest.h"
#include "common/template/value.h"

namespace yub::addon::elements::element {

// The failure of `required`; its text is the message alone.
class templateError : public common::tmpl::Failure {
 public:
  explicit templateError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// What `property` gives `required` and `default`: the name asked for and the value found (none:
// missing). Printed as the value's text form, escaped; empty for none.
class templateFuncValue : public common::tmpl::Custom {
 public:
  templateFuncValue(std::string name, common::tmpl::Value value) : name_(std::move(name)), value_(std::move(value)) {}
  const std::string& Name() const { return name_; }
  const common::tmpl::Value& Value() const { return value_; }
  bool HasValue() const { return !value_.is_nil(); }
  std::string Text() const override;
  std::string TypeName() const override { return "element.templateFuncValue"; }

 private:
  std::string name_;
  common::tmpl::Value value_;
};

// The text as it stands between the quotes of a JSON string.
std::string JsonStringBody(std::string_view text);

// A definition as JSON text: keys in byte order, strings with quotes, backslashes and control
// characters escaped and "<", ">", "&" as \u003c, \u003e, \u0026.
std::string EncodeSpec(const nlohmann::json& spec);

// random, property, plr, org, runtime, instance, request, required, default over the context.
common::tmpl::FuncMap TemplateFuncs(const Context& ctx);

// The element's definition text after the template ran (template named after the element); none
// when the element has no definition. A missing required property fails with "property '<name>' is
// missing" alone; other failures carry the engine's text.
errors::Result<std::optional<std::string>> RenderSpec(const Context& ctx, const solution::Element& element);

}  // namespace yub::addon::elements::element
