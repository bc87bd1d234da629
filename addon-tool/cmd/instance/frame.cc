#include "addon-tool/cmd/instance/frame.h"

#include <CLI/CLI.hpp>

#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/solution/folder.h"

namespace yub::addon::cmd::instance {

void BindInstanceFlags(CLI::App& flags, std::string& name, std::string& encryption_key, const ConfigStore& store) {
  name = store.GetString("name");
  encryption_key = store.GetString("encryption-key");
  flags.add_option("--name", name, "Name of the instance to be created");
  flags.add_option("--encryption-key", encryption_key,
                   "User defined key protecting sensitive data, the same key is also required by second day "
                   "operations");
}

errors::Status RealizeExistingInstance(Context& ctx, std::string_view report, const ExistingInstanceSteps& steps) {
  return RunReported(report, ctx.Client, [&]() -> errors::Status {
    if (auto s = solution::ValidateIntegrityAndSignatureManifestOnlyOperation(); !s) return s;
    if (auto s = ctx.LoadSolution(); !s) return s;
    if (auto s = ctx.RealizeInstanceTypes(); !s) return s;
    if (ctx.SolutionEntityInstance) {
      if (auto s = ctx.LoadInstance(); !s) return s;
    }
    if (ctx.Instance == nullptr) {
      logging::Default().Warnf("Instance '{}' does not exist for solution {}", ctx.InstanceName,
                               ctx.SolutionIdentifier());
      return {};
    }
    if (auto s = ctx.LoadSolutionsOrganization(); !s) return s;
    if (!ctx.EncryptionKey.empty()) {
      if (auto s = solution::ValidateIntegrityAndSignature(); !s) return s;
      if (auto s = steps.ValidateLocal(); !s) return s;
      return steps.RunLocal();
    }
    if (auto s = steps.ValidateRemote(); !s) return s;
    return steps.RunRemote();
  });
}

}  // namespace yub::addon::cmd::instance
