/*
 * Runs a list of activities one after another, forward or as a rollback, and stops at the first
 * error. Around each one it opens a task on the request, consults the transaction's log, runs the
 * activity, settles the log entry and closes the task. Request and transaction both come from the
 * Context; forward steps also run without them, while a rollback step needs the transaction. The
 * log lets a repeated run skip what has succeeded, and the two filters choose activities by the
 * same log.
 */
#include "addon-tool/cmd/instance/activity.h"

#include <exception>

#include <fmt/core.h>

#include "addon-tool/logging/logging.h"
#include "addon-tool/platform/stop.h"

namespace yub::addon::cmd::instance {
namespace {

using errors::Error;
using errors::Status;
using yub::addon::instance::saga::LogPtr;

// A write of the finishing that failed: its failure becomes the step's error, with the error
// the step had so far as its cause.
void Replace(Error& err, const Status& write) {
  if (write) return;
  err = errors::Wrap(write.error()).CausedBy(err);
}

// Exceptions become errors here, so the caller still gets to settle the log entry and close the
// task after an activity throws.
Error RunGuarded(Activity& activity) {
  try {
    auto run = activity.Run();
    return run ? Error() : run.error();
  } catch (...) {
    return errors::Wrap(std::current_exception());
  }
}

void LogOperation(const std::string& operation) {
  if (!operation.empty()) logging::Default().Log(operation, logging::LogLevel::kInfo);
}

// The task record of a step with an operation text, as the context's running Task.
Error OpenTask(Context& ctx, const std::string& operation) {
  // Without a request or an operation text no task is begun here, and CloseTask neither finishes
  // nor counts a step that has no running task.
  if (ctx.Request() == nullptr || operation.empty()) return Error();
  auto task = ctx.Request()->NewTask(operation, {});
  if (!task) return task.error();
  ctx.BeginTask(std::move(*task));
  return Error();
}

// Finishes the running Task with the step's error and counts the step.
void CloseTask(Context& ctx, Error& err) {
  if (!ctx.Task()) return;
  auto finished = ctx.Task()->Finish(err);
  ctx.EndTask();
  Replace(err, finished);
  // The step is counted even when it failed. If this write fails after a failed Finish, the error
  // chain reads CompleteStep, then Finish, then the step's own error.
  if (ctx.Request() != nullptr) Replace(err, ctx.Request()->CompleteStep());
}

// An activity whose entry has succeeded is not run again, yet its task is still opened, finished
// and counted. An unsuccessful entry is resumed, and a missing one is created before the activity
// runs.
Status ExecuteOne(Context& ctx, Activity& activity) {
  const std::string operation = activity.GetOperation();
  Error err = OpenTask(ctx, operation);
  LogPtr log;
  bool skipped = false;
  if (!err && ctx.Transaction()) {
    const std::string id = activity.GetIdentifier();
    if (LogPtr found = ctx.Transaction()->GetLog(id)) {
      if (found->HasSucceeded()) {
        skipped = true;
      } else if (auto resumed = found->Resume(); !resumed) {
        err = resumed.error();
      } else {
        log = found;
      }
    } else if (auto made = ctx.Transaction()->NewLog(id, {}); !made) {
      err = made.error();
    } else {
      log = *made;
    }
  }
  if (!err && !skipped) err = RunGuarded(activity);
  // log is set only when the entry was created or resumed, so a skipped activity's entry is left
  // untouched.
  if (log && log->IsRunning()) Replace(err, log->Finish(err));
  CloseTask(ctx, err);
  if (err) return std::unexpected(err);
  return {};
}

// Each successful undo pops the head entry, so the list must name the activities in the order
// their entries reach the head; otherwise the step fails without running.
Status RollbackOne(Context& ctx, Activity& activity) {
  const std::string operation = activity.GetOperation();
  const std::string id = activity.GetIdentifier();
  Error err = OpenTask(ctx, operation);
  LogPtr log;
  if (!err) {
    log = ctx.Transaction() ? ctx.Transaction()->GetLog(id) : nullptr;
    if (!log) {
      err = errors::Newf("transaction log not found for activity {}", id);
    } else if (!log->IsHead()) {
      err = errors::Newf("cannot rollback activity {} since its not at the head of the transaction log", id);
      log.reset();
    }
  }
  if (!err) err = RunGuarded(activity);
  // A failed undo leaves its entry at the head for the next attempt.
  if (log && !err) Replace(err, ctx.Transaction()->Pop());
  CloseTask(ctx, err);
  if (err) return std::unexpected(err);
  return {};
}

// An interrupted run starts no further step.
Status EnsureNotInterrupted() {
  // Other stop causes let the next step start.
  if (platform::StopRaised() != platform::StopCause::kInterrupted) return {};
  return std::unexpected(platform::StopError(platform::StopCause::kInterrupted));
}

}  // namespace

Status ActivityList::Execute(Context& ctx) const {
  for (const auto& activity : *this) {
    // Logged before the checks, so the text of a step that is then refused still appears.
    LogOperation(activity->GetOperation());
    if (auto s = EnsureNotInterrupted(); !s) return s;
    if (ctx.Request() != nullptr) {
      if (auto running = ctx.Request()->EnsureRunning(); !running) return running;
    }
    if (auto step = ExecuteOne(ctx, *activity); !step) return step;
  }
  return {};
}

Status ActivityList::ExecuteRollback(Context& ctx) const {
  for (const auto& activity : *this) {
    LogOperation(activity->GetOperation());
    if (auto s = EnsureNotInterrupted(); !s) return s;
    if (ctx.Request() != nullptr) {
      if (auto running = ctx.Request()->EnsureRunning(); !running) return running;
    }
    if (auto step = RollbackOne(ctx, *activity); !step) return step;
  }
  return {};
}

ActivityList ActivityList::FilterOutSuccessfulActivities(
    const yub::addon::instance::saga::Transaction& t) const {
  ActivityList out;
  for (const auto& activity : *this) {
    LogPtr log = t.GetLog(activity->GetIdentifier());
    // Unsuccessful entries stay in the list so that Execute can resume them; the order is kept.
    if (!log || !log->HasSucceeded()) out.push_back(activity);
  }
  return out;
}

ActivityList ActivityList::FilterOutNotExecutedActivities(
    const yub::addon::instance::saga::Transaction& t) const {
  ActivityList out;
  for (const auto& activity : *this) {
    // Having an entry is enough, successful or not, so an activity that failed halfway is kept
    // too. The list is not reversed here.
    if (t.HasLog(activity->GetIdentifier())) out.push_back(activity);
  }
  return out;
}

}  // namespace yub::addon::cmd::instance
