#include "addon-tool/cmd/trust/trust.h"

#include <CLI/CLI.hpp>

#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/solution/folder.h"

namespace yub::addon::cmd::trust {
namespace {

errors::Status RealizeSteps(plr::Client& client) {
  auto chain = solution::GetVendorCertificate();
  if (!chain) return std::unexpected(chain.error());
  if (auto s = solution::ValidateIntegrityAndSignatureManifestOnlyOperation(); !s) return s;
  auto manifest = solution::GetLocalManifest();
  if (!manifest) return std::unexpected(manifest.error());
  auto trusted = (*chain)->IsTrusted(client, **manifest);
  if (!trusted) return std::unexpected(trusted.error());
  if (*trusted) {
    logging::Info("Solution add-on certificate is already trusted");
    return {};
  }
  logging::Info("Adding solution add-on certificate to Pellory certificate library");
  return (*chain)->Trust(client, **manifest);
}

}  // namespace

errors::Status Options::Validate() const {
  if (auto err = Plr.ValidatePlrFlags().ToError()) return std::unexpected(err);
  return {};
}

errors::Status Context::Realize() {
  try {
    return RealizeSteps(*Client);
  } catch (...) {
    return std::unexpected(errors::Wrap(std::current_exception()));
  }
}

errors::Status Options::Run() const {
  if (auto s = Validate(); !s) return s;
  return RunWithClient(Plr, "trust", "trust", [](const plr::ClientPtr& client) {
    Context ctx{.Client = client};
    return ctx.Realize();
  });
}

errors::Result<CommandPtr> NewCommand() {
  CommandPtr c = cmd::NewCommand("trust", "Trust Solution Add-On certificate with Pellory");
  auto options = std::make_shared<Options>();
  options->Plr.BindPlrFlags(*c->flags);
  c->run = [options](Command&, const std::vector<std::string>&) { return options->Run(); };
  return c;
}

}  // namespace yub::addon::cmd::trust
