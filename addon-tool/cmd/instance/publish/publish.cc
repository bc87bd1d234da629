#include "addon-tool/cmd/instance/publish/publish.h"

#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "addon-tool/action/program.h"
#include "addon-tool/analytics/analytics.h"
#include "addon-tool/cmd/instance/behavior_arguments.h"
#include "addon-tool/cmd/instance/day_two.h"
#include "addon-tool/cmd/instance/triggers.h"
#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/instance/request/request.h"
#include "addon-tool/instance/task/task.h"
#include "addon-tool/instance/tracking.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/solution/folder.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::cmd::instance::publish {
namespace {

namespace inst = ::yub::addon::instance;

constexpr char kPrefix[] = "/publish";
constexpr char kEventPreScope[] = "PreScope";
constexpr char kEventPostScope[] = "PostScope";

void Add(ActivityList& list, TriggersActivityPtr activity) {
  if (activity) list.push_back(std::move(activity));
}

errors::Error ErrorOf(const errors::Status& s) { return s ? errors::Error() : s.error(); }

// The checks of both paths on the instance's summaries. running: the first running summary
// refuses the run.
errors::Status ValidateSummaries(const Context& ctx, bool running) {
  const inst::RequestList& requests = ctx.Instance->Requests;
  if (requests.empty()) return std::unexpected(errors::Newf("instance '{}' is in unexpected state", ctx.Instance->Name));
  if (running) {
    if (const inst::Request* r = requests.FindFirstRunning())
      return std::unexpected(errors::Newf("instance has a running operation '{}'", r->Operation));
  }
  return RefuseFailedOperation(ctx);
}

}  // namespace

// Flags, checks and the run.

void Options::BindFlags(CLI::App& flags, const ConfigStore& store) {
  Plr.BindPlrFlags(flags, store);
  Name = store.GetString("name");
  Scope = store.GetString("scope");
  ScopeAll = store.GetBool("scope-all");
  EncryptionKey = store.GetString("encryption-key");
  flags.add_option("--name", Name, "Name of the instance to be created");
  flags.add_option("--scope", Scope, "Comma separated list of tenant names or ids");
  flags.add_flag("--scope-all", ScopeAll, "Flag giving the option to publish to all tenants");
  flags.add_option("--encryption-key", EncryptionKey,
                   "User defined key protecting sensitive data, the same key is also required by second day "
                   "operations");
}

errors::Status Options::Validate() const {
  auto manifest = solution::GetLocalManifest();
  if (!manifest) return std::unexpected(manifest.error());
  if (auto s = action::ValidateTriggers(**manifest, elements::element::GetElementArtifactDir); !s) return s;
  Errors errs = Plr.ValidatePlrFlags();
  if (Name.empty()) errs.Add("Flag name is required.");
  if (!Scope.empty() && ScopeAll) errs.Add("Both tenant list and all tenants flag are specified.");
  if (auto err = errs.ToError()) return std::unexpected(err);
  return {};
}

errors::Status Options::Run() {
  if (auto s = Validate(); !s) return s;
  return RunWithClient(Plr, "publish-instance-" + utils::ReplaceAllNonAlphanumericCharacters(Name), "",
                       [&](const plr::ClientPtr& client) -> errors::Status {
                         auto ctx = NewContext(client, Name, EncryptionKey, std::nullopt, Execution);
                         if (!ctx) return std::unexpected(ctx.error());
                         PublishContext pc{.Ctx = **ctx, .Scope = Scope, .ScopeAll = ScopeAll};
                         return pc.Realize();
                       });
}

// The realization.

errors::Status PublishContext::Realize() {
  return RunReported("instance.scope", Ctx.Client, [&]() -> errors::Status {
    if (auto s = solution::ValidateIntegrityAndSignatureManifestOnlyOperation(); !s) return s;
    if (auto s = Ctx.LoadSolution(); !s) return s;
    if (auto s = Ctx.RealizeInstanceTypes(); !s) return s;
    if (Ctx.SolutionEntityInstance) {
      if (auto s = Ctx.LoadInstance(); !s) return s;
    }
    if (!Ctx.EntityInstance) {
      logging::Default().Warnf("Instance '{}' does not exist for solution {}", Ctx.InstanceName,
                               Ctx.SolutionIdentifier());
      return {};
    }
    if (auto s = Ctx.LoadSolutionsOrganization(); !s) return s;
    if (!Ctx.EncryptionKey.empty()) {
      if (auto s = solution::ValidateIntegrityAndSignature(); !s) return s;
      if (auto s = ValidateInstance(); !s) return s;
      return PublishInstance();
    }
    if (auto s = ValidateInstanceInvocation(); !s) return s;
    return InvokePublishInstance();
  });
}

errors::Status PublishContext::ValidateInstance() const {
  return ValidateSummaries(Ctx, Ctx.HasInstanceOwnership);
}

errors::Status PublishContext::ValidateInstanceInvocation() const {
  if (auto s = ValidateRemoteExecution(Ctx); !s) return s;
  return ValidateSummaries(Ctx, true);
}

