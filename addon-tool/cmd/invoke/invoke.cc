#include "addon-tool/cmd/invoke/invoke.h"

#include <algorithm>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "addon-tool/cmd/instance/behavior_arguments.h"
#include "addon-tool/cmd/instance/day_two.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/instance/triggers.h"
#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/instance/tracking.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/solution/addon.h"
#include "addon-tool/solution/folder.h"

namespace yub::addon::cmd::invoke {
namespace {

namespace inst = ::yub::addon::instance;
namespace saga = ::yub::addon::instance::saga;

constexpr char kPrefix[] = "/invoke";
constexpr char kEventOnOperation[] = "OnOperation";

}  // namespace

// Flags, checks and the run.

void Options::BindFlags(CLI::App& flags, Factory& f) {
  // Inputs marked for deletion get a flag too; their values are never read. Binding a given list
  // cannot fail.
  (void)InstanceOptions::BindFlags(flags, f, {.BeforeName = [&]() -> errors::Status {
    Inputs.BindInvokeOperationInputFlags(Operation.Inputs, flags, f.Config);
    return {};
  }});
  Flag(flags, f.Config, "--iso", IsoPath, kIsoHelp);
}

errors::Status Options::Validate(Factory& f) {
  return InstanceOptions::Validate(f, [&](Errors& errs) -> errors::Status {
    // An input marked for deletion is never parsed, checked or passed on.
    Parsed = instance::ParseInputFlags(Inputs.Inputs, Operation.Inputs.FilterForNotDeleted(), errs);
    return {};
  });
}

errors::Status Options::Run(Factory& f) {
  if (auto s = Validate(f); !s) return s;
  return instance::RunInstanceCommand(f, Plr, "invoke-" + Operation.Name, Name, EncryptionKey, Parsed, Execution,
                                      [&](instance::Context& ctx) -> errors::Status {
                                        // The agent add-on has no custom operations of its own to run here.
                                        if (ctx.IsAgentAddon()) return {};
                                        RealizeContext rc{.Ctx = ctx, .Operation = Operation, .IsoPath = IsoPath};
                                        return rc.Realize();
                                      });
}

// The realization.

errors::Status RealizeContext::Realize() {
  auto load = [&]() -> errors::Result<std::optional<instance::InstanceLoaded>> {
    return Ctx.LoadInstanceAfter(Ctx.RealizeSolution(IsoPath));
  };
  return instance::RunLocalOrRemote(Ctx, "invoke.operation",
                                    {.Load = load,
                                     .Prepare = [&](const instance::InstanceLoaded&) { return ValidateInstance(); },
                                     .Local = [&](const instance::InstanceLoaded&) {
                                       return InvokeLocallyInstanceOperation();
                                     },
                                     .Remote = [&](const instance::InstanceLoaded&) -> errors::Status {
                                       if (auto s = ValidateInstanceInvocation(); !s) return s;
                                       return InvokeRemotelyInstanceOperation();
                                     }});
}

errors::Status RealizeContext::ValidateInstance() const {
  if (auto s = instance::ValidateLandingZone(Ctx); !s) return s;
  if (!Ctx.EntityInstance())
    return std::unexpected(errors::Newf("solution instance '{}' does not exist", Ctx.InstanceName()));
  if (auto s = instance::ValidateCreatedWithVersion(Ctx, Ctx.Manifest()->Version, /*quoted=*/true); !s) return s;
  return Ctx.HasInstanceOwnership() ? ValidateInstanceFromCli() : ValidateInstanceFromAgent();
}

errors::Status RealizeContext::ValidateInstanceFromCli() const {
  if (auto s = instance::ValidateInstanceSummaries(Ctx, true); !s) return s;
  const inst::Request* last = Ctx.Instance()->Requests.Last();
  if (last->Status == solution::kStatusPending || last->Status == solution::kStatusInProgress) {
    return std::unexpected(errors::Newf("instance '{}' with status '{}' already have a running task",
                                        Ctx.Instance()->Name, last->Status));
  }
  return {};
}

errors::Status RealizeContext::ValidateInstanceFromAgent() const {
  return instance::ValidateInstanceFromAgent(Ctx, "");
}

errors::Status RealizeContext::ValidateInstanceInvocation() const {
  if (auto s = instance::ValidateRemoteExecution(Ctx); !s) return s;
  if (!Ctx.EntityInstance()) return std::unexpected(errors::Newf("instance '{}' not found", Ctx.InstanceName()));
  return instance::ValidateInstanceSummaries(Ctx, true);
}

namespace {

// Written before each operation's step carried the operation's name.
constexpr char kUnnamedStep[] = "/invoke/operation";

std::string StepOf(const std::string& operation) { return fmt::format("{}/operation/{}", kPrefix, operation); }

bool IsOperationStep(const std::string& id) {
  return id == kUnnamedStep || id.starts_with(std::string(kUnnamedStep) + "/");
}

// An RFC 3339 time of this tool ("Z", up to nine fraction digits) as a text that sorts in time
// order: the fraction padded to nine digits.
std::string SortableTime(const std::string& t) {
  const std::size_t seconds = std::min<std::size_t>(t.size(), 19);
  std::string fraction;
  if (t.size() > seconds && t[seconds] == '.') {
    for (std::size_t i = seconds + 1; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) fraction += t[i];
  }
  fraction.resize(9, '0');
  return t.substr(0, seconds) + fraction;
}

// The custom operation whose step the log is. An unnamed log belongs to its request record: the
// last one started before the log was made.
std::string OperationOfStep(const instance::Context& ctx, const saga::Log& log) {
  const std::string& id = log.Identifier();
  if (id != kUnnamedStep) return id.substr(sizeof(kUnnamedStep));
  if (!log.Entity()) return "";
  const std::string made = SortableTime(log.Entity()->Object().CreatedOn);
  const inst::request::Request* writer = nullptr;
  std::string latest;
  for (const auto& r : ctx.Requests()) {
    const std::string started = SortableTime(r.Object().StartedOn);
    if (started <= made && (writer == nullptr || started >= latest)) {
      writer = &r;
      latest = started;
    }
  }
  return writer != nullptr ? writer->Operation() : "";
}

}  // namespace

errors::Status RealizeContext::PrepareStep() {
  saga::Transaction& chain = *Ctx.Transaction();
  Step = StepOf(Operation.Name);
  bool others = false;  // logs of operations that are not custom ones
  for (const auto& log : chain.Logs()) others = others || !IsOperationStep(log->Identifier());
  // Logs of any other kind of operation would make the step be skipped or resumed wrongly.
  if (others) return instance::RemoveLeftoverLogs(Ctx);
  saga::LogPtr own = chain.GetLog(Step);
  if (!own) {
    if (saga::LogPtr unnamed = chain.GetLog(kUnnamedStep); unnamed && OperationOfStep(Ctx, *unnamed) == Operation.Name) {
      own = unnamed;
      Step = kUnnamedStep;
    }
  }
  if (!own) return {};
  // Another operation's failed step on top is that operation's to resume first.
  if (!own->IsHead()) {
    return std::unexpected(errors::Newf("instance '{}' has a failed operation '{}'", Ctx.Instance()->Name,
                                        OperationOfStep(Ctx, *chain.Head())));
  }
  // Only a failed run is resumed.
  if (!own->HasFailed()) return chain.Pop();
  return {};
}

errors::Status RealizeContext::InvokeLocallyInstanceOperation() {
  errors::Status ran = instance::Guard([&]() -> errors::Status {
    if (auto s = Ctx.LoadTransaction(); !s) return s;
    if (auto s = instance::FailRunningHead(Ctx); !s) return s;
    // Only a live run's request is carried on: inside the agent machine the agent run's, made for
    // this very invocation (the instance is not PENDING there, so this process owns it).
    const bool handed_over = Ctx.Execution() && !Ctx.Execution()->InvocationId.empty() && Ctx.Request() != nullptr &&
                             Ctx.Request()->InvocationId() == Ctx.Execution()->InvocationId;
    if (!handed_over) {
      if (auto s = Ctx.FailAbandonedRequest(); !s) return s;
    }
    // Each operation resumes only its own failed step; the failed steps of other operations stay
    // for their next runs.
    if (auto s = PrepareStep(); !s) return s;
    if (Ctx.Request() == nullptr || !Ctx.Request()->IsRunning()) {
      if (auto s = Ctx.CreateOperationRequest(Operation.Name, Operation.Inputs, 0); !s) return s;
    }
    // Written with the next save of the instance record, if any.
    Ctx.Instance()->Runtime = Ctx.In().Runtime;
    instance::ActivityList activities = BuildActivities();
    if (auto s = Ctx.Request()->UpdateTotalSteps(Ctx.Request()->TotalSteps() + static_cast<int64_t>(activities.size()));
        !s)
      return s;
    if (Ctx.HasRequestOwnership()) Ctx.Request()->StartWatchdogTimer();
    return activities.Execute(Ctx);
  });
  if (errors::Error err = CommitOperation(instance::ErrorOf(ran))) return std::unexpected(err);
  return {};
}

instance::ActivityList RealizeContext::BuildActivities() {
  const solution::TriggerList triggers{
      solution::Trigger{.Event = kEventOnOperation, .Action = Operation.Action, .Timeout = Operation.Timeout}};
  return instance::ActivityList{instance::BuildTriggersActivity(
      Ctx, triggers, kEventOnOperation, nullptr, Step.empty() ? StepOf(Operation.Name) : Step, errors::Error())};
}

errors::Error RealizeContext::CommitOperation(errors::Error err) {
  errors::Error result = err;
  errors::Status committed = instance::Guard([&]() -> errors::Status {
    if (Ctx.Transaction()) {
      errors::Status s;
      if (err) {
        s = Ctx.CommitTransaction(err);
      } else if (auto head = Ctx.Transaction()->Head(); head && head->Identifier() == Step) {
        // Only this operation's step goes: other operations' failed steps stay below it.
        s = Ctx.Transaction()->Pop();
      }
      if (!s) {
        // The operation's outcome stands; the next run removes what is left.
        logging::Default().Warnf("could not commit transaction: {}", s.error().Plain());
      }
      Ctx.ForgetTransaction();
    }
    if (Ctx.HasInstanceOwnership()) result = Ctx.CompleteInvokeInstanceOperation(result);
    if (!result) {
      logging::WithFields({{"name", Ctx.InstanceName()}, {"operation", Operation.Name}})
          .Info("Successfully executed operation instance");
    }
    return {};
  });
  if (!committed) result = committed.error();
  if (Ctx.HasRequestOwnership() && Ctx.Request() != nullptr) {
    Ctx.Request()->StopWatchdogTimer();
    (void)Ctx.Request()->Finish(result);
  }
  return result;
}

errors::Status RealizeContext::InvokeRemotelyInstanceOperation() {
  utils::JsonMap arguments =
      instance::BehaviorArguments(fmt::format("invoke {} instance", Operation.Name), Ctx.InstanceName(), {}, Ctx.Inputs());
  logging::Debugf("Invoking '{}' operation", Operation.Name);
  auto task = Ctx.EntityInstance()->InvokeBehavior("invoke", arguments, std::nullopt);
  if (!task) return std::unexpected(task.error());
  if (!*task) {
    return std::unexpected(
        errors::Newf("failed to invoke operation '{}' on instance '{}'", Operation.Name, Ctx.InstanceName()));
  }
  return inst::TrackBehaviorInvocation(Ctx.In().Client, Ctx.Key(),
                                       &*Ctx.EntityInstance(), (*task)->Id, "invoke");
}

// The operation's commands.

CommandPtr NewOperationInstance(Factory& f, const solution::Operation& operation) {
  CommandPtr group = cmd::NewCommand(operation.Name, operation.Description);
  auto options = std::make_shared<Options>();
  options->Operation = operation;
  CommandPtr leaf = instance::NewInstanceLeaf(f, "instance", operation.Description, options);
  options->BindFlags(*leaf->flags, f);
  group->Add(std::move(leaf));
  return group;
}

}  // namespace yub::addon::cmd::invoke
