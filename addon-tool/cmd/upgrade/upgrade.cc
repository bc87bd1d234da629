#include "addon-tool/cmd/upgrade/upgrade.h"

namespace yub::addon::cmd::upgrade {

errors::Result<CommandPtr> NewCommand() { return cmd::NewCommand("upgrade", "Upgrade resources."); }

}  // namespace yub::addon::cmd::upgrade
