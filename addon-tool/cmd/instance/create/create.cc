/*
 * Turns the flags of a create run into a local realization of the instance or a call that has
 * Pellory carry it out. Options::Run wraps the operation context in a RealizeContext, whose
 * Realize hands the load, check, local and remote steps to RunLocalOrRemote. The local path puts a
 * request and an instance record in place, has BuildActivities lay out the steps, executes them
 * and passes the outcome to CommitInstance. The steps share one Context and save its instance
 * record as they go, so a resumed run can leave out those its transaction log holds as successful.
 */
#include "addon-tool/cmd/instance/create/create.h"

#include <chrono>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "addon-tool/action/program.h"
#include "addon-tool/analytics/analytics.h"
#include "addon-tool/cmd/instance/agent/agent.h"
#include "addon-tool/cmd/instance/behavior_arguments.h"
#include "addon-tool/cmd/instance/day_two.h"
#include "addon-tool/cmd/instance/delete/delete.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/instance/triggers.h"
#include "addon-tool/cmd/instance/upgrade/upgrade.h"
#include "addon-tool/cmd/instance/upgrade/version.h"
#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/instance/request/request.h"
#include "addon-tool/instance/task/task.h"
#include "addon-tool/instance/tracking.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/solution/folder.h"
#include "addon-tool/utils/text.h"
#include "addon-tool/utils/times.h"

namespace yub::addon::cmd::instance::create {
namespace {

namespace inst = ::yub::addon::instance;

// The prefix tells the two kinds of step apart: element "db" is created under
// "/create/element/db", while the cleaning before a new start is "/delete/clean".
constexpr char kCreatePrefix[] = "/create";
constexpr char kDeletePrefix[] = "/delete";
constexpr char kEventPreCreate[] = "PreCreate";
constexpr char kEventPostCreate[] = "PostCreate";
constexpr char kEventPreDelete[] = "PreDelete";
constexpr char kEventPostDelete[] = "PostDelete";

// A trigger step is only there when the event has triggers.
void Add(ActivityList& list, TriggersActivityPtr activity) {
  if (activity) list.push_back(std::move(activity));
}

// The parent reported is the add-on, not the instance that is being made.
analytics::TargetInfo ElementTarget(const Context& ctx, const solution::Element& element) {
  return analytics::TargetInfo{.Name = element.Name,
                               .Type = element.Type,
                               .ParentName = ctx.SolutionIdentifier(),
                               .ParentType = "add-on"};
}

// Creates one element and tracks it in the instance record: in progress before the work, ready
// after it succeeded. It keeps its own copy of the element but a reference to the RealizeContext,
// which must therefore outlive the activity list.
class createElementActivity : public Activity {
 public:
  createElementActivity(RealizeContext& rc, solution::Element element)
      : rc_(rc), element_(std::move(element)) {}
  std::string GetIdentifier() const override {
    return fmt::format("{}/element/{}", kCreatePrefix, element_.Name);
  }
  std::string GetOperation() const override {
    auto kind = elements::element::GetManifestType(element_.Type);
    // An unknown type falls back to its raw name here, since this is just a label; Steps is where
    // it becomes an error.
    return fmt::format("Realizing {} ({})", element_.Name, kind ? (*kind)->FriendlyName() : element_.Type);
  }
  errors::Status Run() override {
    Context& ctx = rc_.Ctx;
    auto target = ElementTarget(ctx, element_);
    auto done = ctx.In().Usage->Report("element.create", &target, ctx.In().Client);
    // The status is kept rather than returned at once, so that the report is closed with the
    // outcome on failure as well as on success.
    errors::Status result = Guard([&] { return Steps(ctx); });
    done(ErrorOf(result));
    return result;
  }

