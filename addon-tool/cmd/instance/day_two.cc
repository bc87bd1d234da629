/*
 * Decides whether an operation on an instance may start, and brings one that ran to its end. The
 * checks read the summaries in the instance's Requests and answer with an empty status or the
 * refusal, changing nothing. The log helpers share the transaction chain held by the context and
 * load it on first need. CommitInstanceOperation comes last in an operation: it settles the chain,
 * the instance, the request and the leftovers in that order, and each stage may replace the result
 * that the next one sees.
 */
#include "addon-tool/cmd/instance/day_two.h"

#include <string_view>

#include "addon-tool/cmd/instance/activity.h"
#include "addon-tool/cmd/instance/triggers.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/platform/stop.h"
#include "addon-tool/solution/addon.h"
#include "addon-tool/utils/semver.h"

namespace yub::addon::cmd::instance {

namespace inst = yub::addon::instance;

errors::Status RefuseFailedOperation(const Context& ctx) {
  if (ctx.Instance() == nullptr) return {};
  // Earlier failures are forgiven once a newer summary exists: CREATE FAILED followed by CREATE
  // READY passes.
  const inst::Request* last = ctx.Instance()->Requests.Last();
  if (last == nullptr || last->Status != solution::kStatusFailed) return {};
  for (std::string_view guarded : {inst::kOperationCreate, inst::kOperationDelete, inst::kOperationUpgrade,
                                   inst::kOperationRollback}) {
    if (last->Operation == guarded) {
      return std::unexpected(
          errors::Newf("instance '{}' has a failed operation '{}'", ctx.Instance()->Name, last->Operation));
    }
  }
  return {};
}

errors::Status ValidateInstanceSummaries(const Context& ctx, bool running) {
  // The instance is dereferenced without a null test, so the caller must have bound one.
  const inst::RequestList& requests = ctx.Instance()->Requests;
  if (requests.empty()) return std::unexpected(errors::Newf("instance '{}' is in unexpected state", ctx.Instance()->Name));
  if (running) {
    if (const inst::Request* r = requests.FindFirstRunning())
      return std::unexpected(errors::Newf("instance has a running operation '{}'", r->Operation));
  }
  // The running check above searches the whole list, whereas this one looks at the newest summary
  // alone.
  return RefuseFailedOperation(ctx);
}

errors::Status ValidateInstanceFromAgent(const Context& ctx, std::string_view operation) {
  if (ctx.Instance() == nullptr) return {};
  const inst::Instance& instance = *ctx.Instance();
  // UPGRADE and ROLLBACK set both flags, DELETE sets only whole, and CREATE or an empty operation
  // sets neither.
  const bool upgrading = operation == inst::kOperationUpgrade || operation == inst::kOperationRollback;
  const bool whole = upgrading || operation == inst::kOperationDelete;
  if (upgrading) {
    // Tested before the properties, so that a missing key gets its own message and is not reported
    // as an invalid one.
    if (instance.EncryptionKey.empty())
      return std::unexpected(errors::New("encryption key is required when executed by solutions service account"));
    // A context without a property bag counts as a failed key check.
    if (!(ctx.Properties() && ctx.Properties()->ValidateEncryption())) {
      return std::unexpected(
          errors::Newf("invalid encryption key for instance '{}' found by solutions service account", instance.Name));
    }
  }
  // A custom operation leaves the instance itself READY and marks only its summary, so this test
  // must not apply to it: READY with a PENDING "backup" is accepted.
  if (whole && instance.Status != solution::kStatusPending) {
    return std::unexpected(errors::Newf("expected instance '{}' status to be {} but was {}", instance.Name,
                                        solution::kStatusPending, instance.Status));
  }
  const inst::Request* last = instance.Requests.Last();
  // Must stay ahead of the uses of last below, since an empty list gives null. The two messages
  // differ only in the quotes around the name.
  if (last == nullptr) {
    if (whole) return std::unexpected(errors::Newf("instance {} is in unexpected state", instance.Name));
    return std::unexpected(errors::Newf("instance '{}' is in unexpected state", instance.Name));
  }
  // Searches the whole history whatever the status found: DELETE FAILED followed by UPGRADE
  // PENDING is refused although the newest summary is the expected one.
  if (upgrading && instance.Requests.FindLastByOperation(inst::kOperationDelete) != nullptr) {
    return std::unexpected(errors::Newf("cannot {} partially deleted instance",
                                        operation == inst::kOperationUpgrade ? "upgrade" : "rollback"));
  }
  if (last->Status != solution::kStatusPending) {
    return std::unexpected(errors::Newf("expected instance '{}' request status to be {} but was {}", instance.Name,
                                        solution::kStatusPending, last->Status));
  }
  // The caller has no name to compare for a custom operation, so the summary's own name has to be
  // one that the manifest declares.
  if (operation.empty()) {
    if (ctx.Manifest()->Operations.Find(last->Operation) == nullptr) {
      return std::unexpected(errors::Newf("expected an instance '{}' operation to be one of '{}' but was '{}'",
                                          instance.Name, ctx.Manifest()->Operations.String(), last->Operation));
    }
    return {};
  }
  if (last->Operation != operation) {
    return std::unexpected(errors::Newf("expected instance '{}' operation to be {} but was {}", instance.Name,
                                        operation, last->Operation));
  }
  return {};
}

errors::Status ValidateRemoteExecution(const Context& ctx) {
  // Parsed once, on the first call. The result is dereferenced unchecked, so the literal must
  // remain a valid version.
  static const utils::SemVersion kFirstWithAgent = *utils::ParseSemVersion("10.4.1.0");
  const utils::SemVersion& version = ctx.In().Client->ProductVersion();
  if (version < kFirstWithAgent) {
    return std::unexpected(
        errors::Newf("encryption key is required to create solution instance on Pellory {}", version.String()));
  }
  if (ctx.In().IsSolutionsServiceAccount)
    return std::unexpected(errors::New("operations executed by solutions service account must provide encryption key"));
  return {};
}

namespace {

errors::Status EnsureTransaction(Context& ctx) {
  // A chain already held is used as it is and not read again; call ForgetTransaction first when a
  // fresh read is needed.
  if (ctx.Transaction()) return {};
  return ctx.LoadTransaction();
}

}  // namespace

errors::Status FailRunningHead(Context& ctx) {
  if (auto s = EnsureTransaction(ctx); !s) return s;
  auto head = ctx.Transaction()->Head();
  // An empty chain has no head, and a head that already succeeded or failed keeps its outcome.
  // Logs below the head are not looked at.
  if (!head || !head->IsRunning()) return {};
  return head->Fail(errors::New("timed out"));
}

errors::Status RemoveLeftoverLogs(Context& ctx) {
  if (auto s = EnsureTransaction(ctx); !s) return s;
  if (ctx.Transaction()->Count() == 0) return {};
  logging::WithFields({{"name", ctx.InstanceName()}, {"logs", std::to_string(ctx.Transaction()->Count())}})
      .Debug("Removing transaction logs left by an earlier run");
  return ctx.Transaction()->Purge();
}

errors::Error CommitInstanceOperation(Context& ctx, errors::Error err, const Completion& how) {
  // An interrupted run records only that, and runs no on-error triggers.
  const bool interrupted = err && platform::StopRaised() == platform::StopCause::kInterrupted;
  // Replaces the error of whichever step was cut off, so that the chain, the instance and the
  // request all record the interruption. A run without an error stays a success even if a stop was
  // raised.
  if (interrupted) err = platform::StopError(platform::StopCause::kInterrupted);
  // err stays the operation's own outcome, used for the chain and the triggers, while result
  // collects what later stages make of it. An Error that tests false means success.
  errors::Error result = err;
  errors::Status committed = Guard([&]() -> errors::Status {
    // Leaves only the lambda: the request is still finished and the leftovers are still purged.
    if (!ctx.EntityInstance()) return {};
    if (ctx.Transaction()) {
      if (auto s = ctx.CommitTransaction(err); !s) {
        // The operation's outcome stands; a later operation removes what is left.
        logging::Default().Warnf("could not commit transaction: {}", s.error().Plain());
      }
      // Done after a failed commit too, so the context holds no chain while the error triggers
      // run.
      ctx.ForgetTransaction();
    }
    if (err && !interrupted && !how.ErrorPrefix.empty() && ctx.Request() != nullptr) {
      if (auto on_error = BuildOnErrorTriggersActivity(ctx, ctx.Manifest()->Triggers, how.ErrorPrefix, err)) {
        ActivityList handlers{on_error};
        // Handlers that succeed leave result as it was: they never turn a failed operation into a
        // success.
        if (auto s = handlers.Execute(ctx); !s) result = errors::Wrap(s.error()).CausedBy(err);
      }
    }
    if (ctx.HasInstanceOwnership()) result = ctx.CompleteInstanceOperation(result);
    return {};
  });
  // A fault in the closing steps outranks the operation's own error.
  if (!committed) result = committed.error();
  // Runs after the instance is completed, so the request gets that outcome, but before the purge,
  // whose failure therefore never reaches the request.
  if (ctx.HasRequestOwnership() && ctx.Request() != nullptr) {
    ctx.Request()->StopWatchdogTimer();
    (void)ctx.Request()->Finish(result);
  }
  errors::Status purged = Guard([&] { return ctx.PurgeInstanceLeftovers(); });
  if (!purged) {
    logging::WithFields({{"name", ctx.InstanceName()}, {"error", purged.error().Plain()}})
        .Debug("Could not remove the instance's records");
    // An error already present is kept, so a failed purge can only spoil a success.
    if (!result && how.PurgeDecides) {
      result = errors::Wrapf(purged.error(), "instance '{}' was removed, but not all of its records", ctx.InstanceName());
    }
  }
  // Tested again because the purge may just have set an error. The fields are copied since how is
  // const.
  if (!result) {
    logging::Fields fields = how.SuccessFields;
    fields["name"] = ctx.InstanceName();
    logging::WithFields(fields).Info(how.SuccessText);
  }
  return result;
}

}  // namespace yub::addon::cmd::instance
