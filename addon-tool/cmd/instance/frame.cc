/*
 * Carries the instance commands from their flags to the operation itself. BindFlags ties the flags
 * to the option record, Validate reads the local manifest and gathers the messages about the
 * flags, and RunInstanceCommand builds the client and the context on which a command's own steps
 * work. RunLocalOrRemote then chooses by the instance key which side carries the operation out,
 * and RealizeExistingInstance gives it the loading step for an instance that must exist already.
 * For commands with inputs, Validate has to come before the run, as it is what fills Parsed.
 */
#include "addon-tool/cmd/instance/frame.h"

#include <CLI/CLI.hpp>

#include "addon-tool/action/program.h"
#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/elements/elements.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::cmd::instance {
namespace {

constexpr char kInstanceNameHelp[] = "Name of the instance to be created";
constexpr char kEncryptionKeyHelp[] =
    "User defined key protecting sensitive data, the same key is also required by second day operations";

}  // namespace

Errors CheckInstanceFlags(const PlrClientOptions& plr, const std::string& name) {
  Errors errs = plr.ValidatePlrFlags();
  if (name.empty()) errs.Add("Flag name is required.");
  return errs;
}

// Two kinds of failure leave here. A folder that cannot be used comes back as the error and ends
// the checks, while messages about flags come back inside the value, so a caller has to look into
// the Errors even when the result holds one.
errors::Result<Errors> CheckInstanceCommand(Factory& f, const PlrClientOptions& plr, const std::string& name) {
  auto manifest = f.Folder.GetLocalManifest();
  if (!manifest) return std::unexpected(manifest.error());
  auto artifact_dir = [&f](const std::string& action) {
    return elements::element::GetElementArtifactDir(&f.Folder, action);
  };
  if (auto s = action::ValidateTriggers(**manifest, artifact_dir, f.Env); !s) return std::unexpected(s.error());
  if (auto s = elements::element::ValidateElementArtifactDirs(f.Folder, **manifest); !s)
    return std::unexpected(s.error());
  return CheckInstanceFlags(plr, name);
}

errors::Status InstanceOptions::BindFlags(CLI::App& flags, Factory& f, const FlagSlots& slots) {
  const ConfigStore& store = f.Config;
  Plr.BindPlrFlags(flags, store);
  if (slots.BeforeName) {
    // A failure here ends the binding before --name and --encryption-key are declared.
    if (auto s = slots.BeforeName(); !s) return s;
  }
  Flag(flags, store, "--name", Name, kInstanceNameHelp);
  if (slots.BeforeKey) slots.BeforeKey();
  Flag(flags, store, "--encryption-key", EncryptionKey, kEncryptionKeyHelp);
  return {};
}

errors::Status InstanceOptions::Validate(Factory& f, const std::function<errors::Status(Errors&)>& own) const {
  auto errs = CheckInstanceCommand(f, Plr, Name);
  if (!errs) return std::unexpected(errs.error());
  if (own) {
    if (auto s = own(*errs); !s) return s;
  }
  // The command's own messages are in errs by now, so the user sees them in one error with those
  // of the shared flags.
  if (auto err = errs->ToError()) return std::unexpected(err);
  return {};
}

errors::Status InstanceInputOptions::BindFlags(CLI::App& flags, Factory& f, bool deleted) {
  return InstanceOptions::BindFlags(
      flags, f, {.BeforeName = [&] { return Inputs.BindInputFlags(flags, deleted, f.Folder, f.Config); }});
}

errors::Status InstanceInputOptions::Validate(Factory& f, bool deleted) {
  return InstanceOptions::Validate(f, [&](Errors& errs) -> errors::Status {
    auto manifest = f.Folder.GetLocalManifest();
    if (!manifest) return std::unexpected(manifest.error());
    const solution::InputList& all = (*manifest)->Inputs;
    // The filter has to take the same deleted as BindFlags did, or the list would name inputs for
    // which no flag was bound.
    Parsed = ParseInputFlags(Inputs.Inputs, deleted ? all.FilterForDeleted() : all.FilterForNotDeleted(), errs);
    return {};
  });
}

nlohmann::json ParseInputFlags(InputCollection& inputs, const solution::InputList& list, Errors& errs) {
  auto [values, parse_errors] = inputs.Parse(list);
  // The checks are skipped after a parse failure, because a value that did not parse is left out
  // and would be reported as missing as well. A required Integer given as "x" thus gets the
  // message about a valid integer and not also "is required".
  if (!parse_errors.IsEmpty()) {
    errs.AddErrors(&parse_errors);
    return nlohmann::json::object();
  }
  inputs.Values = values;
  Errors checks = inputs.Validate(list);
  errs.AddErrors(&checks);
  return values;
}

