#include "addon-tool/cmd/instance/frame.h"

#include <CLI/CLI.hpp>

#include "addon-tool/action/program.h"
#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::cmd::instance {

void BindInstanceFlags(CLI::App& flags, std::string& name, std::string& encryption_key, const ConfigStore& store) {
  Flag(flags, store, "--name", name, kInstanceNameHelp);
  Flag(flags, store, "--encryption-key", encryption_key, kEncryptionKeyHelp);
}

errors::Result<Errors> CheckInstanceCommand(Factory& f, const PlrClientOptions& plr, const std::string& name) {
  auto manifest = f.Folder.GetLocalManifest();
  if (!manifest) return std::unexpected(manifest.error());
  auto artifact_dir = [&f](const std::string& action) {
    return elements::element::GetElementArtifactDir(&f.Folder, action);
  };
  if (auto s = action::ValidateTriggers(**manifest, artifact_dir, f.Env); !s) return std::unexpected(s.error());
  if (auto s = elements::element::ValidateElementArtifactDirs(f.Folder, **manifest); !s)
    return std::unexpected(s.error());
  Errors errs = plr.ValidatePlrFlags();
  if (name.empty()) errs.Add("Flag name is required.");
  return errs;
}

nlohmann::json ParseInputFlags(InputCollection& inputs, const solution::InputList& list, Errors& errs) {
  auto [values, parse_errors] = inputs.Parse(list);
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
  const std::string operation = std::string(word) + "-instance-" + utils::ReplaceAllNonAlphanumericCharacters(name);
  return RunWithClient(f, plr, operation, "", [&](const plr::ClientPtr& client) -> errors::Status {
    auto ctx = NewContext(f.Folder, f.Usage, client, name, encryption_key, std::move(inputs), execution);
    if (!ctx) return std::unexpected(ctx.error());
    return realize(**ctx);
  });
}

errors::Status RunLocalOrRemote(Context& ctx, std::string_view report, const LocalOrRemoteSteps& steps) {
  return RunReported(*ctx.Usage, report, ctx.Client, [&]() -> errors::Status {
    if (auto s = ctx.Folder->ValidateIntegrityAndSignatureManifestOnlyOperation(); !s) return s;
    auto go_on = steps.Load();
    if (!go_on) return std::unexpected(go_on.error());
    if (!*go_on) return {};
    if (ctx.EncryptionKey.empty()) return steps.Remote();
    if (steps.Prepare) {
      if (auto s = steps.Prepare(); !s) return s;
    }
    if (steps.CheckFolder) {
      if (auto s = ctx.Folder->ValidateIntegrityAndSignature(); !s) return s;
    }
    return steps.Local();
  });
}

bool WarnIfNoInstance(const Context& ctx) {
  if (ctx.Instance != nullptr) return false;
  logging::Default().Warnf("Instance '{}' does not exist for solution {}", ctx.InstanceName, ctx.SolutionIdentifier());
  return true;
}

errors::Status ValidateCreatedWithVersion(const Context& ctx, const std::string& current, bool quoted) {
  if (ctx.Instance == nullptr || ctx.InstancePrototype == nullptr) return {};
  const std::string& made_with = ctx.InstancePrototype->Manifest.Version;
  if (made_with == current) return {};
  if (quoted) {
    return std::unexpected(errors::Newf("solution instance '{}' was created with version '{}' while current version is '{}'",
                                        ctx.Instance->Name, made_with, current));
  }
  return std::unexpected(errors::Newf("solution instance {} was created with version {} while current version is {}",
                                      ctx.InstanceName, made_with, current));
}

errors::Status RealizeExistingInstance(Context& ctx, std::string_view report, const ExistingInstanceSteps& steps) {
  auto load = [&]() -> errors::Result<bool> {
    if (auto s = ctx.LoadSolution(); !s) return std::unexpected(s.error());
    if (auto s = ctx.RealizeInstanceTypes(); !s) return std::unexpected(s.error());
    if (ctx.SolutionEntityInstance) {
      if (auto s = ctx.LoadInstance(); !s) return std::unexpected(s.error());
    }
    if (WarnIfNoInstance(ctx)) return false;
    if (auto s = ctx.LoadSolutionsOrganization(); !s) return std::unexpected(s.error());
    return true;
  };
  return RunLocalOrRemote(ctx, report,
                          {.Load = load,
                           .Local = [&]() -> errors::Status {
                             if (auto s = steps.ValidateLocal(); !s) return s;
                             return steps.RunLocal();
                           },
                           .Remote = [&]() -> errors::Status {
                             if (auto s = steps.ValidateRemote(); !s) return s;
                             return steps.RunRemote();
                           }});
}

}  // namespace yub::addon::cmd::instance
