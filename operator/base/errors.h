// Error values of the operator. An Error is a shared, immutable node: its full text, an optional
// cause (the error it wraps) and an optional typed detail (its kind). Callers add context on the
// way up with Wrap and search the cause chain for a kind with As<T>() or for a sentinel with Is().
//
//   if (!r) return Fail(Wrap(r.error(), "read entity"));          // "read entity: <cause>"
//   if (const auto* e = err.As<plrclient::Error>(); e && e->major == 412) ...
//   if (err.Is(Canceled())) ...
//
// Errors are immutable once made, so copies may be handed to and read by any thread.
#pragma once

#include <algorithm>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include <fmt/core.h>

namespace yub::op::base {

class Error {
 public:
  Error() = default;  // no error

  // An error with only a text.
  static Error New(std::string text);
  // An error of kind T: As<T>() finds `detail`. `text` is the error's whole text.
  template <class T>
  static Error Of(T detail, std::string text, Error cause = {}) {
    return Error(std::make_shared<Node>(Node{std::move(text), std::move(cause.node_),
                                             std::make_shared<const T>(std::move(detail)),
                                             std::type_index(typeid(T))}));
  }
  // An error whose whole text is `text` (it may quote the cause's text anywhere, as "%w" does)
  // and whose cause is `cause`.
  static Error Wrapping(std::string text, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  // Same error node (sentinels compare this way).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  const std::string& Text() const;  // "<nil>" for no error
  Error Cause() const;              // no error when it wraps nothing

  // True when this error or one in its cause chain is `target`.
  bool Is(const Error& target) const;
  // The detail of kind T of the first error in the chain that has one, or null.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (n->detail && n->type == std::type_index(typeid(T))) {
        return static_cast<const T*>(n->detail.get());
      }
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> detail;
    std::type_index type = std::type_index(typeid(void));
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// "<context>: <cause text>", the cause reachable through the chain.
Error Wrap(Error cause, std::string_view context);

// A new error from a fmt format.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error::New(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace yub::op::base

// "{}" gives the error's text.
template <>
struct fmt::formatter<yub::op::base::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const yub::op::base::Error& e, Ctx& ctx) const {
    const std::string& t = e.Text();
    return std::copy(t.begin(), t.end(), ctx.out());
  }
};