 private:
  errors::Status Steps(Context& ctx) {
    // On a resumed create the record may be there from the failed run. It is then reused with its
    // old timestamp, so the element does not get a second record.
    if (auto* record = ctx.Instance()->Elements.Find(element_.Name)) {
      record->Status = solution::kStatusInProgress;
    } else {
      ctx.Instance()->Elements.push_back(
          {.Name = element_.Name, .Status = solution::kStatusInProgress, .Timestamp = utils::NowRfc3339Nano()});
    }
    // Saved before the work starts, so the stored instance already names this element if the run
    // stops halfway.
    if (auto s = ctx.SaveInstance(); !s) return s;
    auto kind = elements::element::GetManifestType(element_.Type);
    if (!kind) return std::unexpected(kind.error());
    // Saves rebind the payload: the record is looked up again after each one.
    elements::element::Context ectx = ctx.BuildElementContext(*ctx.Instance()->Elements.Find(element_.Name));
    // A failure returns with the record still in progress; within this activity just a successful
    // Create moves it to ready.
    if (auto s = (*kind)->Create(ectx, element_); !s) return s;
    ctx.Instance()->Elements.Find(element_.Name)->Status = solution::kStatusReady;
    return ctx.SaveInstance();
  }

  RealizeContext& rc_;
  solution::Element element_;
};

// Stands between the removal and the new creation when the inputs changed. It empties the
// properties and the transaction log, then puts this run's inputs back, so the create steps start
// from the new values alone.
class cleanInstanceActivity : public Activity {
 public:
  explicit cleanInstanceActivity(RealizeContext& rc) : rc_(rc) {}
  std::string GetIdentifier() const override { return fmt::format("{}/clean", kDeletePrefix); }
  std::string GetOperation() const override { return "Cleaning up resources"; }
  errors::Status Run() override {
    return Guard([&]() -> errors::Status {
      Context& ctx = rc_.Ctx;
      ctx.Properties()->Clear();
      // BuildActivities dropped the transaction when it planned the removal, so it has to be
      // loaded before it can be purged.
      if (auto s = ctx.LoadTransaction(); !s) return s;
      if (auto s = ctx.Transaction()->Purge(); !s) return s;
      for (const auto& [name, value] : ctx.Inputs().items()) {
        // A null input leaves no property behind: the properties were cleared above and nothing is
        // set for it.
        if (value.is_null()) continue;
        const solution::Input* input = ctx.Manifest()->Inputs.Find(name);
        // Secure inputs must go through SetSecure. A name the manifest does not declare has no
        // Secure mark and is set as a plain property.
        if (input != nullptr && input->Secure) {
          ctx.Properties()->SetSecure(name, value);
        } else {
          ctx.Properties()->Set(name, value);
        }
      }
      return ctx.SaveInstance();
    });
  }

