// The verb group `rollback`: Rollback last failed operation. Its leaf `instance` comes with its
// command (cmd/instance/rollback).
#pragma once

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/errors/errors.h"

namespace yub::addon::cmd::rollback {

// The group with its leaves, or the first error of a leaf's constructor.
errors::Result<CommandPtr> NewCommand(Factory& f);

}  // namespace yub::addon::cmd::rollback
