// The verb group `create`: Create resources. Its leaves `solution` and `instance` come with their commands.
#pragma once

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/errors/errors.h"

namespace yub::addon::cmd::create {

// The group with its leaves, or the first error of a leaf's constructor.
errors::Result<CommandPtr> NewCommand(Factory& f);

}  // namespace yub::addon::cmd::create
