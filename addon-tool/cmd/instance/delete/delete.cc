/*
 * Carries a delete from the command line to the final outcome. Options::Run validates the flags
 * and hands a context to RealizeContext, whose Realize gives the shared frame one check and one
 * run for the local way and another pair for the remote way. The local run, DeleteInstance, clears
 * the old log chain, builds the list of steps, opens or extends the request, marks the instance
 * and executes the list; CommitInstance then closes it whatever happened. Each element is removed
 * by a deleteElementActivity, which saves the instance record before and after the removal.
 */
#include "addon-tool/cmd/instance/delete/delete.h"

#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "addon-tool/action/program.h"
#include "addon-tool/analytics/analytics.h"
#include "addon-tool/cmd/instance/behavior_arguments.h"
#include "addon-tool/cmd/instance/day_two.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/instance/triggers.h"
#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/instance/request/request.h"
#include "addon-tool/instance/saga/saga.h"
#include "addon-tool/instance/task/task.h"
#include "addon-tool/instance/tracking.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/solution/folder.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::cmd::instance::remove {
namespace {

namespace inst = ::yub::addon::instance;

// Heads the identifiers of all steps: element "db" becomes "/delete/element/db".
constexpr char kDeletePrefix[] = "/delete";
constexpr char kEventPreDelete[] = "PreDelete";
constexpr char kEventPostDelete[] = "PostDelete";
// An upgrade that has not ended keeps its state in this property.
constexpr char kUpgradeProperty[] = "__plrext_upgrade__";

void Add(ActivityList& list, TriggersActivityPtr activity) {
  // A builder may give null when it has nothing to run. Leaving it out keeps size() equal to the
  // number of real steps, which the request's total relies on.
  if (activity) list.push_back(std::move(activity));
}

errors::Status FailIfRunning(const Context& ctx) {
  if (const inst::Request* running = ctx.Instance()->Requests.FindFirstRunning())
    return std::unexpected(errors::Newf("instance has a running operation '{}'", running->Operation));
  return {};
}

}  // namespace

// The removal step.

deleteElementActivity::deleteElementActivity(Context& ctx, solution::Element element)
    : id_(fmt::format("{}/element/{}", kDeletePrefix, element.Name)), context_(ctx), element_(std::move(element)) {}

// Replaces the default text and identifier, so another operation can run the same removal under
// its own step names.
deleteElementActivity::deleteElementActivity(Context& ctx, solution::Element element, std::string id,
                                             std::string text, std::shared_ptr<const solution::Manifest> manifest)
    : id_(std::move(id)), text_(std::move(text)), context_(ctx), element_(std::move(element)),
      manifest_(std::move(manifest)) {}

std::string deleteElementActivity::GetIdentifier() const { return id_; }

std::string deleteElementActivity::GetOperation() const {
  auto kind = elements::element::GetManifestType(element_.Type);
  // The text is a member and not a constant, hence the runtime format. A type that is not known is
  // shown as written: "db" of type "x" gives "Deleting db (x)".
  return fmt::format(fmt::runtime(text_), element_.Name, kind ? (*kind)->FriendlyName() : element_.Type);
}

errors::Status deleteElementActivity::Run() {
  const analytics::TargetInfo target{.Name = element_.Name,
                                     .Type = element_.Type,
                                     .ParentName = context_.SolutionIdentifier(),
                                     .ParentType = "add-on"};
  auto done = context_.In().Usage->Report("element.delete", &target, context_.In().Client);
  // Guarded so that a fault in the removal also reaches done and the usage report is closed.
  errors::Status result = Guard([&] { return remove(); });
  done(ErrorOf(result));
  return result;
}

// Works in an order that lets a failed removal be repeated: mark the element, remove it, then drop
// its record. If the kind's Remove fails, the record stays and the next run finds it again.
errors::Status deleteElementActivity::remove() {
  Context& ctx = context_;
  auto* record = ctx.Instance()->Elements.Find(element_.Name);
  // An element never created, or removed by an earlier run, counts as done.
  if (record == nullptr) return {};
  // Saved before anything is removed, so a run cut off midway leaves the element IN_PROGRESS and
  // not looking intact. The pointer must not be used after the save.
  record->Status = solution::kStatusInProgress;
  if (auto s = ctx.SaveInstance(); !s) return s;
  auto kind = elements::element::GetManifestType(element_.Type);
  if (!kind) return std::unexpected(kind.error());
  // Saves rebind the payload: the record is looked up again after each one.
  elements::element::Context ectx = ctx.BuildElementContext(*ctx.Instance()->Elements.Find(element_.Name));
  // Needed when the element is described by another manifest than the operation's, as in an
  // upgrade.
  if (manifest_) ectx.Manifest = manifest_;
  if (auto s = (*kind)->Remove(ectx, element_); !s) return s;
  // False means that no record was taken out, so there is no change to save.
  if (!ctx.Instance()->RemoveElement(element_.Name)) return {};
  return ctx.SaveInstance();
}

