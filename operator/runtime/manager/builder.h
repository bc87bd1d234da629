// Builds a controller on a manager: the primary kind's events from the manager's cache enqueue
// the changed object's request; the controller runs as one of the manager's runnables (under
// leader election when it is on). Defaults: one worker (or the manager's per-kind setting), the
// default controller rate limiter, a two-minute cache-sync limit (or the manager's), and a
// request logger with "request" set.
//
//   auto c = Builder(mgr).For(kube::ConfigMap::Kind()).Build(reconciler);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "operator/runtime/controller/controller.h"
#include "operator/runtime/manager/manager.h"

namespace yub::op::runtime::manager {

class Builder {
 public:
  explicit Builder(Manager& mgr) : mgr_(mgr) {}

  // The primary kind: every create, update, delete and generic event passing the predicates.
  Builder& For(kube::GroupVersionKind gvk, controller::Predicates predicates = {});
  // The kind of a typed prototype, through the manager's scheme.
  Builder& For(const kube::Object& prototype, controller::Predicates predicates = {});
  // The controller's name; the primary kind in lower case by default.
  Builder& Named(std::string name);
  Builder& WithOptions(controller::Options options);
  Builder& WithLogConstructor(std::function<base::Logger(const controller::Request&)> fn);

  base::Result<std::shared_ptr<controller::Controller>> Build(std::shared_ptr<controller::Reconciler> reconciler);
  base::Status Complete(std::shared_ptr<controller::Reconciler> reconciler);

 private:
  Manager& mgr_;
  std::optional<kube::GroupVersionKind> for_;
  controller::Predicates for_predicates_;
  std::string name_;
  std::optional<controller::Options> options_;
  std::function<base::Logger(const controller::Request&)> log_constructor_;
  base::Error error_;
};

}  // namespace yub::op::runtime::manager
