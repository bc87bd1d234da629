/*
 * Undoes an uncommitted upgrade, either in this process or by asking the platform to do it.
 * Realize hands its steps to RunLocalOrRemote: loading, preparation, and a local and a remote
 * path. The load must come first, because it fills the prototypes in Up that CanRollBack compares.
 * The local path then checks the instance, loads the source add-on and walks the activities, and
 * the outcome of that walk, good or bad, goes through CommitInstance.
 */
#include "addon-tool/cmd/instance/upgrade/rollback.h"

#include <fmt/format.h>

#include "addon-tool/cmd/instance/behavior_arguments.h"
#include "addon-tool/cmd/instance/day_two.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/instance/upgrade/activities.h"
#include "addon-tool/cmd/instance/upgrade/checks.h"
#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/solution/folder.h"

namespace yub::addon::cmd::instance::upgrade {
namespace inst = ::yub::addon::instance;

errors::Status RollbackContext::Realize() {
  instance::Context& ctx = Up.Ctx;
  auto load = [&]() -> errors::Result<std::optional<InstanceLoaded>> {
    // The add-on must be in Pellory already: it is not realized here.
    auto loaded = Up.LoadInstance(ctx.LoadSolution());
    if (!loaded) return std::unexpected(loaded.error());
    // No instance gives an empty result and not an error.
    if (WarnIfNoInstance(ctx)) return std::nullopt;
    return *loaded;
  };
  return RunLocalOrRemote(ctx, "instance.upgrade.rollback",
                          {.Load = load,
                           .Prepare = [&](const InstanceLoaded&) { return ctx.LoadSolutionsOrganization(); },
                           .Local = [&](const InstanceLoaded& loaded) -> errors::Status {
                             if (auto s = ValidateInstance(); !s) return s;
                             // Nothing has been opened or changed yet, so an instance that does
                             // not qualify ends the run with a warning and success.
                             if (!CanRollBack()) {
                               logging::Default().Warnf("Instance '{}' cannot be rolled back", ctx.InstanceName());
                               return {};
                             }
                             // Must precede the rollback: the commit takes the source version for
                             // its success line from the manifest loaded here.
                             if (auto s = LoadSourceSolution(); !s) return s;
                             return RollbackInstance(loaded);
                           },
                           .Remote = [&](const InstanceLoaded&) -> errors::Status {
                             if (auto s = ValidateInstanceInvocation(); !s) return s;
                             return InvokeRollbackInstance();
                           }});
}

errors::Status RollbackContext::LoadSourceSolution() { return Up.LoadSourceSolution(); }

bool RollbackContext::CanRollBack() const {
  const instance::Context& ctx = Up.Ctx;
  // With state "s" to "t", an instance on "s" and the local add-on "t" give true. An instance
  // already on "t", or a local add-on "u", gives false. The empty test comes first so that a
  // missing state never counts as a match.
  return !Up.SourcePrototype.empty() && Up.SourcePrototype == ctx.Instance()->Prototype &&
         ctx.SolutionEntityInstance() && Up.TargetPrototype == ctx.SolutionEntityInstance()->Identifier();
}

errors::Status RollbackContext::ValidateInstance() const {
  const instance::Context& ctx = Up.Ctx;
  if (auto s = ValidateLandingZone(ctx, ctx.SolutionEntityInstance() ? ctx.SolutionEntityInstance()->Identifier() : "");
      !s)
    return s;
  return ctx.HasInstanceOwnership() ? ValidateInstanceFromCli() : ValidateInstanceFromAgent();
}

namespace {

// The owner's checks on the summaries, without the key.
errors::Status ValidateRollbackRequests(const instance::Context& ctx) {
  if (auto s = ValidateUpgradeRequests(ctx, "rollback"); !s) return s;
  // The shared checks also pass for a ready instance that was never upgraded, so a failed upgrade
  // summary is demanded on top.
  if (ctx.Instance()->Requests.FindLastFailedByOperation(inst::kOperationUpgrade) == nullptr)
    return std::unexpected(errors::Newf("instance '{}' must be in failed state to rollback", ctx.Instance()->Name));
  return {};
}

}  // namespace

errors::Status RollbackContext::ValidateInstanceFromCli() const {
  if (auto s = ValidateInstanceKey(Up.Ctx); !s) return s;
  return ValidateRollbackRequests(Up.Ctx);
}

errors::Status RollbackContext::ValidateInstanceFromAgent() const {
  return instance::ValidateInstanceFromAgent(Up.Ctx, inst::kOperationRollback);
}

errors::Status RollbackContext::ValidateInstanceInvocation() const {
  // The instance key is not checked on this path, since the remote run is the one taken without
  // it; only the summaries are.
  if (auto s = instance::ValidateRemoteExecution(Up.Ctx); !s) return s;
  return ValidateRollbackRequests(Up.Ctx);
}

errors::Status RollbackContext::InvokeRollbackInstance() {
  instance::Context& ctx = Up.Ctx;
  // The version sent is that of the local package, the one the upgrade was going to, not the one
  // the instance returns to.
  utils::JsonMap arguments = BehaviorArguments("rollback instance upgrade", ctx.InstanceName(),
                                               {{"upgrade-to-version", ctx.Manifest()->Version}},
                                               nlohmann::json::object());
  logging::Debug("Invoking rollback upgrade operation");
  return Up.InvokeOnInstance(arguments, fmt::format("failed to rollback instance '{}'", ctx.InstanceName()));
}

errors::Status RollbackContext::RollbackInstance(const InstanceLoaded& loaded) {
  instance::Context& ctx = Up.Ctx;
  // Every early return in this lambda still reaches CommitInstance below, so a failure at any step
  // is also closed there.
  errors::Status ran = Guard([&]() -> errors::Status {
    if (auto s = ctx.LoadTransaction(); !s) return s;
    auto walk = BuildActivities();
    if (!walk) return std::unexpected(walk.error());
    // The walk is built before the request is opened because its length is the request's step
    // count; a walk that cannot be built opens none.
    const auto steps = static_cast<int64_t>(walk->size());
    if (auto s = Up.OpenRequest("rollback", steps); !s) return s;
    if (auto s = ctx.StartInstanceOperationInProgress(loaded, inst::kOperationRollback); !s) return s;
    if (ctx.HasRequestOwnership()) ctx.Request()->StartWatchdogTimer();
    // No logs with the instance still on the source means no executed step to undo. The walk is
    // skipped, but the commit still runs and clears the state.
    if (ctx.Instance()->Prototype == Up.SourcePrototype && ctx.Transaction()->Logs().empty()) return {};
    return walk->ExecuteRollback(ctx);
  });
  // The commit may change the outcome, so its error is returned and not the walk's.
  errors::Error err = CommitInstance(ErrorOf(ran));
  if (err) return std::unexpected(err);
  return {};
}

errors::Error RollbackContext::CommitInstance(errors::Error err) {
  return Up.CommitOperation(std::move(err), "Successfully rolled back instance");
}

errors::Result<ActivityList> RollbackContext::BuildActivities() { return BuildRollbackActivities(Up); }

}  // namespace yub::addon::cmd::instance::upgrade
