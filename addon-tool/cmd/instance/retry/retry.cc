/*
 * Finds the last failed operation of an instance and runs it again, here or through Pellory.
 * RealizeExistingInstance takes two pairs of callbacks, a check and a run for each way, and both
 * checks end in ValidateRetryable. The local run finds the failed request once more, puts its
 * deciphered inputs into the shared context and hands over to that operation's own realization.
 * The remote run only invokes a behaviour and follows its task. The request records in the context
 * are the state everything here depends on.
 */
#include "addon-tool/cmd/instance/retry/retry.h"

#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "addon-tool/action/program.h"
#include "addon-tool/cmd/instance/behavior_arguments.h"
#include "addon-tool/cmd/instance/create/create.h"
#include "addon-tool/cmd/instance/day_two.h"
#include "addon-tool/cmd/instance/delete/delete.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/instance/rollback/rollback.h"
#include "addon-tool/cmd/instance/upgrade/upgrade.h"
#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/instance/tracking.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/solution/folder.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::cmd::instance::retry {
namespace {

namespace inst = ::yub::addon::instance;

constexpr char kUpgrade[] = "upgrade";
constexpr char kRollback[] = "rollback";

// An empty name means that any operation would have done, so there is none to put in the message.
errors::Error CannotRetry(const std::string& operation) {
  if (operation.empty()) return errors::New("cannot retry last failed operation");
  return errors::Newf("cannot retry operation '{}'", operation);
}

// The checks of an instance with request summaries, shared by the key path and the invocation.
errors::Status ValidateRetryable(RealizeContext& rc, bool owner) {
  const Context& ctx = rc.Ctx;
  const inst::RequestList& summaries = ctx.Instance()->Requests;
  if (summaries.empty()) return std::unexpected(errors::Newf("instance '{}' is in unexpected state", ctx.InstanceName()));
  // Without ownership only the summaries are checked here; RetryInstance looks for the request
  // itself and fails if there is none.
  if (!owner) return {};
  // Comes before the search, which passes over running records and could otherwise offer an older
  // failure while an operation is still running.
  if (const inst::Request* running = summaries.FindFirstRunning())
    return std::unexpected(errors::Newf("instance has a running operation '{}'", running->Operation));
  if (rc.findRetryRequest() == nullptr) return std::unexpected(CannotRetry(rc.Operation));
  return {};
}

}  // namespace

errors::Status Options::Run(Factory& f) {
  if (auto s = Validate(f); !s) return s;
  return RunInstanceCommand(f, Plr, "retry", Name, EncryptionKey, std::nullopt, Execution, [&](Context& ctx) {
    RealizeContext rc{.Ctx = ctx, .Operation = Operation};
    return rc.Realize();
  });
}

errors::Status RealizeContext::Realize() {
  return RealizeExistingInstance(Ctx, "instance.retry",
                                 {.ValidateLocal = [&] { return ValidateInstance(); },
                                  .RunLocal = [&](const InstanceLoaded&) { return RetryInstance(); },
                                  .ValidateRemote = [&] { return ValidateInstanceInvocation(); },
                                  .RunRemote = [&] { return InvokeRetryInstance(); }});
}

inst::request::Request* RealizeContext::findRetryRequest() {
  // Walks from the newest record back, and a success of any operation ends the search. With
  // upgrade failed, create succeeded, delete failed and Operation "upgrade", the delete is passed
  // over and the create ends it with nothing found. The result points into the context's list, so
  // it holds only until that list changes.
  for (auto it = Ctx.Requests().rbegin(); it != Ctx.Requests().rend(); ++it) {
    if (it->HasSucceeded()) return nullptr;
    if (!it->HasFailed()) continue;
    if (Operation.empty() || it->Operation() == Operation) return &*it;
  }
  return nullptr;
}

errors::Status RealizeContext::ValidateInstance() { return ValidateRetryable(*this, Ctx.HasInstanceOwnership()); }

errors::Status RealizeContext::ValidateInstanceInvocation() {
  if (auto s = ValidateRemoteExecution(Ctx); !s) return s;
  // Passes true so that the running and retry checks apply whether or not the context owns the
  // instance.
  return ValidateRetryable(*this, true);
}

