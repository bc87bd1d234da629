/*
 * Collects a controller's settings through chained calls and puts it together in Build. Setters
 * can't return an error, so For stores it and Build reports it before doing anything else. Build
 * then claims a name, fills in options from the manager, creates the controller, adds the primary
 * watch and hands it to the manager to run.
 */
#include "operator/runtime/manager/builder.h"

#include <algorithm>
#include <cctype>

namespace yub::op::runtime::manager {

namespace {

// Lets the manager run a controller it shares with Build's caller; Start blocks as long as the
// controller's does.
class ControllerRunnable : public Runnable {
 public:
  explicit ControllerRunnable(std::shared_ptr<controller::Controller> c) : c_(std::move(c)) {}
  base::Status Start(const base::Context& ctx) override { return c_->Start(ctx); }

 private:
  std::shared_ptr<controller::Controller> c_;
};

}  // namespace

Builder& Builder::For(kube::GroupVersionKind gvk, controller::Predicates predicates) {
  if (for_) error_ = base::Error::New("For(...) should only be called once, could not assign multiple objects for reconciliation");
  for_ = std::move(gvk);
  for_predicates_ = std::move(predicates);
  return *this;
}

Builder& Builder::For(const kube::Object& prototype, controller::Predicates predicates) {
  auto gvk = mgr_.GetScheme().KindFor(prototype);
  if (!gvk) {
    error_ = gvk.error();
    return *this;
  }
  return For(*gvk, std::move(predicates));
}

Builder& Builder::Named(std::string name) {
  name_ = std::move(name);
  return *this;
}

Builder& Builder::WithOptions(controller::Options options) {
  options_ = std::move(options);
  return *this;
}

Builder& Builder::WithLogConstructor(std::function<base::Logger(const controller::Request&)> fn) {
  log_constructor_ = std::move(fn);
  return *this;
}

base::Result<std::shared_ptr<controller::Controller>> Builder::Build(std::shared_ptr<controller::Reconciler> reconciler) {
  if (error_) return base::Fail(error_);
  if (!for_) return base::Fail(base::Error::New("must provide an object for reconciliation"));
  std::string name = name_;
  if (name.empty()) {
    name = for_->kind;
    // Takes unsigned char because tolower is undefined for negative char values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  if (auto s = mgr_.ClaimControllerName(name); !s) return base::Fail(s.error());

  const Options& mo = mgr_.GetOptions();
  controller::Options opts;
  if (options_) {
    // Options given by the caller replace the manager's concurrency and sync limit altogether;
    // those are read only without them.
    opts = *options_;
  } else {
    // The key is "Deployment.apps" for a grouped kind and plain "ConfigMap" for the core group.
    const std::string gk = for_->group.empty() ? for_->kind : for_->kind + "." + for_->group;
    if (auto it = mo.group_kind_concurrency.find(gk); it != mo.group_kind_concurrency.end()) {
      opts.max_concurrent_reconciles = it->second;
    }
    if (mo.cache_sync_timeout) opts.cache_sync_timeout = *mo.cache_sync_timeout;
  }
  if (!opts.clock) opts.clock = mo.clock;
  if (!opts.metrics) opts.metrics = mgr_.GetControllerMetrics();
  // Wins over a log constructor set in the options.
  if (log_constructor_) opts.log_constructor = log_constructor_;

  auto c = controller::Controller::New(name, std::move(reconciler), std::move(opts), mgr_.GetLogger());
  if (!c) return base::Fail(c.error());
  std::shared_ptr<controller::Controller> ctrl = std::move(*c);
  // Watched before the manager gets the controller, so Start finds this source pending and waits
  // for its sync.
  if (auto s = ctrl->Watch(std::make_shared<controller::Kind>(mgr_.GetCache(), *for_),
                           std::make_shared<controller::EnqueueRequestForObject>(), for_predicates_);
      !s) {
    return base::Fail(s.error());
  }
  if (auto s = mgr_.Add(std::make_shared<ControllerRunnable>(ctrl)); !s) return base::Fail(s.error());
  return ctrl;
}

// Drops the returned pointer; the runnable holds its own reference to the controller.
base::Status Builder::Complete(std::shared_ptr<controller::Reconciler> reconciler) {
  auto c = Build(std::move(reconciler));
  if (!c) return base::Fail(c.error());
  return {};
}

}  // namespace yub::op::runtime::manager
