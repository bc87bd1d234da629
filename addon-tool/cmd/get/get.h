// The verb group `get`: "Display one or many resources.", with the leaves `instances` (with its
// command) and `certificates`.
#pragma once

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/errors/errors.h"

namespace yub::addon::cmd::get {

// The group with its leaves, or the first error of a leaf's constructor.
errors::Result<CommandPtr> NewCommand(Factory& f);

}  // namespace yub::addon::cmd::get