errors::Status RealizeContext::RetryInstance() {
  inst::request::Request* found = findRetryRequest();
  if (found == nullptr) return std::unexpected(CannotRetry(Operation));
  // Copied: the realization below loads the request records again.
  const std::string operation = found->Operation();
  // Publications and custom operations are not retried.
  if (operation != "create" && operation != "delete" && operation != kUpgrade && operation != kRollback)
    return std::unexpected(CannotRetry(operation));
  auto inputs = Ctx.DecryptInputs(nlohmann::json(found->Inputs()));
  if (!inputs) return std::unexpected(errors::Wrap(inputs.error()));
  // Has to happen before the dispatch below, since the realizations work on this same context.
  Ctx.TakeInputs(std::move(*inputs));
  // The re-run makes its own request: a newer record still running belongs to a run that is gone.
  if (auto s = Ctx.FailAbandonedRequest(); !s) return s;
  if (operation == "create") {
    const std::optional<inst::Scope>& scope = Ctx.Instance()->Scope;
    // The scope is taken from the instance record, not from the request's inputs; an instance
    // without one gives no tenants and false.
    create::RealizeContext rc{.Ctx = Ctx,
                              .IsoPath = "",
                              .Scope = scope ? scope->TenantNames() : "",
                              .ScopeAll = scope && scope->AllTenants,
                              .UpgradeIfExist = false};
    return rc.Realize();
  }
  if (operation == "delete") {
    remove::RealizeContext rc{.Ctx = Ctx};
    return rc.Realize();
  }
  if (operation == kUpgrade) return upgrade::RealizeUpgrade(Ctx, "");
  // Only rollback is left: four operations pass the check above and the other three have returned.
  rollback::RealizeContext rc{.Ctx = Ctx};
  return rc.Realize();
}

errors::Status RealizeContext::InvokeRetryInstance() {
  // Any other value of Operation, the empty one included, keeps the general command.
  std::string operation = "retry instance";
  if (Operation == kUpgrade) operation = "retry instance upgrade";
  if (Operation == kRollback) operation = "retry instance rollback";
  utils::JsonMap extra{{"upgrade-to-version", Ctx.Manifest()->Version}};
  if (const std::optional<inst::Scope>& scope = Ctx.Instance()->Scope) {
    extra["scope"] = scope->TenantNames();
    extra["scope-all"] = scope->AllTenants;
  }
  // No inputs are sent along: those of the failed run are in its request record.
  utils::JsonMap arguments = BehaviorArguments(operation, Ctx.InstanceName(), extra, nlohmann::json::object());
  logging::Debug("Invoking retry operation");
  auto task = Ctx.EntityInstance()->InvokeBehavior("invoke", arguments, std::nullopt);
  if (!task) return std::unexpected(task.error());
  // A call that succeeds but yields no task counts as a failure, as there would be nothing to
  // track.
  if (!*task)
    return std::unexpected(errors::Newf("failed to retry last operation for instance '{}'", Ctx.InstanceName()));
  return inst::TrackBehaviorInvocation(Ctx.In().Client, Ctx.Key(),
                                       &*Ctx.EntityInstance(), (*task)->Id, "invoke");
}

namespace {

errors::Result<CommandPtr> NewLeaf(Factory& f, std::string name, std::string short_help, std::string operation) {
  // Shared with the leaf, which needs the options after this function has returned.
  auto options = std::make_shared<Options>();
  options->Operation = std::move(operation);
  CommandPtr c = NewInstanceLeaf(f, std::move(name), std::move(short_help), options);
  // The flags belong to the command, so they can be bound only once it exists.
  if (auto s = options->BindFlags(*c->flags, f); !s) return std::unexpected(s.error());
  return c;
}

}  // namespace

errors::Result<CommandPtr> NewRetryUpgradeCommand(Factory& f) {
  return NewLeaf(f, kUpgrade, "Retry the last failed solution instance upgrade operation", kUpgrade);
}

errors::Result<CommandPtr> NewRetryRollbackCommand(Factory& f) {
  return NewLeaf(f, kRollback, "Retry the last failed solution instance rollback operation", kRollback);
}

errors::Result<CommandPtr> NewRetryCommand(Factory& f) {
  auto c = NewLeaf(f, "instance", "Retry the last failed solution instance operation", "");
  if (!c) return c;
  // Both are added beneath the leaf itself, so "retry instance" runs alone or with one of them; a
  // failure in either gives up the whole command.
  for (auto make : {NewRetryUpgradeCommand, NewRetryRollbackCommand}) {
    auto sub = make(f);
    if (!sub) return std::unexpected(sub.error());
    (*c)->Add(std::move(*sub));
  }
  return c;
}

}  // namespace yub::addon::cmd::instance::retry
