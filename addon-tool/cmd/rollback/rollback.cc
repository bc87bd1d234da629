/*
 * Puts the instance rollback command under the rollback group; no group is returned when that
 * command could not be constructed.
 */
#include "addon-tool/cmd/rollback/rollback.h"

#include "addon-tool/cmd/instance/rollback/rollback.h"

namespace yub::addon::cmd::rollback {

errors::Result<CommandPtr> NewCommand(Factory& f) {
  CommandPtr group = cmd::NewCommand("rollback", "Rollback last failed operation.");
  auto instance = instance::rollback::NewRealizeCommand(f);
  if (!instance) return std::unexpected(instance.error());
  group->Add(std::move(*instance));
  return group;
}

}  // namespace yub::addon::cmd::rollback