errors::Status PublishContext::PublishInstance() {
  // Nothing is started yet: a failure here ends the run as it is.
  if (auto s = Ctx.LoadTransaction(); !s) return s;
  // A run killed inside a step left its log running; failed, it is resumed below.
  if (auto s = FailRunningHead(Ctx); !s) return s;
  const inst::Request* last = Ctx.Instance->Requests.Last();
  const bool resumes = last != nullptr && last->Operation == inst::kOperationPublish && last->HasFailed();
  if (!resumes) {
    if (auto s = RemoveLeftoverLogs(Ctx); !s) return s;
  }

  errors::Status ran = RunReported("", Ctx.Client, [&]() -> errors::Status {
    auto activities = BuildActivities();
    if (!activities) return std::unexpected(activities.error());
    const auto count = static_cast<int64_t>(activities->size());
    if (Ctx.Request == nullptr || !Ctx.Request->IsRunning()) {
      if (auto s = Ctx.CreateRequest("publish", count); !s) return s;
    } else if (auto s = Ctx.Request->UpdateTotalSteps(Ctx.Request->TotalSteps() + count); !s) {
      return s;
    }
    auto scope = inst::ParseScope(*Ctx.Client, Scope, ScopeAll);
    if (!scope) return std::unexpected(scope.error());
    Ctx.Instance->Scope = std::move(*scope);
    if (auto s = Ctx.StartInstanceOperationInProgress(inst::kOperationPublish); !s) return s;
    if (Ctx.HasRequestOwnership) Ctx.Request->StartWatchdogTimer();
    if (Ctx.HasInstanceOwnership) {
      if (auto s = inst::task::FailAllRunningInstantTasks(Ctx.Client, Ctx.Manifest->Vendor, Ctx.Manifest->Name,
                                                          Ctx.InstanceName, inst::request::ErrOperationTimedOut());
          !s)
        return s;
    }
    return activities->Execute(Ctx);
  });
  if (errors::Error err = CommitInstance(ErrorOf(ran))) return std::unexpected(err);
  return {};
}

errors::Result<ActivityList> PublishContext::BuildActivities() {
  ActivityList list;
  Add(list, BuildPreludeTriggersActivity(Ctx, Ctx.Manifest->Triggers, kEventPreScope, nullptr, kPrefix));
  for (const auto& element : Ctx.Manifest->Elements) {
    auto kind = elements::element::GetManifestType(element.Type);
    if (!kind) return std::unexpected(kind.error());
    // A kind without a scope takes no part, not even with its triggers.
    if (!(*kind)->HasScope()) continue;
    Add(list, BuildPreludeTriggersActivity(Ctx, element.Triggers, kEventPreScope, &element, kPrefix));
    list.push_back(std::make_shared<scopeElementActivity>(*this, element));
    Add(list, BuildPrologueTriggersActivity(Ctx, element.Triggers, kEventPostScope, &element, kPrefix));
  }
  Add(list, BuildPrologueTriggersActivity(Ctx, Ctx.Manifest->Triggers, kEventPostScope, nullptr, kPrefix));
  return list;
}

errors::Error PublishContext::CommitInstance(errors::Error err) {
  return CommitInstanceOperation(Ctx, std::move(err),
                                 {.ErrorPrefix = kPrefix, .SuccessText = "Successfully published instance"});
}

errors::Status PublishContext::InvokePublishInstance() {
  utils::JsonMap arguments = BehaviorArguments("publish instance", Ctx.InstanceName,
                                               {{"scope", Scope}, {"scope-all", ScopeAll}}, nlohmann::json::object());
  logging::Debug("Invoking publish operation");
  auto task = Ctx.EntityInstance->InvokeBehavior("invoke", arguments, std::nullopt);
  if (!task) return std::unexpected(task.error());
  if (!*task) return std::unexpected(errors::Newf("failed to publish instance '{}'", Ctx.InstanceName));
  return inst::TrackBehaviorInvocation(Ctx.Client, Ctx.Manifest->Vendor, Ctx.Manifest->Name, Ctx.InstanceName,
                                       &*Ctx.EntityInstance, (*task)->Id, "invoke");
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
  auto done = analytics::Default().Report("element.publish", &target, ctx.Client);
  errors::Status result = RunReported("", ctx.Client, [&]() -> errors::Status {
    const inst::Element* record = ctx.Instance->Elements.Find(element_.Name);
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

errors::Result<CommandPtr> NewPublishCommand() {
  CommandPtr c = cmd::NewCommand("instance", "Publish instance");
  auto options = std::make_shared<Options>();
  options->BindFlags(*c->flags);
  c->pre_run = [options](Command& cmd, const std::vector<std::string>& args) -> errors::Status {
    if (auto s = RunParentPreRun(cmd, args); !s) return s;
    return options->Execution.BindExecutionContext();
  };
  c->run = [options](Command&, const std::vector<std::string>&) -> errors::Status { return options->Run(); };
  return c;
}

}  // namespace yub::addon::cmd::instance::publish
