/*
 * Moves an instance to the local add-on's version, either by running the steps in this process or
 * by invoking a behaviour on the instance record. The options are validated and parsed first, then
 * RunInstanceCommand supplies an operation context, and RealizeUpgrade wraps it in the upgrade
 * Context that the later methods share by reference. Realize passes its load, prepare, local and
 * remote callbacks to RunLocalOrRemote. The prepare callback loads the source manifest, which the
 * local checks and the upgrade itself dereference. A local run validates, executes its activities
 * under the transaction and hands any outcome to CommitInstance.
 */
#include "addon-tool/cmd/instance/upgrade/upgrade.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "addon-tool/cmd/instance/behavior_arguments.h"
#include "addon-tool/cmd/instance/day_two.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/instance/upgrade/activities.h"
#include "addon-tool/cmd/instance/upgrade/checks.h"
#include "addon-tool/cmd/instance/upgrade/version.h"
#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/elements/elements.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/solution/folder.h"

namespace yub::addon::cmd::instance::upgrade {
namespace inst = ::yub::addon::instance;

// Flags, checks and the run.

errors::Status RealizeOptions::BindFlags(CLI::App& flags, Factory& f) {
  if (auto s = InstanceInputOptions::BindFlags(flags, f, /*deleted=*/false); !s) return s;
  Flag(flags, f.Config, "--iso", IsoPath, kIsoHelp);
  return {};
}

// No key is asked for: without one the upgrade runs remotely.
errors::Status RealizeOptions::Validate(Factory& f) {
  // Errors in input values are collected in errs, while a manifest that cannot be read ends the
  // validation at once. Parsed is set only when parsing gave no errors.
  return InstanceOptions::Validate(f, [&](Errors& errs) -> errors::Status {
    auto manifest = f.Folder.GetLocalManifest();
    if (!manifest) return std::unexpected(manifest.error());
    // Only parsed here: the inputs the source add-on lacks are checked once it is known.
    auto [values, parse_errors] = Inputs.Inputs.Parse((*manifest)->Inputs.FilterForNotDeleted());
    if (!parse_errors.IsEmpty()) {
      errs.AddErrors(&parse_errors);
    } else {
      // This copy has to come before the move into Parsed on the next line, or
      // Inputs.Inputs.Values would receive a moved-from value.
      Inputs.Inputs.Values = values;
      Parsed = std::move(values);
    }
    return {};
  });
}

errors::Status RealizeOptions::Run(Factory& f) {
  // Validate fills Parsed, which is passed on below, so it must run first.
  if (auto s = Validate(f); !s) return s;
  return RunInstanceCommand(f, Plr, "upgrade", Name, EncryptionKey, Parsed, Execution,
                            [&](instance::Context& ctx) { return RealizeUpgrade(ctx, IsoPath); });
}

errors::Status RealizeUpgrade(instance::Context& ctx, const std::string& iso_path) {
  // Both contexts live on this stack frame and rc refers to up, so nothing may keep rc or its
  // callbacks after Realize returns.
  Context up(ctx);
  RealizeContext rc{.Up = up, .IsoPath = iso_path};
  return rc.Realize();
}

// The realization.

errors::Status RealizeContext::Realize() {
  instance::Context& ctx = Up.Ctx;
  // RealizeSolution runs first and its status goes into LoadInstance. If WarnIfNoInstance returns
  // true, the result is an empty optional rather than an error.
  auto load = [&]() -> errors::Result<std::optional<InstanceLoaded>> {
    auto loaded = Up.LoadInstance(ctx.RealizeSolution(IsoPath));
    if (!loaded) return std::unexpected(loaded.error());
    if (WarnIfNoInstance(ctx)) return std::nullopt;
    return *loaded;
  };
  return RunLocalOrRemote(ctx, "instance.upgrade",
                          {.Load = load,
                           .Prepare = [&](const InstanceLoaded&) { return LoadSourceSolution(); },
                           .Local = [&](const InstanceLoaded& loaded) -> errors::Status {
                             // Order matters: ValidateInputs also drops inputs from the context,
                             // and UpgradeInstance later writes the ones that are left to the
                             // properties.
                             if (auto s = ValidateInputs(); !s) return s;
                             if (auto s = ValidateInstance(); !s) return s;
                             return UpgradeInstance(loaded);
                           },
                           .Remote = [&](const InstanceLoaded&) -> errors::Status {
                             if (auto s = ValidateInstanceInvocation(); !s) return s;
                             return InvokeUpgradeInstance();
                           }});
}

errors::Status RealizeContext::LoadSourceSolution() { return Up.LoadSourceSolution(); }

// Checks values only for inputs that are new in the target manifest. If the source declares Mode
// and the target declares Mode and Size, a given Mode is dropped and only Size is validated.
errors::Status RealizeContext::ValidateInputs() {
  instance::Context& ctx = Up.Ctx;
  InputCollection given;
  // The values are copied before the loop, so DropInput on the context does not change what is
  // being validated.
  given.Values = ctx.Inputs();
  Errors errs;
  for (const auto& input : ctx.Manifest()->Inputs) {
    if (input.Delete) continue;
    if (Up.SourceManifest->Inputs.Find(input.Name) != nullptr) {
      // The instance keeps the value it has.
      ctx.DropInput(input.Name);
      continue;
    }
    given.ValidateInput(input, errs);
  }
  // The loop goes through all inputs before this point, so one run reports every invalid new input
  // together.
  if (auto err = errs.ToError()) return std::unexpected(err);
  return {};
}

errors::Status RealizeContext::ValidateInstance() {
  instance::Context& ctx = Up.Ctx;
  const std::string target_id = ctx.SolutionEntityInstance() ? ctx.SolutionEntityInstance()->Identifier() : "";
  if (auto s = ValidateLandingZone(ctx, target_id); !s) return s;
  // A recorded target means an earlier upgrade has not completed. It can be resumed only towards
  // the same add-on record; a run for another target is refused before any version is compared.
  if (!Up.TargetPrototype.empty() && Up.TargetPrototype != target_id)
    return std::unexpected(errors::New("instance upgrade is still in progress with a different version"));
  auto source = ParseVersion(Up.SourceManifest->Version);
  if (!source) return std::unexpected(source.error());
  auto target = ParseVersion(ctx.Manifest()->Version);
  if (!target) return std::unexpected(target.error());
  // The source must be strictly older, so an equal version is refused as well. Build metadata is
  // ignored in the comparison: 1.0.0+a to 1.0.0+b counts as no upgrade.
  if (!(*source < *target)) {
    return std::unexpected(errors::Newf("instance {} cannot be upgrade to version {} since its already at version {}",
                                        ctx.Instance()->Name, target->String(), source->String()));
  }
  // Checked after the comparison above, so a downgrade is reported as already being at a newer
  // version and not as an ineligible path.
  if (auto s = ValidateInstanceUpgradePath(); !s) return s;
  return ctx.HasInstanceOwnership() ? ValidateInstanceFromCli() : ValidateInstanceFromAgent();
}

errors::Status RealizeContext::ValidateInstanceUpgradePath() const {
  const solution::Manifest& target = *Up.Ctx.Manifest();
  return ValidateUpgradePath(Up.SourceManifest->Version, target.Version, target.Policies.UpgradesFrom);
}

errors::Status RealizeContext::ValidateInstanceFromCli() const {
  if (auto s = ValidateInstanceKey(Up.Ctx); !s) return s;
  return ValidateUpgradeRequests(Up.Ctx, "upgrade");
}

errors::Status RealizeContext::ValidateInstanceFromAgent() const {
  return instance::ValidateInstanceFromAgent(Up.Ctx, inst::kOperationUpgrade);
}

errors::Status RealizeContext::ValidateInstanceInvocation() const {
  if (auto s = instance::ValidateRemoteExecution(Up.Ctx); !s) return s;
  return ValidateUpgradeRequests(Up.Ctx, "upgrade");
}

errors::Status RealizeContext::InvokeUpgradeInstance() {
  instance::Context& ctx = Up.Ctx;
  // The inputs go out as the context holds them, since the dropping done by ValidateInputs belongs
  // to the local path.
  utils::JsonMap arguments = BehaviorArguments("upgrade instance", ctx.InstanceName(),
                                               {{"upgrade-to-version", ctx.Manifest()->Version}}, ctx.Inputs());
  logging::Debug("Invoking upgrade operation");
  return Up.InvokeOnInstance(arguments, fmt::format("failed to upgrade instance '{}'", ctx.InstanceName()));
}

// Runs or resumes the upgrade in this process. Every early return inside the lambda lands in ran,
// so CommitInstance is reached after a failed step just as after a successful run.
errors::Status RealizeContext::UpgradeInstance(const InstanceLoaded& loaded) {
  instance::Context& ctx = Up.Ctx;
  errors::Status ran = Guard([&]() -> errors::Status {
    if (auto s = ctx.LoadTransaction(); !s) return s;
    // A step left running belongs to a run that is gone: failed, it is resumed below.
    if (auto s = FailRunningHead(ctx); !s) return s;
    // Every step ran but the completion was not recorded: only the operation is completed.
    const bool finished = !Up.TargetPrototype.empty() && ctx.Instance()->Prototype == Up.TargetPrototype &&
                          ctx.Transaction()->Logs().empty();
    // An empty SourcePrototype marks a new upgrade. When it is set, the run is a resumption and
    // the logs stay, so that steps already done can be skipped.
    if (Up.SourcePrototype.empty()) {
      // A new upgrade: a success log of an earlier run must not skip its step.
      if (auto s = RemoveLeftoverLogs(ctx); !s) return s;
      Up.SourcePrototype = ctx.Instance()->Prototype;
      Up.TargetPrototype = ctx.SolutionEntityInstance()->Identifier();
    }
    // For a finished upgrade this list stays empty: the request is opened with 0 steps, Execute
    // has no activity to run, and control goes on to the commit.
    ActivityList activities;
    if (!finished) {
      auto built = BuildActivities();
      if (!built) return std::unexpected(built.error());
      activities = std::move(*built);
    }
    const auto steps = static_cast<int64_t>(activities.size());
    if (auto s = Up.OpenRequest("upgrade", steps); !s) return s;
    // An input name unknown to the target manifest fails here, before the instance is marked as in
    // progress and before any activity runs.
    if (auto s = LoadUpgradeInputs(); !s) return s;
    // A record without a solution name gets all three fields from the source manifest, not the
    // target's, because the instance is still at the source version here.
    if (ctx.Instance()->SolutionName.empty()) {
      ctx.Instance()->SolutionName = Up.SourceManifest->Name;
      ctx.Instance()->SolutionVendor = Up.SourceManifest->Vendor;
      ctx.Instance()->SolutionVersion = Up.SourceManifest->Version;
    }
    if (auto s = ctx.StartInstanceOperationInProgress(loaded, inst::kOperationUpgrade); !s) return s;
    if (ctx.HasRequestOwnership()) ctx.Request()->StartWatchdogTimer();
    return activities.Execute(ctx);
  });
  // The commit can change the outcome, so its error is returned and not the one in ran.
  errors::Error err = CommitInstance(ErrorOf(ran));
  if (err) return std::unexpected(err);
  return {};
}

errors::Status RealizeContext::LoadUpgradeInputs() {
  instance::Context& ctx = Up.Ctx;
  for (const auto& [name, value] : ctx.Inputs().items()) {
    // A null value is skipped and leaves the property in the bag as it is.
    if (value.is_null()) continue;
    auto input = ctx.Manifest()->Inputs.Get(name);
    if (!input) return std::unexpected(input.error());
    if ((*input)->Secure) {
      ctx.Properties()->SetSecure(name, value);
    } else {
      ctx.Properties()->Set(name, value);
    }
  }
  return {};
}

errors::Error RealizeContext::CommitInstance(errors::Error err) {
  return Up.CommitOperation(std::move(err), "Successfully upgraded instance");
}

errors::Result<ActivityList> RealizeContext::BuildActivities() { return BuildUpgradeActivities(Up); }

errors::Result<CommandPtr> NewUpgradeCommand(Factory& f) {
  auto options = std::make_shared<RealizeOptions>();
  CommandPtr c = NewInstanceLeaf(f, "instance", "Upgrade existing solution instance", options);
  // Binding needs the leaf's flag set, so the leaf is made first. If binding fails, the leaf is
  // discarded and the error returned.
  if (auto s = options->BindFlags(*c->flags, f); !s) return std::unexpected(s.error());
  return c;
}

}  // namespace yub::addon::cmd::instance::upgrade
