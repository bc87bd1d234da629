/*
 * Runs parsed templates: it walks a tree's nodes, evaluates their pipelines to Values and appends
 * the text to the caller's string, and it provides Template's parse, execute and render entry
 * points. An Exec serves one run; Run seeds the variable stack with $ and hands the root to
 * WalkList, which calls Walk for nodes, and nested bodies come back through WalkList. Evaluation
 * goes from EvalPipeline to EvalCommand to EvalFields or EvalFunction, whose arguments can lead
 * back to EvalPipeline. Fail stores the first error, which travels up as false, a null pointer or
 * Flow::kError. Text already appended stays in the string when a run fails.
 */
#include <fmt/format.h>

#include "common/template/ast.h"
#include "common/template/builtins.h"
#include "common/template/parse.h"
#include "common/template/stack.h"
#include "common/template/template.h"

namespace yub::common::tmpl {

namespace detail {
namespace {

using K = Value::Kind;

// Static lifetime lets FieldRef return this address for an absent key, which leaves a null pointer
// free to mean failure.
const Value kMissingValue;

// Nested evaluations (lists, pipelines, calls) allowed in one execution, whatever the
// template-call depth; keeps the machine stack bounded.
constexpr int kMaxFrames = 3000;

// kBreak and kContinue pass up through if and with bodies until WalkRange consumes them; kError
// unwinds the whole run.
enum class Flow { kNormal, kBreak, kContinue, kError };

// Good for one Run only, since the step count, variables and failure flag are never reset. The
// set, functions, limits and output are held by reference and must outlive it.
class Exec {
 public:
  Exec(const Set& set, const FuncMap& funcs, const Limits& limits, std::string& out)
      : set_(set), funcs_(funcs), limits_(limits), out_(out) {
    // Both vectors stay parallel to set.func_names and are indexed by an Arg's func, so each name
    // is looked up once per run instead of at each call.
    resolved_.reserve(set.func_names.size());
    for (const auto& name : set.func_names) {
      auto it = funcs.find(name);
      // Points into the caller's map, which must not change during the run. A null entry sends
      // EvalFunction on to the built-ins.
      resolved_.push_back(it == funcs.end() ? nullptr : &it->second);
      builtins_.push_back(FindBuiltin(name));
    }
    // The string may already hold text, and only what this run adds counts towards max_output.
    start_size_ = out.size();
  }

  std::expected<void, Error> Run(const Tree& tree, const Value& data) {
    tree_ = &tree;
    // Nil data is no data at all.
    const Value& dot = data.kind() == K::kNull ? kMissingValue : data;
    vars_.push_back({"$", dot});
    Flow f = WalkList(dot, tree.root);
    // Only kError is a failure; a break or continue that reaches the top just ends the walk.
    if (f == Flow::kError) return std::unexpected(std::move(error_));
    return {};
  }

 private:
  // The name is a view, so the text it was declared from must outlive the variable.
  struct Var {
    std::string_view name;
    Value value;
  };

  // Scope guard for recursion. The count goes up even when ok is false, because the destructor
  // takes it down in either case; the user must test ok before going deeper.
  struct Frame {
    Exec& e;
    bool ok;
    explicit Frame(Exec& x) : e(x), ok(++x.frames_ <= kMaxFrames && StackLeft()) {}
    ~Frame() { --e.frames_; }
  };

  // Keeps the first failure and ignores later ones. It always returns false so that callers can
  // return it directly. The names come from tree_ as it stands now, so it has to run before
  // WalkTemplate restores the caller's tree.
  bool Fail(Pos pos, std::string_view context, std::string msg, FailurePtr cause = nullptr) {
    if (failed_) return false;
    failed_ = true;
    error_.kind = Error::Kind::kExec;
    error_.name = tree_ ? tree_->parse_name : std::string();
    error_.top = tree_ ? tree_->name : std::string();
    error_.line = pos.line;
    error_.column = pos.col;
    error_.context = std::string(context);
    error_.message = std::move(msg);
    error_.cause = std::move(cause);
    return false;
  }

  // Nodes and commands share one count across nested templates. With max_steps 100, the hundredth
  // step passes and the next one fails.
  bool Step(Pos pos, std::string_view ctx) {
    if (++steps_ > limits_.max_steps) return Fail(pos, ctx, "execution step limit exceeded");
    return true;
  }

