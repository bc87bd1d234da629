/*
 * Publishes an existing add-on instance to tenants, either by running the steps here or by
 * invoking a behavior on the instance. A local run turns the manifest into a list of activities,
 * resolves the scope, stores it on the instance and starts the operation before executing the
 * list. The outcome then goes through CommitInstance. The element activities get no scope as an
 * argument; they work on the context that holds the instance.
 */
#include "addon-tool/cmd/instance/publish/publish.h"

#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "addon-tool/analytics/analytics.h"
#include "addon-tool/cmd/instance/behavior_arguments.h"
#include "addon-tool/cmd/instance/day_two.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/instance/triggers.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/instance/request/request.h"
#include "addon-tool/instance/task/task.h"
#include "addon-tool/instance/tracking.h"
#include "addon-tool/logging/logging.h"

namespace yub::addon::cmd::instance::publish {
namespace {

namespace inst = ::yub::addon::instance;

constexpr char kPrefix[] = "/publish";
constexpr char kEventPreScope[] = "PreScope";
constexpr char kEventPostScope[] = "PostScope";

// An empty pointer is left out, so it is neither counted as a step nor executed.
void Add(ActivityList& list, TriggersActivityPtr activity) {
  if (activity) list.push_back(std::move(activity));
}

}  // namespace

// Flags, checks and the run.

errors::Status Options::BindFlags(CLI::App& flags, Factory& f) {
  const ConfigStore& store = f.Config;
  return InstanceOptions::BindFlags(flags, f, {.BeforeKey = [&] {
    Flag(flags, store, "--scope", Scope, "Comma separated list of tenant names or ids");
    Flag(flags, store, "--scope-all", ScopeAll, "Flag giving the option to publish to all tenants");
  }});
}

errors::Status Options::Validate(Factory& f) const {
  // The extra check adds to the shared error list instead of returning, so it does not hide other
  // option problems. Giving neither scope flag is accepted here.
  return InstanceOptions::Validate(f, [&](Errors& errs) -> errors::Status {
    if (!Scope.empty() && ScopeAll) errs.Add("Both tenant list and all tenants flag are specified.");
    return {};
  });
}

errors::Status Options::Run(Factory& f) {
  if (auto s = Validate(f); !s) return s;
  return RunInstanceCommand(f, Plr, "publish", Name, EncryptionKey, std::nullopt, Execution, [&](Context& ctx) {
    PublishContext pc{.Ctx = ctx, .Scope = Scope, .ScopeAll = ScopeAll};
    return pc.Realize();
  });
}

// The realization.

errors::Status PublishContext::Realize() {
  return RealizeExistingInstance(Ctx, "instance.scope",
                                 {.ValidateLocal = [&] { return ValidateInstance(); },
                                  .RunLocal = [&](const InstanceLoaded& loaded) { return PublishInstance(loaded); },
                                  .ValidateRemote = [&] { return ValidateInstanceInvocation(); },
                                  .RunRemote = [&] { return InvokePublishInstance(); }});
}

errors::Status PublishContext::ValidateInstance() const {
  return ValidateInstanceSummaries(Ctx, Ctx.HasInstanceOwnership());
}

errors::Status PublishContext::ValidateInstanceInvocation() const {
  if (auto s = ValidateRemoteExecution(Ctx); !s) return s;
  return ValidateInstanceSummaries(Ctx, true);
}

errors::Status PublishContext::PublishInstance(const InstanceLoaded& loaded) {
  // Nothing is started yet: a failure here ends the run as it is.
  if (auto s = Ctx.LoadTransaction(); !s) return s;
  // A run killed inside a step left its log running; failed, it is resumed below.
  if (auto s = FailRunningHead(Ctx); !s) return s;
  // Read after FailRunningHead, so a log that a killed run left running can already count as
  // failed here.
  const inst::Request* last = Ctx.Instance()->Requests.Last();
  // A failed publish at the end of the log is resumed and keeps its logs. After another operation,
  // or a publish that did not fail, leftover logs are removed first.
  const bool resumes = last != nullptr && last->Operation == inst::kOperationPublish && last->HasFailed();
  if (!resumes) {
    if (auto s = RemoveLeftoverLogs(Ctx); !s) return s;
  }

  // Errors returned inside end only the lambda and still reach CommitInstance, unlike the early
  // returns above.
  errors::Status ran = Guard([&]() -> errors::Status {
    // Built first because the request needs the number of steps; an unknown element type thus
    // fails before a request is created.
    auto activities = BuildActivities();
    if (!activities) return std::unexpected(activities.error());
    const auto count = static_cast<int64_t>(activities->size());
    // A request already running is extended, not replaced: with 4 steps and 3 activities here, its
    // total becomes 7.
    if (Ctx.Request() == nullptr || !Ctx.Request()->IsRunning()) {
      if (auto s = Ctx.CreateRequest("publish", count); !s) return s;
    } else if (auto s = Ctx.Request()->UpdateTotalSteps(Ctx.Request()->TotalSteps() + count); !s) {
      return s;
    }
    // Resolved and stored before the operation starts and before an activity runs; a scope that
    // cannot be parsed ends the run with no element published.
    auto scope = inst::ParseScope(*Ctx.In().Client, Scope, ScopeAll);
    if (!scope) return std::unexpected(scope.error());
    Ctx.Instance()->Scope = std::move(*scope);
    if (auto s = Ctx.StartInstanceOperationInProgress(loaded, inst::kOperationPublish); !s) return s;
    if (Ctx.HasRequestOwnership()) Ctx.Request()->StartWatchdogTimer();
    if (Ctx.HasInstanceOwnership()) {
      if (auto s = inst::task::FailAllRunningInstantTasks(Ctx.In().Client, Ctx.Key(), inst::request::ErrOperationTimedOut());
          !s)
        return s;
    }
    return activities->Execute(Ctx);
  });
  // Reached on success and failure alike: the commit receives the error, if there is one, and the
  // error it returns decides the result.
  if (errors::Error err = CommitInstance(ErrorOf(ran))) return std::unexpected(err);
  return {};
}

// Puts the element steps between the manifest's own triggers. If all trigger activities exist, an
// element A with a scope and B without one give five entries: manifest prelude, A prelude, A, A
// prologue, manifest prologue.
errors::Result<ActivityList> PublishContext::BuildActivities() {
  ActivityList list;
  Add(list, BuildPreludeTriggersActivity(Ctx, Ctx.Manifest()->Triggers, kEventPreScope, nullptr, kPrefix));
  for (const auto& element : Ctx.Manifest()->Elements) {
    auto kind = elements::element::GetManifestType(element.Type);
    if (!kind) return std::unexpected(kind.error());
    // A kind without a scope takes no part, not even with its triggers.
    if (!(*kind)->HasScope()) continue;
    Add(list, BuildPreludeTriggersActivity(Ctx, element.Triggers, kEventPreScope, &element, kPrefix));
    list.push_back(std::make_shared<scopeElementActivity>(*this, element));
    Add(list, BuildPrologueTriggersActivity(Ctx, element.Triggers, kEventPostScope, &element, kPrefix));
  }
  Add(list, BuildPrologueTriggersActivity(Ctx, Ctx.Manifest()->Triggers, kEventPostScope, nullptr, kPrefix));
  return list;
}

errors::Error PublishContext::CommitInstance(errors::Error err) {
  return CommitInstanceOperation(Ctx, std::move(err),
                                 {.ErrorPrefix = kPrefix, .SuccessText = "Successfully published instance"});
}

errors::Status PublishContext::InvokePublishInstance() {
  // The scope is passed on as typed; ParseScope is not called on this path.
  utils::JsonMap arguments = BehaviorArguments("publish instance", Ctx.InstanceName(),
                                               {{"scope", Scope}, {"scope-all", ScopeAll}}, nlohmann::json::object());
  logging::Debug("Invoking publish operation");
  auto task = Ctx.EntityInstance()->InvokeBehavior("invoke", arguments, std::nullopt);
  if (!task) return std::unexpected(task.error());
  // The call can succeed and still yield no task, whose Id the next line would read through an
  // empty pointer.
  if (!*task) return std::unexpected(errors::Newf("failed to publish instance '{}'", Ctx.InstanceName()));
  return inst::TrackBehaviorInvocation(Ctx.In().Client, Ctx.Key(), Ctx.EntityInstance(), (*task)->Id, "invoke");
}

// The publication of one element.

scopeElementActivity::scopeElementActivity(PublishContext& pc, solution::Element element)
    : id_(fmt::format("{}/element/{}", kPrefix, element.Name)), context_(pc), element_(std::move(element)) {}

std::string scopeElementActivity::GetOperation() const {
  auto kind = elements::element::GetManifestType(element_.Type);
  return fmt::format("Publishing {} ({})", element_.Name, kind ? (*kind)->FriendlyName() : element_.Type);
}

errors::Status scopeElementActivity::Run() {
  Context& ctx = context_.Ctx;
  const analytics::TargetInfo target{.Name = element_.Name,
                                     .Type = element_.Type,
                                     .ParentName = ctx.SolutionIdentifier(),
                                     .ParentType = "add-on"};
  auto done = ctx.In().Usage->Report("element.publish", &target, ctx.In().Client);
  // The returns inside leave only the lambda, so done is called on a skipped element, a success
  // and a failure.
  errors::Status result = Guard([&]() -> errors::Status {
    const inst::Element* record = ctx.Instance()->Elements.Find(element_.Name);
    // An element that was never realized has nothing to publish.
    if (record == nullptr) return {};
    auto kind = elements::element::GetManifestType(element_.Type);
    if (!kind) return std::unexpected(kind.error());
    elements::element::Context ectx = ctx.BuildElementContext(*record);
    return (*kind)->PublishToTenants(ectx, element_);
  });
  done(ErrorOf(result));
  return result;
}

errors::Result<CommandPtr> NewPublishCommand(Factory& f) {
  // Shared because the flags are bound to its fields, which are still needed after this function
  // returns.
  auto options = std::make_shared<Options>();
  CommandPtr c = NewInstanceLeaf(f, "instance", "Publish instance", options);
  if (auto s = options->BindFlags(*c->flags, f); !s) return std::unexpected(s.error());
  return c;
}

}  // namespace yub::addon::cmd::instance::publish