 private:
  RealizeContext& rc_;
};

// Running: "PENDING" or "IN_PROGRESS". The checks shared by the key path and the invocation.
errors::Status ValidateExistingRequests(const Context& ctx) {
  // Without an instance there is nothing to conflict with, so a first create passes.
  if (ctx.Instance() == nullptr) return {};
  const inst::RequestList& requests = ctx.Instance()->Requests;
  // Refusing an empty list here also guards the use of the last request below.
  if (requests.empty()) return std::unexpected(errors::Newf("instance '{}' is in unexpected state", ctx.InstanceName()));
  // Comes before the look at the last request, so a create still in progress is reported as
  // running and not as an existing instance.
  if (const inst::Request* running = requests.FindFirstRunning())
    return std::unexpected(errors::Newf("instance has a running operation '{}'", running->Operation));
  const inst::Request* last = requests.Last();
  // A failed create is the one state that may be resumed. A last create that is READY, or a last
  // upgrade that FAILED, ends in the "already exist" error.
  if (last->Operation == inst::kOperationCreate && last->Status == solution::kStatusFailed) return {};
  return std::unexpected(errors::Newf("instance '{}' already exist", ctx.InstanceName()));
}

}  // namespace

// Flags, checks and the run.

errors::Status Options::BindFlags(CLI::App& flags, Factory& f) {
  if (auto s = InstanceInputOptions::BindFlags(flags, f, /*deleted=*/false); !s) return s;
  const ConfigStore& store = f.Config;
  Flag(flags, store, "--iso", IsoPath, kIsoHelp);
  Flag(flags, store, "--scope", Scope, "Comma-separated list of tenants entitled to use the instance");
  Flag(flags, store, "--scope-all", ScopeAll, "A flag that signals if the instance should be published to all tenants");
  Flag(flags, store, "--or-upgrade", UpgradeIfExist, "Upgrade instance if it already exist");
  return {};
}

errors::Status Options::Validate(Factory& f) { return InstanceInputOptions::Validate(f, /*deleted=*/false); }

errors::Status Options::Run(Factory& f) {
  // The flags are checked before RunInstanceCommand is entered, so a wrong flag stops the run
  // before it has a context.
  if (auto s = Validate(f); !s) return s;
  return RunInstanceCommand(f, Plr, "create", Name, EncryptionKey, Parsed, Execution, [&](Context& ctx) {
    // Under the solutions service account the agent add-on carries out another add-on's operation.
    if (ctx.IsAgentAddon()) return agent::Realize(ctx, Scope, ScopeAll);
    // The activities keep references to rc, which works because Realize builds and executes them
    // before this lambda returns.
    RealizeContext rc{
        .Ctx = ctx, .IsoPath = IsoPath, .Scope = Scope, .ScopeAll = ScopeAll, .UpgradeIfExist = UpgradeIfExist};
    return rc.Realize();
  });
}

// The realization.

errors::Status RealizeContext::Realize() {
  // Has three outcomes: an error, an empty optional when there is nothing left to do (upgraded
  // just now, or made earlier), or the proof of the load that the later steps take.
  auto load = [&]() -> errors::Result<std::optional<InstanceLoaded>> {
    auto loaded = Ctx.LoadInstanceAfter(Ctx.RealizeSolution(IsoPath));
    if (!loaded) return std::unexpected(loaded.error());
    // Must come before the check for an existing instance, which would end the run without an
    // upgrade. With a READY instance of 1.0.0 and a local 1.1.0, the flag leads to the upgrade;
    // without it the run logs that the instance exists and stops. An instance that is not eligible
    // falls through to that check.
    if (Ctx.Instance() != nullptr && UpgradeIfExist) {
      auto eligible = isInstanceEligibleForUpgrade();
      if (!eligible) return std::unexpected(eligible.error());
      if (*eligible) {
        if (auto s = upgradeExistingInstance(); !s) return std::unexpected(s.error());
        return std::nullopt;
      }
    }
    if (ValidateInstanceExists()) {
      logging::WithFields({{"name", Ctx.InstanceName()}}).Info("Solution instance already exist");
      return std::nullopt;
    }
    return *loaded;
  };
  return RunLocalOrRemote(Ctx, "instance.create",
                          {.Load = load,
                           .Prepare = [&](const InstanceLoaded&) { return ValidateInstance(); },
                           // A new instance's leftovers are purged once this run holds the instance: a
                           // purge before would take the records of another run that is making it at the
                           // same time.
                           .Local = [&](const InstanceLoaded& loaded) { return RealizeInstance(loaded); },
                           .Remote = [&](const InstanceLoaded&) -> errors::Status {
                             if (auto s = ValidateInstanceInvocation(); !s) return s;
                             return InvokeCreateInstance();
                           }});
}

// True when the instance needs no create: its last request is another operation, whatever its
// status, or a create that is READY. A failed or running create gives false, as does an empty
// request list, and ValidateExistingRequests then tells these cases apart.
bool RealizeContext::ValidateInstanceExists() const {
  if (Ctx.Instance() == nullptr || Ctx.Instance()->Requests.empty()) return false;
  const inst::Request* last = Ctx.Instance()->Requests.Last();
  return last->Operation != inst::kOperationCreate || last->Status == solution::kStatusReady;
}

errors::Status RealizeContext::ValidateInstance() {
  if (auto s = ValidateLandingZone(Ctx); !s) return s;
  // The version rule applies to a resumed create; a new instance has no prototype to compare the
  // local manifest with.
  if (Ctx.Instance() != nullptr && Ctx.InstancePrototype()) {
    if (auto s = ValidateCreatedWithVersion(Ctx, Ctx.In().LocalManifest->Version); !s) return s;
  }
  return Ctx.HasInstanceOwnership() ? ValidateInstanceFromCli() : ValidateInstanceFromAgent();
}

errors::Status RealizeContext::ValidateInstanceFromCli() const { return ValidateExistingRequests(Ctx); }

errors::Status RealizeContext::ValidateInstanceFromAgent() const {
  // The qualifier reaches the function of the enclosing namespace; the bare name would find this
  // member instead.
  return instance::ValidateInstanceFromAgent(Ctx, inst::kOperationCreate);
}

errors::Status RealizeContext::ValidateInstanceInvocation() const {
  if (auto s = ValidateRemoteExecution(Ctx); !s) return s;
  return ValidateExistingRequests(Ctx);
}

// Resumes the instance that was loaded or makes a new one, then runs the activities. Everything up
// to their end sits in one guarded block, so a failure at any step still reaches the commit,
// except after a yield to another run.
errors::Status RealizeContext::RealizeInstance(const InstanceLoaded& loaded) {
  bool yielded = false;
  errors::Status ran = Guard([&]() -> errors::Status {
    if (Ctx.EntityInstance()) {
      if (auto s = Ctx.LoadTransaction(); !s) return s;
      if (auto s = FailRunningHead(Ctx); !s) return s;
      if (auto s = Ctx.FailAbandonedRequest(); !s) return s;
      // Looked at after the two calls above have dealt with stale requests: one that is still
      // running is carried on, otherwise this run opens its own.
      if (Ctx.Request() == nullptr || !Ctx.Request()->IsRunning()) {
        if (auto s = Ctx.CreateRequest("create", 0); !s) return s;
      }
      auto scope = inst::ParseScope(*Ctx.In().Client, Scope, ScopeAll);
      if (!scope) return std::unexpected(scope.error());
      // A resumed instance takes the scope and runtime of this run, not those of the failed one.
      Ctx.Instance()->Scope = std::move(*scope);
      Ctx.Instance()->Runtime = Ctx.In().Runtime;
      if (auto s = Ctx.StartInstanceOperationInProgress(loaded, inst::kOperationCreate); !s) return s;
    } else {
      if (auto s = Ctx.CreateRequest("create", 0); !s) return s;
      if (auto s = Ctx.CreateInstanceInProgress(loaded, inst::kOperationCreate, Scope, ScopeAll); !s) return s;
      // The order matters: this run's record is made first, then rivals are looked for, and the
      // purge and the transaction follow once the instance is known to stay with this run.
      auto rival = Ctx.YieldToRivalInstance();
      // Once it has yielded, nothing of this run is left to commit, and the instance's records
      // belong to the other run.
      yielded = !Ctx.EntityInstance();
      // Checked after the flag is set, so a yield that reports an error but has already let go of
      // the entity skips the commit too.
      if (!rival) return std::unexpected(rival.error());
      if (*rival) {
        return std::unexpected(errors::Newf("instance has a running operation '{}'", **rival));
      }
      if (auto s = Ctx.PurgeOthersLeftovers(); !s) return s;
      if (auto s = Ctx.LoadTransaction(); !s) return s;
    }
    auto activities = BuildActivities();
    if (!activities) return std::unexpected(activities.error());
    // Adds to the steps the request already counts: 5 activities on a request with 2 steps make 7.
    if (auto s = Ctx.Request()->UpdateTotalSteps(static_cast<int64_t>(activities->size()) + Ctx.Request()->TotalSteps());
        !s)
      return s;
    if (Ctx.HasRequestOwnership()) Ctx.Request()->StartWatchdogTimer();
    if (Ctx.HasInstanceOwnership()) {
      if (auto s = inst::task::FailAllRunningInstantTasks(Ctx.In().Client, Ctx.Key(), inst::request::ErrOperationCancelled());
          !s)
        return s;
    }
    return activities->Execute(Ctx);
  });
  if (yielded) return ran;
  // Runs after success and failure alike, and its answer is final: an error from the commit fails
  // a run whose activities all succeeded.
  errors::Error err = CommitInstance(ErrorOf(ran));
  if (err) return std::unexpected(err);
  return {};
}

// Plans the steps in order. If the inputs differ from those of the previous request, what was made
// with the old ones is removed first; then come the create steps, less those already logged as
// successful.
errors::Result<ActivityList> RealizeContext::BuildActivities() {
  ActivityList list;
  if (Ctx.Requests().size() >= 2 && Ctx.Request() != nullptr) {
    const inst::request::Request* previous = nullptr;
    for (std::size_t i = 0; i < Ctx.Requests().size(); ++i) {
      // Finds the request before the current one by address: with r0, r1, r2 and r2 current, it is
      // r1. If the current one is not in the list or is its first, the last but one is used.
      if (&Ctx.Requests()[i] == Ctx.Request() && i > 0) previous = &Ctx.Requests()[i - 1];
    }
    if (previous == nullptr) previous = &Ctx.Requests()[Ctx.Requests().size() - 2];
    auto current_inputs = Ctx.DecryptInputs(nlohmann::json(Ctx.Request()->Inputs()));
    if (!current_inputs) return std::unexpected(current_inputs.error());
    auto previous_inputs = Ctx.DecryptInputs(nlohmann::json(previous->Inputs()));
    if (!previous_inputs) return std::unexpected(previous_inputs.error());
    // Both sides were decrypted first, so values are compared and not their stored form. With
    // equal inputs nothing is removed and the elements already made are kept.
    if (*current_inputs != *previous_inputs) {
      Add(list, BuildPreludeTriggersActivity(Ctx, Ctx.Manifest()->Triggers, kEventPreDelete, nullptr, kDeletePrefix));
      // Walks the instance's own records backwards, so later elements go before the earlier ones
      // they may build on. If a create of a, b, c failed at b, then b and a are removed and c,
      // never recorded, is not touched.
      for (auto it = Ctx.Instance()->Elements.rbegin(); it != Ctx.Instance()->Elements.rend(); ++it) {
        auto element = Ctx.Manifest()->Elements.Get(it->Name);
        // A recorded element that the manifest no longer has cannot be planned for removal, so the
        // whole plan fails before any step runs.
        if (!element) return std::unexpected(element.error());
        const solution::Element& e = **element;
        Add(list, BuildPreludeTriggersActivity(Ctx, e.Triggers, kEventPreDelete, &e, kDeletePrefix));
        list.push_back(std::make_shared<remove::deleteElementActivity>(Ctx, e));
        Add(list, BuildPrologueTriggersActivity(Ctx, e.Triggers, kEventPostDelete, &e, kDeletePrefix));
      }
      Add(list, BuildPrologueTriggersActivity(Ctx, Ctx.Manifest()->Triggers, kEventPostDelete, nullptr, kDeletePrefix));
      list.push_back(std::make_shared<cleanInstanceActivity>(*this));
      // The removal is not logged; the clean step loads the chain again for the create steps.
      Ctx.ForgetTransaction();
    }
  }
  Add(list, BuildPreludeTriggersActivity(Ctx, Ctx.Manifest()->Triggers, kEventPreCreate, nullptr, kCreatePrefix));
  for (const auto& element : Ctx.Manifest()->Elements) {
    Add(list, BuildPreludeTriggersActivity(Ctx, element.Triggers, kEventPreCreate, &element, kCreatePrefix));
    list.push_back(std::make_shared<createElementActivity>(*this, element));
    Add(list, BuildPrologueTriggersActivity(Ctx, element.Triggers, kEventPostCreate, &element, kCreatePrefix));
  }
  Add(list, BuildPrologueTriggersActivity(Ctx, Ctx.Manifest()->Triggers, kEventPostCreate, nullptr, kCreatePrefix));
  // With a transaction loaded, a resumed create of a and b that failed at b starts again at b.
  // After a planned removal the transaction was dropped, so the create steps all stay in the list.
  if (Ctx.Transaction()) list = list.FilterOutSuccessfulActivities(*Ctx.Transaction());
  return list;
}

errors::Error RealizeContext::CommitInstance(errors::Error err) {
  return CommitInstanceOperation(Ctx, std::move(err),
                                 {.ErrorPrefix = kCreatePrefix, .SuccessText = "Successfully created instance"});
}

errors::Result<bool> RealizeContext::isInstanceEligibleForUpgrade() const {
  if (!UpgradeIfExist || Ctx.Instance() == nullptr || Ctx.Instance()->Requests.empty()) return false;
  const inst::Request* last = Ctx.Instance()->Requests.Last();
  // An unfinished create has to be completed as a create first. A failed upgrade does not rule out
  // another try.
  if (last->Operation == inst::kOperationCreate && last->Status != solution::kStatusReady) return false;
  if (!Ctx.InstancePrototype()) return false;
  auto made_with = upgrade::ParseVersion(Ctx.InstancePrototype()->Manifest.Version);
  if (!made_with) return std::unexpected(made_with.error());
  auto version = upgrade::ParseVersion(Ctx.In().LocalManifest->Version);
  if (!version) return std::unexpected(version.error());
  // Strictly older: 1.0.0 against a local 1.1.0 is eligible, equal versions are not.
  return *made_with < *version;
}

errors::Status RealizeContext::upgradeExistingInstance() {
  // The same run: its inputs are not read again.
  auto fresh = NewContext(Ctx.In(), Ctx.InstanceName(), Ctx.EncryptionKey(), Ctx.Inputs(), Ctx.Execution());
  // The upgrade gets its own context because Ctx already holds what this create has loaded; fresh
  // keeps it alive until the call returns.
  return upgrade::RealizeUpgrade(*fresh, IsoPath);
}

errors::Status RealizeContext::InvokeCreateInstance() {
  utils::JsonMap arguments = BehaviorArguments("create instance", Ctx.InstanceName(),
                                               {{"scope", Scope}, {"scope-all", ScopeAll}}, Ctx.Inputs());
  logging::Debug("Invoking create operation");
  // Generic because the instance and the add-on entities differ in type, while the call and the
  // tracking are the same for both.
  auto track = [&](auto& entity, const std::string& behavior) -> errors::Status {
    auto task = entity.InvokeBehavior(behavior, arguments, std::nullopt);
    if (!task) return std::unexpected(task.error());
    // A call that succeeds without giving a task counts as a failure, as there is no id to follow.
    if (!*task) return std::unexpected(errors::Newf("failed to create instance '{}'", Ctx.InstanceName()));
    return inst::TrackBehaviorInvocation(Ctx.In().Client, Ctx.Key(), &entity, (*task)->Id, behavior);
  };
  if (Ctx.EntityInstance()) return track(*Ctx.EntityInstance(), "invoke");
  // The add-on record matters just for a first create; an existing instance was handled above
  // without it.
  if (!Ctx.SolutionEntityInstance())
    return std::unexpected(errors::Newf("solution {} does not exist", Ctx.SolutionIdentifier()));
  return track(*Ctx.SolutionEntityInstance(), "createInstance");
}

errors::Result<CommandPtr> NewCreateCommand(Factory& f) {
  auto options = std::make_shared<Options>();
  CommandPtr c = NewInstanceLeaf(f, "instance", "Create solution instance in Pellory", options);
  // Binding needs the flags of the finished leaf, so it comes second. The command and the flags
  // work on the same options object, hence the shared pointer.
  if (auto s = options->BindFlags(*c->flags, f); !s) return std::unexpected(s.error());
  return c;
}

}  // namespace yub::addon::cmd::instance::create
