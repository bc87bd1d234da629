/*
 * Cancels an instance's running operation in two stages: a load step that decides whether there is
 * anything to cancel, then either local work on the records or a call to Pellory. Options::Run
 * hands the command's Context to RealizeContext, whose Realize gives RunLocalOrRemote the load
 * step and both endings. The local path checks the key, waits for the request record to stop
 * through a CancelOperation shown on a progress display, and then reads the instance again before
 * marking it. The steps share the Context, so the load must have bound the instance and its
 * request before either ending uses them.
 */
#include "addon-tool/cmd/instance/cancel/cancel.h"

#include <algorithm>
#include <cctype>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "addon-tool/analytics/analytics.h"
#include "addon-tool/cmd/instance/behavior_arguments.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/instance/tracking.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/solution/addon.h"
#include "addon-tool/solution/folder.h"
#include "addon-tool/utils/text.h"
#include "addon-tool/utils/times.h"

namespace yub::addon::cmd::instance::cancel {
namespace {

namespace inst = ::yub::addon::instance;

// The watchdog may be this much later than its interval before its run is taken to be gone.
constexpr auto kStaleMargin = std::chrono::seconds(5);

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char outside ASCII can have.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

errors::Status Options::Validate() const {
  if (auto err = CheckInstanceFlags(Plr, Name).ToError()) return std::unexpected(err);
  return {};
}

errors::Status Options::Run(Factory& f) {
  if (auto s = Validate(); !s) return s;
  return RunInstanceCommand(f, Plr, "cancel", Name, EncryptionKey, std::nullopt, Execution, [](Context& ctx) {
    RealizeContext rc{.Ctx = ctx};
    return rc.Realize();
  });
}

errors::Status RealizeContext::Realize() {
  // Ends in one of three ways: an error when loading failed, an empty optional when there is
  // nothing to cancel (a warning has then been logged), or the loaded token. Only the last
  // guarantees a bound instance with a running request, which CancelInstance dereferences without
  // a check.
  auto load = [&]() -> errors::Result<std::optional<InstanceLoaded>> {
    auto loaded = Ctx.LoadInstanceAfter(Ctx.LoadSolution(), /*only_of_solution=*/true);
    if (!loaded) return std::unexpected(loaded.error());
    if (Ctx.Instance() == nullptr) {
      logging::Default().Warnf("Instance '{}' does not exist", Ctx.InstanceName());
      return std::nullopt;
    }
    if (Ctx.Request() == nullptr || !Ctx.Request()->IsRunning()) {
      // A run that ended without writing the instance's end leaves nothing to cancel: the
      // instance takes the outcome of its request, and the message says so.
      const inst::Request* last = Ctx.Instance()->Requests.Last();
      // Operation and status are copied before settling, because SettleFinishedRun may rewrite the
      // record that last points into. For the same reason last is fetched again afterwards.
      const std::string operation = last != nullptr ? last->Operation : "";
      const std::string before = last != nullptr ? last->Status : "";
      if (auto s = Ctx.SettleFinishedRun(); !s) return std::unexpected(s.error());
      last = Ctx.Instance() != nullptr ? Ctx.Instance()->Requests.Last() : nullptr;
      // A changed status means that settling has just given the instance its outcome, so the
      // message names the operation and the new state. If the status is the same as before, the
      // shorter message is enough.
      if (last != nullptr && last->Status != before) {
        logging::Default().Warnf(
            "Instance '{}' does not have any running requests; its operation '{}' had ended, the instance is now {}",
            Ctx.InstanceName(), operation, Ctx.Instance()->Status);
      } else {
        logging::Default().Warnf("Instance '{}' does not have any running requests", Ctx.InstanceName());
      }
      return std::nullopt;
    }
    return *loaded;
  };
  // The cancel of a run does not wait for the folder's full check.
  return RunLocalOrRemote(Ctx, "instance.cancel",
                          {.Load = load,
                           .CheckFolder = false,
                           .TakeOverDeadRun = false,
                           .Local = [&](const InstanceLoaded&) { return CancelInstance(); },
                           .Remote = [&](const InstanceLoaded&) -> errors::Status {
                             if (!Ctx.In().Client->SupportsSolutionsOrganization()) {
                               return std::unexpected(
                                   errors::Newf("encryption key is required to delete solution instance from Pellory {}",
                                                Ctx.In().Client->ProductVersion().String()));
                             }
                             return InvokeCancelInstance();
                           }});
}

errors::Status RealizeContext::ValidateInstance() const {
  // The empty key is turned away first: bindInstance gives the properties a cipher only when there
  // is a key, so the encryption check below needs one.
  if (Ctx.EncryptionKey().empty()) return std::unexpected(errors::New("encryption key is required"));
  if (!Ctx.Properties()->ValidateEncryption())
    return std::unexpected(errors::Newf("invalid encryption key for instance '{}'", Ctx.Instance()->Name));
  return {};
}

errors::Status RealizeContext::CancelInstance() {
  // The key is checked before anything is written, so a wrong key cannot set the cancelling flag
  // on a live run.
  if (auto s = ValidateInstance(); !s) return s;
  if (auto s = CancelRequest(*Ctx.Request()); !s) return s;
  // The cancelled operation may have removed the instance.
  if (!Ctx.ReloadInstance()) return {};
  inst::Instance& record = *Ctx.Instance();
  // The run may have written its own end while this process waited. That outcome is kept, and only
  // an instance still without one is marked failed.
  if (record.Status == solution::kStatusReady || record.Status == solution::kStatusFailed) return {};
  record.Status = solution::kStatusFailed;
  // A summary that is already complete keeps its status, error and completion time, even when the
  // instance itself is marked failed here.
  if (inst::Request* last = record.Requests.Last(); last != nullptr && !last->HasCompleted()) {
    last->Status = solution::kStatusFailed;
    last->Error = inst::request::ErrOperationCancelled().Plain();
    last->CompletedOn = utils::NowRfc3339Nano();
  }
  if (auto s = Ctx.SaveInstance(); !s) return s;
  if (Ctx.EntityInstance()->NotResolved()) return Ctx.EntityInstance()->Resolve();
  return {};
}

errors::Status RealizeContext::CancelRequest(inst::request::Request& request) {
  // With the no-progress setting the display draws nothing.
  auto display = progress::NewProgress();
  // A request that has already stopped needs neither the flag nor a wait, so this returns before
  // any write. A flag that is already set is not written again either, and the wait then simply
  // joins the earlier cancel.
  if (!request.IsRunning()) return {};
  if (!request.IsCancelRequested()) {
    if (auto s = request.RequestCancel(); !s) return s;
  }
  display.Track(NewCancelOperation(request));
  auto [results, ok] = display.Run();
  if (!ok) {
    for (const auto& r : results) {
      if (r.Error) return std::unexpected(r.Error);
    }
  }
  return {};
}

errors::Status RealizeContext::InvokeCancelInstance() {
  utils::JsonMap arguments = BehaviorArguments("cancel instance", Ctx.InstanceName(), {}, nlohmann::json::object());
  logging::Debug("Invoking cancel operation");
  auto task = Ctx.EntityInstance()->InvokeBehavior("invoke", arguments, std::nullopt);
  if (!task) return std::unexpected(task.error());
  // An empty optional means the call went through but gave no task to follow, which is reported as
  // a failure because there is nothing to take an outcome from.
  if (!*task)
    return std::unexpected(
        errors::Newf("failed to cancel last running operation for instance '{}'", Ctx.InstanceName()));
  return inst::TrackBehaviorInvocation(Ctx.In().Client, Ctx.Key(),
                                       &*Ctx.EntityInstance(), (*task)->Id, "invoke");
}

// The request is held by reference, so it must outlive the operation. CancelRequest keeps to this
// by running the display to its end before it returns.
CancelOperation::CancelOperation(inst::request::Request& request)
    : request_(request),
      tracker_(std::make_shared<progress::Tracker>(fmt::format("Cancelling operation {}", Upper(request.Operation())),
                                                   0)) {}

errors::Result<std::any> CancelOperation::Run() {
  retry::Clock& clock = request_.Entity()->Type().Client()->RetryClock();
  const auto interval = std::chrono::seconds(request_.WatchdogInterval());
  std::string stamp = request_.WatchdogTimer();
  const auto start = clock.Now();
  auto changed = start;
  // Poll times are counted from start and not from the end of the last poll, so slow reloads do
  // not stretch the schedule. With a limit of 600 s and a delay of 5 s the polls fall at 0, 5, ...
  // 600: 121 polls with 120 sleeps between them.
  for (auto next = start; next - start <= limit; next += delay) {
    if (next != start) clock.SleepUntil(next);
    if (auto s = request_.Reload(); !s) return std::unexpected(s.error());
    if (!request_.IsRunning()) return std::any();
    const auto now = clock.Now();
    // The stamp is only compared for equality and its age is measured on this clock, so the other
    // process's clock need not agree. With an interval of 15 s the mark is 20 s: a poll 20 s after
    // the last change still waits, the one at 25 s fails the run.
    if (request_.WatchdogTimer() != stamp) {
      stamp = request_.WatchdogTimer();
      changed = now;
    } else if (now - changed > interval + kStaleMargin) {
      const errors::Error& cancelled = inst::request::ErrOperationCancelled();
      // Tasks are failed before the request: if this step breaks off, the request is still running
      // and can be cancelled again. The loop then goes on, and the next poll sees the stopped
      // record and ends the wait with success.
      if (auto s = request_.FailAllRunningTasks(cancelled); !s) return std::unexpected(s.error());
      if (auto s = request_.Fail(cancelled.Plain()); !s) return std::unexpected(s.error());
    }
  }
  return std::unexpected(errors::Newf("timed out while waiting for request: {}", request_.Identifier()));
}

std::shared_ptr<CancelOperation> NewCancelOperation(inst::request::Request& request) {
  return std::make_shared<CancelOperation>(request);
}

errors::Result<CommandPtr> NewCancelCommand(Factory& f) {
  // The leaf and the flag binding share this one object, so the values parsed from the command
  // line are those that Validate and Run read.
  auto options = std::make_shared<Options>();
  CommandPtr c = NewInstanceLeaf(f, "instance", "Cancel solution instance request", options);
  if (auto s = options->BindFlags(*c->flags, f); !s) return std::unexpected(s.error());
  return c;
}

}  // namespace yub::addon::cmd::instance::cancel
