// The verb group `upgrade`: Upgrade resources. Its leaf `instance` comes with its command
// (cmd/instance/upgrade).
#pragma once

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/errors/errors.h"

namespace yub::addon::cmd::upgrade {

// The group with its leaves, or the first error of a leaf's constructor.
errors::Result<CommandPtr> NewCommand(Factory& f);

}  // namespace yub::addon::cmd::upgrade