  // Checks before appending, so a refused piece is not written even in part. With 10 bytes at the
  // start, 15 now, 6 more and a limit of 10, 15 - 10 + 6 = 11 fails.
  bool Write(std::string_view s, Pos pos, std::string_view ctx) {
    if (out_.size() - start_size_ + s.size() > limits_.max_output)
      return Fail(pos, ctx, "output limit exceeded");
    out_.append(s);
    return true;
  }

  // Stops at the first node that does not end normally and passes its flow up unchanged, so the
  // rest of the list is skipped.
  Flow WalkList(const Value& dot, const std::vector<Node>& list) {
    for (const auto& n : list) {
      Flow f = Walk(dot, n);
      if (f != Flow::kNormal) return f;
    }
    return Flow::kNormal;
  }

  // Charges a step before doing the node's work, and turns the bool results of the simpler walkers
  // into flows.
  Flow Walk(const Value& dot, const Node& n) {
    if (!Step(n.pos, "")) return Flow::kError;
    switch (n.type) {
      case NodeType::kText:
        return Write(n.text, n.pos, "") ? Flow::kNormal : Flow::kError;
      case NodeType::kAction:
        return WalkAction(dot, n) ? Flow::kNormal : Flow::kError;
      case NodeType::kIf:
      case NodeType::kWith:
        return WalkIfOrWith(dot, n);
      case NodeType::kRange:
        return WalkRange(dot, n);
      case NodeType::kTemplate:
        return WalkTemplate(dot, n) ? Flow::kNormal : Flow::kError;
      case NodeType::kBreak: return Flow::kBreak;
      case NodeType::kContinue: return Flow::kContinue;
    }
    return Flow::kNormal;
  }

  // Missing and nil print alike, which lets WalkAction skip the pipeline's nil conversion on its
  // short path. Strings are written directly, without building a second copy.
  bool Print(const Value& v, Pos pos, std::string_view ctx) {
    switch (v.kind()) {
      case K::kMissing:
      case K::kNull:
        return Write("<no value>", pos, ctx);
      case K::kString:
        return Write(v.as_string(), pos, ctx);
      case K::kFunc:
        return Fail(pos, ctx, fmt::format("can't print {} of type {}", ctx, v.TypeName()));
      default: {
        std::string s;
        AppendText(s, v);
        return Write(s, pos, ctx);
      }
    }
  }

  // A field chain on a value, by reference into the data where possible.
  const Value* FieldRef(const Value* recv, const std::string& name, Pos pos, std::string_view ctx) {
    // Missing spreads quietly while nil is an error: with data holding only a nil a, .x.b is
    // missing but .a.b fails. The result points into recv or at kMissingValue, so it lives no
    // longer than the value it came from.
    switch (recv->kind()) {
      case K::kMissing: return &kMissingValue;
      case K::kNull:
        Fail(pos, ctx, fmt::format("nil pointer evaluating interface {{}}.{}", name));
        return nullptr;
      case K::kObject: {
        const Object& o = recv->as_object();
        auto it = o.find(name);
        return it == o.end() ? &kMissingValue : &it->second;
      }
      default:
        Fail(pos, ctx, fmt::format("can't evaluate field {} in type {}", name, recv->TypeName()));
        return nullptr;
    }
  }

  const Value* LookupVar(std::string_view name) {
    // Searches from the newest entry so that inner declarations hide outer ones. The pointer goes
    // stale once vars_ grows or shrinks.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (it->name == name) return &it->value;
    return nullptr;
  }

  // A simple operand (dot, field or variable with fields) without copying.
  const Value* RefOf(const Value& dot, const Arg& a) {
    const Value* v;
    // Null from this method means that Fail has already recorded the reason.
    if (a.type == ArgType::kDot) return &dot;
    if (a.type == ArgType::kField) {
      v = &dot;
    } else {
      v = LookupVar(a.name);
      if (!v) {
        Fail(a.pos, a.source, fmt::format("undefined variable: {}", a.name));
        return nullptr;
      }
    }
    for (const auto& f : a.fields) {
      v = FieldRef(v, f, a.pos, a.source);
      if (!v) return nullptr;
    }
    return v;
  }

  // True for one lone operand that declares nothing, which RefOf can read in place without running
  // a pipeline.
  static bool Simple(const Pipe& p) {
    if (!p.decl.empty() || p.cmds.size() != 1 || p.cmds[0].args.size() != 1) return false;
    ArgType t = p.cmds[0].args[0].type;
    return t == ArgType::kField || t == ArgType::kVariable || t == ArgType::kDot;
  }

