/*
 * Runs the rollback of an instance inside the shared instance command frame: the options are
 * validated first, then the frame hands its operation context to the upgrade package's rollback
 * walk.
 */
#include "addon-tool/cmd/instance/rollback/rollback.h"

#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/instance/upgrade/rollback.h"
#include "addon-tool/solution/folder.h"

namespace yub::addon::cmd::instance::rollback {

errors::Status Options::Run(Factory& f) {
  if (auto s = Validate(f); !s) return s;
  return RunInstanceCommand(f, Plr, "rollback", Name, EncryptionKey, std::nullopt, Execution,
                            [](Context& ctx) { return RealizeContext{.Ctx = ctx}.Realize(); });
}

errors::Status RealizeContext::Realize() {
  // The folder is checked before the upgrade context is built, so a failed check returns with no
  // rollback step begun.
  if (auto s = Ctx.In().Folder->ValidateIntegrityAndSignature(); !s) return s;
  upgrade::Context up(Ctx);
  return upgrade::RollbackContext{.Up = up}.Realize();
}

errors::Result<CommandPtr> NewRealizeCommand(Factory& f) {
  auto options = std::make_shared<Options>();
  CommandPtr c = NewInstanceLeaf(f, "instance", "Rollback existing solution instance operation", options);
  if (auto s = options->BindFlags(*c->flags, f); !s) return std::unexpected(s.error());
  return c;
}

}  // namespace yub::addon::cmd::instance::rollback
