// What a controller hands its reconciler: a request naming one object, and what it gets back:
// an error (the request is retried with the queue's back-off), or a result asking to requeue at
// once (rate-limited) or after a delay.
#pragma once

#include <chrono>
#include <compare>
#include <functional>
#include <string>

#include "operator/base/context.h"
#include "operator/base/errors.h"
#include "operator/base/log.h"

namespace yub::op::runtime::controller {

struct Request {
  std::string namespace_, name;
  // "namespace/name", or the name alone without a namespace.
  std::string String() const { return namespace_.empty() ? name : namespace_ + "/" + name; }
  friend auto operator<=>(const Request&, const Request&) = default;
};

struct Result {
  bool requeue = false;
  std::chrono::milliseconds requeue_after{0};  // wins over `requeue` when positive
  friend bool operator==(const Result&, const Result&) = default;
};

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // Called by one worker at a time per request; `log` is the request's logger (key "request").
  // ctx ends when the controller stops.
  virtual base::Result<Result> Reconcile(const base::Context& ctx, const Request& request,
                                         const base::Logger& log) = 0;
};

// A reconciler made of a function.
class ReconcileFunc : public Reconciler {
 public:
  using Fn = std::function<base::Result<Result>(const base::Context&, const Request&, const base::Logger&)>;
  explicit ReconcileFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Result<Result> Reconcile(const base::Context& ctx, const Request& request,
                                 const base::Logger& log) override {
    return fn_(ctx, request, log);
  }

 private:
  Fn fn_;
};

}  // namespace yub::op::runtime::controller

template <>
struct fmt::formatter<yub::op::runtime::controller::Request> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const yub::op::runtime::controller::Request& r, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(r.String(), ctx);
  }
};
