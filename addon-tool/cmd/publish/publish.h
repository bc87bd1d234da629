// The verb group `publish` with its leaf `instance` (publish instance).
#pragma once

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/errors/errors.h"

namespace yub::addon::cmd::publish {

// The group with its leaves, or the first error of a leaf's constructor.
errors::Result<CommandPtr> NewCommand(Factory& f);

}  // namespace yub::addon::cmd::publish
