// Text templates with the syntax and semantics of Go's text/template: actions between "{{" and
// "}}", pipelines, variables, if/range/with, define/template/block and the usual built-ins.
//
//   auto t = tmpl::Template::Parse("greeting", "Hello {{.name | printf \"%q\"}}", funcs);
//   std::string out;
//   if (auto r = t->Execute(out, data, funcs); !r) ... r.error().text() ...
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/template/value.h"

namespace yub::common::tmpl {

namespace detail {
struct Set;
}

struct Error {
  enum class Kind { kParse, kExec };
  Kind kind = Kind::kParse;
  std::string name;     // template in whose text the fault is
  int line = 0;
  int column = 0;
  std::string message;  // what went wrong, without the position
  std::string context;  // the action being executed (execution failures)
  FailurePtr cause;     // the caller function's failure that stopped execution, if any

  // "template: NAME:LINE:COL: MESSAGE", or for execution
  // "template: NAME:LINE:COL: executing \"TOP\" at <CONTEXT>: MESSAGE".
  std::string text() const;
  std::string top;  // the template being executed when the fault happened

  // The caller's failure of type T behind this error, or null.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(cause.get());
  }
};

// Bounds that keep a hostile template from exhausting the machine.
struct Limits {
  int max_depth = 1000;               // nested template calls
  uint64_t max_steps = 100'000'000;   // nodes and commands evaluated in one execution
  size_t max_output = 256u << 20;     // bytes written by one execution
};

// A parsed template; copies share it, and several threads may execute it at once.
class Template {
 public:
  // Parses text as the template called name. Every function the text calls must be a built-in or
  // a key of funcs (only the keys are used here; the functions come with Execute).
  static std::expected<Template, Error> Parse(std::string_view name, std::string_view text,
                                              const FuncMap& funcs = {});

  // Runs the template on data, appending to out (which keeps what was written before a failure).
  std::expected<void, Error> Execute(std::string& out, const Value& data, const FuncMap& funcs = {},
                                     const Limits& limits = {}) const;
  // Runs the associated template of the given name ({{define "name"}}).
  std::expected<void, Error> ExecuteTemplate(std::string& out, std::string_view name,
                                             const Value& data, const FuncMap& funcs = {},
                                             const Limits& limits = {}) const;
  std::expected<std::string, Error> Render(const Value& data, const FuncMap& funcs = {}) const;

  const std::string& name() const;
  bool Has(std::string_view name) const;

 private:
  explicit Template(std::shared_ptr<const detail::Set> set) : set_(std::move(set)) {}
  std::shared_ptr<const detail::Set> set_;
};

}  // namespace yub::common::tmpl