errors::Status RunInstanceCommand(Factory& f, const PlrClientOptions& plr, std::string_view word, const std::string& name,
                                  const std::string& encryption_key, std::optional<nlohmann::json> inputs,
                                  const ExecutionContext& execution,
                                  const std::function<errors::Status(Context&)>& realize) {
  // "delete" and the name "a1" give "delete-instance-a1".
  const std::string operation = std::string(word) + "-instance-" + utils::ReplaceAllNonAlphanumericCharacters(name);
  return RunWithClient(f, plr, operation, "", [&](const plr::ClientPtr& client) -> errors::Status {
    auto in = ReadRunInputs(f.Folder, f.Usage, client);
    if (!in) return std::unexpected(in.error());
    // The run inputs and the flag inputs are moved out here, so the callback is good for one call.
    return realize(*NewContext(std::move(*in), name, encryption_key, std::move(inputs), execution));
  });
}

errors::Status RunLocalOrRemote(Context& ctx, std::string_view report, const LocalOrRemoteSteps& steps) {
  return RunReported(*ctx.In().Usage, report, ctx.In().Client, [&]() -> errors::Status {
    if (auto s = ctx.In().Folder->ValidateIntegrityAndSignatureManifestOnlyOperation(); !s) return s;
    auto loaded = steps.Load();
    if (!loaded) return std::unexpected(loaded.error());
    // An empty result is a success: neither side runs, and the folder's files are not checked.
    if (!*loaded) return {};
    // Without the key the dead-run takeover, Prepare and the full folder check are passed over.
    if (ctx.EncryptionKey().empty()) return steps.Remote(**loaded);
    if (steps.TakeOverDeadRun) {
      if (auto s = ctx.TakeOverDeadRun(); !s) return s;
    }
    if (steps.Prepare) {
      if (auto s = steps.Prepare(**loaded); !s) return s;
    }
    if (steps.CheckFolder) {
      if (auto s = ctx.In().Folder->ValidateIntegrityAndSignature(); !s) return s;
    }
    return steps.Local(**loaded);
  });
}

bool WarnIfNoInstance(const Context& ctx) {
  if (ctx.Instance() != nullptr) return false;
  logging::Default().Warnf("Instance '{}' does not exist for solution {}", ctx.InstanceName(), ctx.SolutionIdentifier());
  return true;
}

errors::Status ValidateCreatedWithVersion(const Context& ctx, const std::string& current, bool quoted) {
  // With no instance, or no prototype to compare with, there is no version to object to.
  if (ctx.Instance() == nullptr || ctx.InstancePrototype() == nullptr) return {};
  const std::string& made_with = ctx.InstancePrototype()->Manifest.Version;
  // Versions are compared as plain text, so "1.0" and "1.0.0" count as different.
  if (made_with == current) return {};
  if (quoted) {
    return std::unexpected(errors::Newf("solution instance '{}' was created with version '{}' while current version is '{}'",
                                        ctx.Instance()->Name, made_with, current));
  }
  return std::unexpected(errors::Newf("solution instance {} was created with version {} while current version is {}",
                                      ctx.InstanceName(), made_with, current));
}

errors::Status ValidateLandingZone(const Context& ctx) {
  // A bound organization settles the question before the elements are looked through, which can
  // itself fail.
  if (ctx.Organization()) return {};
  auto needs = elements::HasAnyElementRequiresSLZ(*ctx.Manifest());
  if (!needs) return std::unexpected(needs.error());
  if (!*needs) return {};
  return std::unexpected(errors::Newf("solutions landing zone is required for solution {}",
                                      ctx.SolutionEntityInstance() ? ctx.SolutionEntityInstance()->Identifier()
                                                                 : ctx.SolutionIdentifier()));
}

errors::Status RealizeExistingInstance(Context& ctx, std::string_view report, const ExistingInstanceSteps& steps) {
  auto load = [&]() -> errors::Result<std::optional<InstanceLoaded>> {
    auto loaded = ctx.LoadInstanceAfter(ctx.LoadSolution(), /*only_of_solution=*/!steps.WithoutSolution);
    if (!loaded) return std::unexpected(loaded.error());
    if (WarnIfNoInstance(ctx)) {
      if (steps.WithoutInstance) {
        if (auto s = steps.WithoutInstance(); !s) return std::unexpected(s.error());
      }
      // Tells RunLocalOrRemote to stop with success, so a missing instance is no failure of the
      // command unless WithoutInstance made it one.
      return std::nullopt;
    }
    if (auto s = ctx.LoadSolutionsOrganization(); !s) return std::unexpected(s.error());
    return *loaded;
  };
  return RunLocalOrRemote(ctx, report,
                          {.Load = load,
                           .Local = [&](const InstanceLoaded& loaded) -> errors::Status {
                             // By this point the takeover and the check of the whole folder have
                             // passed, as RunLocalOrRemote calls Local last; the remote checks
                             // below follow directly on the load.
                             if (auto s = steps.ValidateLocal(); !s) return s;
                             return steps.RunLocal(loaded);
                           },
                           .Remote = [&](const InstanceLoaded&) -> errors::Status {
                             if (auto s = steps.ValidateRemote(); !s) return s;
                             return steps.RunRemote();
                           }});
}

}  // namespace yub::addon::cmd::instance
