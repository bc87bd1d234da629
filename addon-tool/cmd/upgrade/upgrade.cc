/*
 * Builds the `upgrade` group and hangs the instance leaf under it; an error from the leaf's
 * constructor is passed on unchanged.
 */
#include "addon-tool/cmd/upgrade/upgrade.h"

#include "addon-tool/cmd/instance/upgrade/upgrade.h"

namespace yub::addon::cmd::upgrade {

errors::Result<CommandPtr> NewCommand(Factory& f) {
  CommandPtr group = cmd::NewCommand("upgrade", "Upgrade resources.");
  auto instance = instance::upgrade::NewUpgradeCommand(f);
  if (!instance) return std::unexpected(instance.error());
  group->Add(std::move(*instance));
  return group;
}

}  // namespace yub::addon::cmd::upgrade
