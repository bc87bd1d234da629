/*
 * Adds the vendor certificate of the local add-on to Pellory's certificate library. The command
 * validates its flags and runs RealizeSteps within one client session; a certificate that is
 * already trusted ends the run successfully without a change.
 */
#include "addon-tool/cmd/trust/trust.h"

#include <CLI/CLI.hpp>

#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/logging/logging.h"

namespace yub::addon::cmd::trust {
namespace {

errors::Status RealizeSteps(solution::SolutionFolder& folder, plr::Client& client) {
  auto chain = folder.GetVendorCertificate();
  if (!chain) return std::unexpected(chain.error());
  // Comes before the trust steps, so a folder that fails this check does not get its certificate
  // added.
  if (auto s = folder.ValidateIntegrityAndSignatureManifestOnlyOperation(); !s) return s;
  auto manifest = folder.GetLocalManifest();
  if (!manifest) return std::unexpected(manifest.error());
  // Asks for a yes or no: a missing trust is the case to act on here, and only a failed query is
  // an error.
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
  // Gives direct callers of Realize a Status for thrown faults too, without relying on RunReported
  // around it.
  try {
    return RealizeSteps(Folder, *Client);
  } catch (...) {
    return std::unexpected(errors::Wrap(std::current_exception()));
  }
}

errors::Status Options::Run(Factory& f) const {
  if (auto s = Validate(); !s) return s;
  return RunWithClient(f, Plr, "trust", "trust", [&f](const plr::ClientPtr& client) {
    Context ctx{.Client = client, .Folder = f.Folder};
    return ctx.Realize();
  });
}

errors::Result<CommandPtr> NewCommand(Factory& f) {
  CommandPtr c = cmd::NewCommand("trust", "Trust Solution Add-On certificate with Pellory");
  auto options = std::make_shared<Options>();
  options->Plr.BindPlrFlags(*c->flags, f.Config);
  c->run = [options, &f](Command&, const std::vector<std::string>&) { return options->Run(f); };
  return c;
}

}  // namespace yub::addon::cmd::trust