// Flags, checks and the run.

errors::Status Options::BindFlags(CLI::App& flags, Factory& f) {
  return InstanceInputOptions::BindFlags(flags, f, /*deleted=*/true);
}

errors::Status Options::Validate(Factory& f) { return InstanceInputOptions::Validate(f, /*deleted=*/true); }

errors::Status Options::Run(Factory& f) {
  // Has to come first: Parsed holds the typed inputs only once validation has passed.
  if (auto s = Validate(f); !s) return s;
  return RunInstanceCommand(f, Plr, "delete", Name, EncryptionKey, Parsed, Execution, [](Context& ctx) -> errors::Status {
    // The agent add-on is not deleted by its own service account.
    if (ctx.IsAgentAddon()) return {};
    RealizeContext rc{.Ctx = ctx};
    return rc.Realize();
  });
}

// The realization.

errors::Status RealizeContext::Realize() {
  // An instance whose add-on record Pellory lost is still removed, as the folder's manifest says.
  Ctx.AcceptFolderPrototype();
  // The callbacks capture by reference and use this object, a local of the caller's lambda, so
  // they must not be kept beyond this call.
  return RealizeExistingInstance(Ctx, "instance.delete",
                                 {.ValidateLocal = [&]() -> errors::Status {
                                    // A summary left running by a run that is gone does not
                                    // refuse the delete for good.
                                    if (auto s = Ctx.SettleFinishedRun(); !s) return s;
                                    return ValidateInstance();
                                  },
                                  .RunLocal = [&](const InstanceLoaded& loaded) { return DeleteInstance(loaded); },
                                  .ValidateRemote = [&] { return ValidateInstanceInvocation(); },
                                  .RunRemote = [&] { return InvokeDeleteInstance(); },
                                  .WithoutSolution = true,
                                  // A delete cut off after the instance record went leaves its
                                  // runs' records: the next one removes them.
                                  .WithoutInstance = [&] { return Ctx.PurgeInstanceLeftovers(); }});
}

errors::Status RealizeContext::ValidateInstance() const {
  if (auto s = ValidateCreatedWithVersion(Ctx, Ctx.Manifest()->Version); !s) return s;
  // The presence of the property is enough to refuse, whatever its value.
  if (Ctx.Instance()->Properties.contains(kUpgradeProperty))
    return std::unexpected(errors::Newf("instance '{}' has a pending upgrade operation", Ctx.InstanceName()));
  // The owner of the instance only has to find nothing running. A run that does not own it must
  // find the instance and its newest summary already PENDING for DELETE.
  return Ctx.HasInstanceOwnership() ? ValidateInstanceFromCli() : ValidateInstanceFromAgent();
}

// RefuseFailedOperation is left out here, so an instance whose create, upgrade or earlier delete
// failed can still be deleted.
errors::Status RealizeContext::ValidateInstanceFromCli() const { return FailIfRunning(Ctx); }

errors::Status RealizeContext::ValidateInstanceFromAgent() const {
  // The qualifier selects the shared function; the bare name would find this member, which takes
  // no arguments.
  return instance::ValidateInstanceFromAgent(Ctx, inst::kOperationDelete);
}

errors::Status RealizeContext::ValidateInstanceInvocation() const {
  // The server version and the account are checked before the summaries, so their refusal is the
  // one reported when both apply.
  if (auto s = ValidateRemoteExecution(Ctx); !s) return s;
  return FailIfRunning(Ctx);
}