  bool WalkAction(const Value& dot, const Node& n) {
    const Pipe& p = *n.pipe;
    if (Simple(p)) {
      const Arg& a = p.cmds[0].args[0];
      const Value* v = RefOf(dot, a);
      return v && Print(*v, a.pos, a.source);
    }
    Value v;
    if (!EvalPipeline(dot, p, v)) return false;
    // A pipeline that declares or assigns variables prints nothing.
    if (p.decl.empty()) return Print(v, p.pos, p.source);
    return true;
  }

  Flow WalkIfOrWith(const Value& dot, const Node& n) {
    Frame fr(*this);
    if (!fr.ok) {
      Fail(n.pos, "", "exceeded maximum nesting depth");
      return Flow::kError;
    }
    // Taken before the condition runs, so variables declared there are visible in both branches
    // and are dropped with them. Error returns skip the cleanup, as the run is over by then.
    size_t mark = vars_.size();
    Value v;
    if (!EvalPipeline(dot, *n.pipe, v)) return Flow::kError;
    Flow f;
    if (v.Truth()) {
      // Only a true with changes dot. The body then refers to v, which must stay alive until the
      // list is done.
      f = WalkList(n.type == NodeType::kWith ? v : dot, n.list);
    } else {
      f = WalkList(dot, n.else_list);
    }
    vars_.resize(mark);
    return f;
  }

  Flow WalkRange(const Value& dot, const Node& n) {
    Frame fr(*this);
    if (!fr.ok) {
      Fail(n.pos, "", "exceeded maximum nesting depth");
      return Flow::kError;
    }
    // Two marks are needed: outer lies below the range's own variables and is restored at the end,
    // while mark lies above them and is restored after each pass.
    size_t outer = vars_.size();
    // Held here for the whole loop, so the element references used as dot stay good while the body
    // reassigns or drops variables.
    Value v;
    if (!EvalPipeline(dot, *n.pipe, v)) return Flow::kError;
    size_t mark = vars_.size();
    size_t ndecl = n.pipe->decl.size();
    auto one = [&](const Value& key, const Value& elem) -> Flow {
      // For declared $i, $e the pipeline pushes $i and then $e, so the element goes to mark - 1
      // and the key to mark - 2.
      if (ndecl > 0) vars_[mark - 1].value = elem;
      if (ndecl > 1) vars_[mark - 2].value = key;
      Flow f = WalkList(elem, n.list);
      vars_.resize(mark);
      // A continue has done its work by ending the body early, so the loop sees a normal pass.
      if (f == Flow::kContinue) f = Flow::kNormal;
      return f;
    };
    bool ran = false;
    switch (v.kind()) {
      case K::kArray: {
        const Array& a = v.as_array();
        int64_t i = 0;
        for (const auto& e : a) {
          ran = true;
          Flow f = one(Value(i++), e);
          // Leaves the for loop only. The flow returned below is a fresh one, so the break does
          // not reach an enclosing range.
          if (f == Flow::kBreak) break;
          if (f == Flow::kError) return f;
        }
        break;
      }
      case K::kObject: {
        for (const auto& [k, e] : v.as_object()) {
          ran = true;
          Flow f = one(Value(k), e);
          if (f == Flow::kBreak) break;
          if (f == Flow::kError) return f;
        }
        break;
      }
      // Nil and missing count as empty lists and lead to the else list, whereas other scalars are
      // an error.
      case K::kMissing:
      case K::kNull:
        break;
      default: {
        std::string s;
        AppendText(s, v);
        Fail(n.pos, n.pipe->source, fmt::format("range can't iterate over {}", s));
        return Flow::kError;
      }
    }
    Flow f = Flow::kNormal;
    // Runs with the outer dot. A break in here is not consumed and goes to an enclosing range.
    if (!ran) f = WalkList(dot, n.else_list);
    vars_.resize(outer);
    return f;
  }

