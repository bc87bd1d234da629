#include "addon-tool/cmd/instance/rollback/rollback.h"

#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/instance/upgrade/rollback.h"
#include "addon-tool/solution/folder.h"

namespace yub::addon::cmd::instance::rollback {

void Options::BindFlags(CLI::App& flags, const ConfigStore& store) {
  Plr.BindPlrFlags(flags, store);
  BindInstanceFlags(flags, Name, EncryptionKey, store);
}

errors::Status Options::Validate() const {
  auto errs = CheckInstanceCommand(Plr, Name);
  if (!errs) return std::unexpected(errs.error());
  if (auto err = errs->ToError()) return std::unexpected(err);
  return {};
}

errors::Status Options::Run() {
  if (auto s = Validate(); !s) return s;
  return RunInstanceCommand(Plr, "rollback", Name, EncryptionKey, std::nullopt, Execution,
                            [](Context& ctx) { return RealizeContext{.Ctx = ctx}.Realize(); });
}

errors::Status RealizeContext::Realize() {
  if (auto s = solution::ValidateIntegrityAndSignature(); !s) return s;
  upgrade::Context up(Ctx);
  return upgrade::RollbackContext{.Up = up}.Realize();
}

errors::Result<CommandPtr> NewRealizeCommand() {
  auto options = std::make_shared<Options>();
  CommandPtr c = NewInstanceLeaf("instance", "Rollback existing solution instance operation", options);
  options->BindFlags(*c->flags);
  return c;
}

}  // namespace yub::addon::cmd::instance::rollback
