/*
 * Builds the "cancel" command group around the instance cancel command; if that command can't be
 * built, its error is returned and no group.
 */
#include "addon-tool/cmd/cancel/cancel.h"

#include "addon-tool/cmd/instance/cancel/cancel.h"

namespace yub::addon::cmd::cancel {

errors::Result<CommandPtr> NewCommand(Factory& f) {
  CommandPtr group = cmd::NewCommand("cancel", "Cancel resources.");
  auto instance = instance::cancel::NewCancelCommand(f);
  if (!instance) return std::unexpected(instance.error());
  group->Add(std::move(*instance));
  return group;
}

}  // namespace yub::addon::cmd::cancel