  bool WalkTemplate(const Value& dot, const Node& n) {
    auto it = set_.trees.find(n.text);
    if (it == set_.trees.end())
      return Fail(n.pos, "", fmt::format("template \"{}\" not defined", n.text));
    // With max_depth 2, calls at depth 0 and 1 pass and a third nested call fails.
    if (depth_ >= limits_.max_depth)
      return Fail(n.pos, "", fmt::format("exceeded maximum template depth ({})", limits_.max_depth));
    Frame fr(*this);
    if (!fr.ok) return Fail(n.pos, "", "exceeded maximum nesting depth");
    Value v;
    // Evaluated before the swap below, as the argument may use the caller's variables. Without a
    // pipeline the called template gets a missing dot.
    if (n.pipe && !EvalPipeline(dot, *n.pipe, v)) return false;
    std::vector<Var> saved;
    // Hides the caller's variables: the called template starts with only $, set to its own
    // argument.
    saved.swap(vars_);
    vars_.push_back({"$", v});
    const Tree* saved_tree = tree_;
    // Makes errors inside the called template carry its names.
    tree_ = it->second.get();
    ++depth_;
    Flow f = WalkList(v, tree_->root);
    --depth_;
    tree_ = saved_tree;
    vars_.swap(saved);
    // A stray break or continue ends the called template but does not act on the caller's loops.
    return f != Flow::kError;
  }

  // Runs the commands left to right, handing each result to the next as its last argument: "x" |
  // printf "%s" calls printf with "%s" and then "x". Variables are set only after all the
  // commands, so a pipeline cannot see the ones it declares.
  bool EvalPipeline(const Value& dot, const Pipe& p, Value& result) {
    Frame fr(*this);
    if (!fr.ok) return Fail(p.pos, p.source, "exceeded maximum nesting depth");
    Value value;
    bool has_final = false;
    for (const auto& cmd : p.cmds) {
      Value next;
      if (!EvalCommand(dot, cmd, has_final ? &value : nullptr, next)) return false;
      // A nil result is no value from here on.
      if (next.kind() == K::kNull) next = Value();
      value = std::move(next);
      has_final = true;
    }
    for (const auto& d : p.decl) {
      if (p.is_assign) {
        bool found = false;
        // Assignment changes the innermost variable of that name in place, so the new value
        // outlasts the block it was made in.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->name == d) {
            it->value = value;
            found = true;
            break;
          }
        }
        if (!found) return Fail(p.pos, p.source, fmt::format("undefined variable: {}", d));
      } else {
        vars_.push_back({d, value});
      }
    }
    result = std::move(value);
    return true;
  }

  // Returns true when the command is a lone operand with nothing piped in, so its value may be
  // used as it stands.
  bool NotAFunction(const Command& cmd, const Value* final) {
    if (cmd.args.size() > 1 || final)
      return Fail(cmd.pos, cmd.source,
                  fmt::format("can't give argument to non-function {}", cmd.args[0].source));
    return true;
  }

  // The first operand decides how the command runs. The command must have at least one, as args[0]
  // is read unchecked.
  bool EvalCommand(const Value& dot, const Command& cmd, const Value* final, Value& out) {
    if (!Step(cmd.pos, cmd.source)) return false;
    const Arg& first = cmd.args[0];
    switch (first.type) {
      case ArgType::kField:
        return EvalFields(dot, first, cmd, final, out);
      case ArgType::kVariable: {
        const Value* v = LookupVar(first.name);
        if (!v) return Fail(first.pos, first.source, fmt::format("undefined variable: {}", first.name));
        if (first.fields.empty()) {
          if (!NotAFunction(cmd, final)) return false;
          out = *v;
          return true;
        }
        Value base = *v;
        return EvalFields(base, first, cmd, final, out);
      }
      case ArgType::kChain: {
        Value base;
        if (!EvalPipeline(dot, *first.pipe, base)) return false;
        return EvalFields(base, first, cmd, final, out);
      }
      case ArgType::kIdentifier:
        return EvalFunction(dot, first, cmd, final, out);
      case ArgType::kPipe:
        if (!NotAFunction(cmd, final)) return false;
        return EvalPipeline(dot, *first.pipe, out);
      case ArgType::kNil:
        return Fail(first.pos, first.source, "nil is not a command");
      case ArgType::kBadConst:
        // For a bad constant, name holds the error message.
        return Fail(first.pos, first.source, first.name);
      case ArgType::kDot:
        if (!NotAFunction(cmd, final)) return false;
        out = dot;
        return true;
      case ArgType::kConst:
        if (!NotAFunction(cmd, final)) return false;
        out = first.constant;
        return true;
    }
    return false;
  }

