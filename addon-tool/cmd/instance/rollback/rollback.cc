#include "addon-tool/cmd/instance/rollback/rollback.h"

#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/instance/upgrade/rollback.h"
#include "addon-tool/solution/folder.h"

namespace yub::addon::cmd::instance::rollback {

void Options::BindFlags(CLI::App& flags, Factory& f) {
  const ConfigStore& store = f.Config;
  Plr.BindPlrFlags(flags, store);
  BindInstanceFlags(flags, Name, EncryptionKey, store);
}

errors::Status Options::Validate(Factory& f) const {
  auto errs = CheckInstanceCommand(f, Plr, Name);
  if (!errs) return std::unexpected(errs.error());
  if (auto err = errs->ToError()) return std::unexpected(err);
  return {};
}

errors::Status Options::Run(Factory& f) {
  if (auto s = Validate(f); !s) return s;
  return RunInstanceCommand(f, Plr, "rollback", Name, EncryptionKey, std::nullopt, Execution,
                            [](Context& ctx) { return RealizeContext{.Ctx = ctx}.Realize(); });
}

errors::Status RealizeContext::Realize() {
  if (auto s = Ctx.In().Folder->ValidateIntegrityAndSignature(); !s) return s;
  upgrade::Context up(Ctx);
  return upgrade::RollbackContext{.Up = up}.Realize();
}

errors::Result<CommandPtr> NewRealizeCommand(Factory& f) {
  auto options = std::make_shared<Options>();
  CommandPtr c = NewInstanceLeaf(f, "instance", "Rollback existing solution instance operation", options);
  options->BindFlags(*c->flags, f);
  return c;
}

}  // namespace yub::addon::cmd::instance::rollback