errors::Status RealizeContext::DeleteInstance(const InstanceLoaded& loaded) {
  errors::Status ran = Guard([&]() -> errors::Status {
    // Every run starts from the first step: nothing of an earlier run is skipped.
    if (auto s = inst::saga::DeleteTransaction(Ctx.In().Client, Ctx.Key());
        !s)
      return s;
    // The stored chain has just been deleted, so a copy still held by the context would be stale.
    Ctx.ForgetTransaction();
    // Built before the request is touched: the request needs the number of steps, and a failed
    // build then creates none.
    auto activities = BuildActivities();
    if (!activities) return std::unexpected(activities.error());
    const auto steps = static_cast<int64_t>(activities->size());
    if (auto s = Ctx.FailAbandonedRequest(); !s) return s;
    // A request that is still running is extended, not replaced. With 3 steps in it and 2 elements
    // without triggers here, its total becomes 5; otherwise a new request starts with 2.
    if (Ctx.Request() == nullptr || !Ctx.Request()->IsRunning()) {
      if (auto s = Ctx.CreateRequest("delete", steps); !s) return s;
    } else if (auto s = Ctx.Request()->UpdateTotalSteps(Ctx.Request()->TotalSteps() + steps); !s) {
      return s;
    }
    // Must precede Execute, because the first PreDelete triggers may already read these inputs.
    if (auto s = LoadDeleteInputs(); !s) return s;
    if (auto s = Ctx.StartInstanceOperationInProgress(loaded, inst::kOperationDelete); !s) return s;
    // CommitInstanceOperation stops the timer under the same ownership condition; keep the two in
    // step.
    if (Ctx.HasRequestOwnership()) Ctx.Request()->StartWatchdogTimer();
    if (Ctx.HasInstanceOwnership()) {
      // Fails every task found running, so it has to happen before this run's own steps begin.
      if (auto s = inst::task::FailAllRunningInstantTasks(Ctx.In().Client, Ctx.Key(), inst::request::ErrOperationTimedOut());
          !s)
        return s;
    }
    return activities->Execute(Ctx);
  });
  // Reached on every path, since a return above leaves only the lambda. The commit may change the
  // outcome in both directions of the run, so its result and not ran is returned.
  errors::Error err = CommitInstance(ErrorOf(ran));
  if (err) return std::unexpected(err);
  return {};
}

errors::Status RealizeContext::LoadDeleteInputs() {
  for (const auto& [name, value] : Ctx.Inputs().items()) {
    // A null means that no value was given; the property of that name keeps what it had.
    if (value.is_null()) continue;
    auto input = Ctx.Manifest()->Inputs.Get(name);
    // An input unknown to the manifest ends the loop, with the inputs before it already set.
    // Nothing is saved here.
    if (!input) return std::unexpected(input.error());
    if ((*input)->Secure) {
      Ctx.Properties()->SetSecure(name, value);
    } else {
      Ctx.Properties()->Set(name, value);
    }
  }
  return {};
}

errors::Result<ActivityList> RealizeContext::BuildActivities() {
  ActivityList list;
  const solution::Manifest& manifest = *Ctx.Manifest();
  Add(list, BuildPreludeTriggersActivity(Ctx, manifest.Triggers, kEventPreDelete, nullptr, kDeletePrefix));
  // Elements declared as net, db give this order: the add-on's PreDelete, then db with its own
  // triggers around it, then net likewise, and last the add-on's PostDelete.
  for (auto it = manifest.Elements.rbegin(); it != manifest.Elements.rend(); ++it) {
    const solution::Element& e = *it;
    Add(list, BuildPreludeTriggersActivity(Ctx, e.Triggers, kEventPreDelete, &e, kDeletePrefix));
    // Added without looking for a record in the instance: the step itself succeeds when there is
    // none, and it still counts in the total.
    list.push_back(std::make_shared<deleteElementActivity>(Ctx, e));
    Add(list, BuildPrologueTriggersActivity(Ctx, e.Triggers, kEventPostDelete, &e, kDeletePrefix));
  }
  Add(list, BuildPrologueTriggersActivity(Ctx, manifest.Triggers, kEventPostDelete, nullptr, kDeletePrefix));
  return list;
}

errors::Error RealizeContext::CommitInstance(errors::Error err) {
  // No chain to commit and no error triggers: a delete keeps no log and runs none.
  return CommitInstanceOperation(
      Ctx, std::move(err), {.ErrorPrefix = "", .SuccessText = "Successfully deleted instance", .PurgeDecides = true});
}

errors::Status RealizeContext::InvokeDeleteInstance() {
  // The inputs travel with the call; this side does not write them into the instance's properties.
  utils::JsonMap arguments = BehaviorArguments("delete instance", Ctx.InstanceName(), {}, Ctx.Inputs());
  logging::Debug("Invoking delete operation");
  auto task = Ctx.EntityInstance()->InvokeBehavior("invoke", arguments, std::nullopt);
  if (!task) return std::unexpected(task.error());
  // A call that succeeds but yields no task leaves nothing to follow, so it is treated as a
  // failure.
  if (!*task) return std::unexpected(errors::Newf("failed to delete instance '{}'", Ctx.InstanceName()));
  // The invocation only starts the deletion; its outcome comes from following the task by its id.
  return inst::TrackBehaviorInvocation(Ctx.In().Client, Ctx.Key(), Ctx.EntityInstance(), (*task)->Id, "invoke");
}

errors::Result<CommandPtr> NewDeleteCommand(Factory& f) {
  // Shared with the leaf, because the flags bound below refer to these options after this function
  // has returned.
  auto options = std::make_shared<Options>();
  CommandPtr c = NewInstanceLeaf(f, "instance", "Delete solution instance from Pellory", options);
  if (auto s = options->BindFlags(*c->flags, f); !s) return std::unexpected(s.error());
  return c;
}

}  // namespace yub::addon::cmd::instance::remove