  // Fields of first applied to base; the last one is given the command's arguments.
  bool EvalFields(const Value& base, const Arg& first, const Command& cmd, const Value* final,
                  Value& out) {
    bool has_args = cmd.args.size() > 1 || final;
    const Value* v = &base;
    for (size_t k = 0; k < first.fields.size(); ++k) {
      bool last = k + 1 == first.fields.size();
      // Objects hold no methods, so arguments on the last field are refused. A missing base is let
      // through and stays missing; other kinds get FieldRef's own error.
      if (last && has_args && v->kind() != K::kMissing) {
        if (v->kind() == K::kObject)
          return Fail(first.pos, first.source,
                      fmt::format("{} is not a method but has arguments", first.fields[k]));
      }
      v = FieldRef(v, first.fields[k], first.pos, first.source);
      if (!v) return false;
    }
    // Copied because base is often a local of the caller.
    out = *v;
    return true;
  }

  // An argument's value; no value becomes nil, as a function parameter sees it.
  bool EvalArg(const Value& dot, const Arg& a, Value& out) {
    switch (a.type) {
      case ArgType::kDot:
      case ArgType::kField:
      case ArgType::kVariable: {
        const Value* v = RefOf(dot, a);
        if (!v) return false;
        out = *v;
        break;
      }
      case ArgType::kNil: out = Value::Null(); return true;
      case ArgType::kConst: out = a.constant; return true;
      case ArgType::kBadConst: return Fail(a.pos, a.source, a.name);
      case ArgType::kPipe:
        if (!EvalPipeline(dot, *a.pipe, out)) return false;
        break;
      case ArgType::kChain: {
        Value base;
        if (!EvalPipeline(dot, *a.pipe, base)) return false;
        const Value* v = &base;
        for (const auto& f : a.fields) {
          v = FieldRef(v, f, a.pos, a.source);
          if (!v) return false;
        }
        Value copy = *v;
        out = std::move(copy);
        break;
      }
      case ArgType::kIdentifier: {
        Command c;
        c.pos = a.pos;
        c.source = a.source;
        // A function named as an argument is called without arguments.
        Arg& only = c.args.emplace_back();
        only.type = ArgType::kIdentifier;
        only.pos = a.pos;
        only.source = a.source;
        only.name = a.name;
        // Carries the index into resolved_ and builtins_, which EvalFunction needs to find
        // anything but and, or and call.
        only.func = a.func;
        if (!EvalFunction(dot, only, c, nullptr, out)) return false;
        break;
      }
    }
    if (out.kind() == K::kMissing) out = Value::Null();
    return true;
  }

  // The caller's functions win over all built-ins, even and, or and call. Next come the lazy
  // and/or, then the arguments are evaluated in order for call or a table built-in.
  bool EvalFunction(const Value& dot, const Arg& fn, const Command& cmd, const Value* final,
                    Value& out) {
    Frame fr(*this);
    if (!fr.ok) return Fail(fn.pos, fn.source, "exceeded maximum nesting depth");
    const Func* user = fn.func >= 0 ? resolved_[static_cast<size_t>(fn.func)] : nullptr;
    const std::string& name = fn.name;
    if (!user && (name == "and" || name == "or")) {
      bool is_and = name == "and";
      size_t n = cmd.args.size() - 1 + (final ? 1 : 0);
      if (n == 0)
        return Fail(fn.pos, cmd.source,
                    fmt::format("wrong number of args for {}: want at least 1 got 0", name));
      Value v;
      for (size_t k = 1; k < cmd.args.size(); ++k) {
        if (!EvalArg(dot, cmd.args[k], v)) return false;
        // and stops at the first untrue argument, or at the first true one, and the result is that
        // argument itself, not a bool. For and a b c with b untrue, b is returned and c is never
        // evaluated.
        if (v.Truth() != is_and) {
          out = std::move(v);
          return true;
        }
      }
      // The piped value is the last argument and is already evaluated, so it is the result
      // whatever its truth.
      if (final) v = final->is_missing() ? Value::Null() : *final;
      out = std::move(v);
      return true;
    }
    std::vector<Value> args;
    args.reserve(cmd.args.size());
    for (size_t k = 1; k < cmd.args.size(); ++k) {
      Value v;
      if (!EvalArg(dot, cmd.args[k], v)) return false;
      args.push_back(std::move(v));
    }
    if (final) args.push_back(final->is_missing() ? Value::Null() : *final);
    if (user) {
      // The name was supplied, but with an empty function.
      if (!*user) return Fail(fn.pos, cmd.source, fmt::format("function \"{}\" not defined", name));
      Result r = (*user)(args);
      if (!r) {
        // The error pointer may be null, hence the fallback text. The pointer is also kept as the
        // cause.
        std::string msg = r.error() ? r.error()->Message() : std::string("failed");
        return Fail(fn.pos, cmd.source, fmt::format("error calling {}: {}", name, msg), r.error());
      }
      out = std::move(*r);
      return true;
    }
    if (name == "call") {
      if (args.empty())
        return Fail(fn.pos, cmd.source, "wrong number of args for call: want at least 1 got 0");
      const Value& f = args[0];
      if (f.is_nil()) return Fail(fn.pos, cmd.source, "error calling call: call of nil");
      if (f.kind() != K::kFunc)
        return Fail(fn.pos, cmd.source,
                    fmt::format("error calling call: non-function of type {}", f.TypeName()));
      Result r = f.as_func()(Args(args).subspan(1));
      if (!r) {
        std::string msg = r.error() ? r.error()->Message() : std::string("failed");
        return Fail(fn.pos, cmd.source, fmt::format("error calling call: {}", msg), r.error());
      }
      out = std::move(*r);
      return true;
    }
    Builtin b = fn.func >= 0 ? builtins_[static_cast<size_t>(fn.func)] : nullptr;
    if (!b) return Fail(fn.pos, cmd.source, fmt::format("function \"{}\" not defined", name));
    std::string err;
    if (!b(args, out, err)) {
      // Argument-count errors are passed on without the prefix, so the built-ins must keep this
      // exact opening.
      if (err.starts_with("wrong number of args")) return Fail(fn.pos, cmd.source, err);
      return Fail(fn.pos, cmd.source, fmt::format("error calling {}: {}", name, err));
    }
    return true;
  }

