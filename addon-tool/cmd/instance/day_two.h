// Shared steps of the operations on an existing instance (publish, invoke, upgrade): the refusal
// of an instance whose last run of a life-cycle operation failed, and the handling of the
// transaction-log chain that an earlier run left behind.
#pragma once

#include <string>
#include <string_view>

#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/logging/logging.h"

namespace yub::addon::cmd::instance {

// "instance '%s' has a failed operation '%s'" when the instance's newest request summary is a
// "FAILED" CREATE, DELETE, UPGRADE or ROLLBACK: another operation's success would remove the logs
// that let that run be resumed, and a publish would mark a half-made instance READY. A failed
// PUBLISH is no refusal. No instance or no summary: nothing to refuse.
errors::Status RefuseFailedOperation(const Context& ctx);

// The checks of a run that hands the operation to Pellory: "encryption key is required to create
// solution instance on Pellory %s" before 10.4.1.0, and "operations executed by solutions service
// account must provide encryption key" for that account.
errors::Status ValidateRemoteExecution(const Context& ctx);

// The checks of publish and invoke on the bound instance's summaries: "instance '%s' is in
// unexpected state" without any, "instance has a running operation '%s'" for the first running
// one when running is set, then RefuseFailedOperation.
errors::Status ValidateInstanceSummaries(const Context& ctx, bool running);

// The checks of a run inside the agent machine, on the instance that the agent run put into the
// operation's PENDING state: operation is the summary operation expected (CREATE, DELETE, UPGRADE
// or ROLLBACK), empty for a custom operation (then one of the manifest's). No instance passes (a
// create makes it). An upgrade or a rollback also wants the instance's key and refuses a partly
// deleted instance; a delete, an upgrade and a rollback want the instance itself PENDING.
errors::Status ValidateInstanceFromAgent(const Context& ctx, std::string_view operation);

// A head log still "running" belongs to a run that is gone: it is failed with "timed out", so
// that the next run can resume it. Loads the chain when the context holds none.
errors::Status FailRunningHead(Context& ctx);

// Removes every log of the instance's chain, head first, so that a success log of another run
// never makes a step be skipped. Loads the chain when the context holds none; the first failure
// stops the removal and is returned.
errors::Status RemoveLeftoverLogs(Context& ctx);

// How a local operation that changes the instance record ends.
struct Completion {
  // The add-on's "OnError" triggers run under "<prefix>/error" when the operation failed; empty:
  // none run.
  std::string ErrorPrefix;
  // Logged at info level with the instance's name on success.
  std::string SuccessText;
  // Further fields of that line.
  logging::Fields SuccessFields;
  // The purge of the removed instance's records is part of the outcome (a delete succeeds only
  // when nothing of the instance is left); otherwise its failure is only logged.
  bool PurgeDecides = false;
};

// Ends a local operation with its outcome err and gives the final one: the chain committed (a
// failed commit only warns) and dropped, the "OnError" triggers on failure (their failure becomes
// the result, caused by err), the instance completed when this process owns it; then, whatever
// happened, the owned request's watchdog stopped and the request finished with the result, and
// the leftovers of a removed instance purged. A fault on the way becomes the result.
errors::Error CommitInstanceOperation(Context& ctx, errors::Error err, const Completion& how);

}  // namespace yub::addon::cmd::instance