  const Set& set_;
  const FuncMap& funcs_;
  const Limits& limits_;
  std::string& out_;
  size_t start_size_ = 0;
  std::vector<const Func*> resolved_;
  std::vector<Builtin> builtins_;
  // Scope stack, newest last. Blocks remember a size and shrink back to it.
  std::vector<Var> vars_;
  const Tree* tree_ = nullptr;
  // Counts template calls only, while frames_ counts nested evaluations of several kinds.
  int depth_ = 0;
  int frames_ = 0;
  uint64_t steps_ = 0;
  bool failed_ = false;
  Error error_;
};

}  // namespace
}  // namespace detail

std::string Error::text() const {
  if (kind == Kind::kExec) {
    return fmt::format("template: {}:{}:{}: executing \"{}\" at <{}>: {}", name, line, column, top,
                       context, message);
  }
  // Avoids a doubled prefix when the message is already complete.
  if (message.starts_with("template: ")) return message;
  return fmt::format("template: {}:{}:{}: {}", name, line, column, message);
}

// The set is dropped if parsing fails. The functions given here are not stored in the Template, so
// each execution must be handed its own.
std::expected<Template, Error> Template::Parse(std::string_view name, std::string_view text,
                                               const FuncMap& funcs) {
  auto set = std::make_shared<detail::Set>();
  set->main = std::string(name);
  if (auto r = detail::ParseInto(*set, name, text, funcs); !r) return std::unexpected(r.error());
  return Template(std::move(set));
}

std::expected<void, Error> Template::ExecuteTemplate(std::string& out, std::string_view name,
                                                     const Value& data, const FuncMap& funcs,
                                                     const Limits& limits) const {
  auto it = set_->trees.find(name);
  if (it == set_->trees.end()) {
    Error e;
    e.kind = Error::Kind::kExec;
    e.name = std::string(name);
    e.top = e.name;
    e.message = fmt::format("no template \"{}\" associated with template \"{}\"", name, set_->main);
    return std::unexpected(std::move(e));
  }
  // A fresh Exec for each call, so limits start from zero and the same Template can be run again.
  detail::Exec exec(*set_, funcs, limits, out);
  return exec.Run(*it->second, data);
}

std::expected<void, Error> Template::Execute(std::string& out, const Value& data,
                                             const FuncMap& funcs, const Limits& limits) const {
  return ExecuteTemplate(out, set_->main, data, funcs, limits);
}

std::expected<std::string, Error> Template::Render(const Value& data, const FuncMap& funcs) const {
  // A local string, so partial output is dropped on failure.
  std::string out;
  if (auto r = Execute(out, data, funcs); !r) return std::unexpected(r.error());
  return out;
}

const std::string& Template::name() const { return set_->main; }

bool Template::Has(std::string_view name) const { return set_->trees.contains(name); }

}  // namespace yub::common::tmpl
