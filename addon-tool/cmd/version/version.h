// The `version` command: the tool's version, the tool chain that built it, the schema versions
// and the build environment; with --verbose also the release notes.
#pragma once

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"

namespace yub::addon::cmd::version {

struct Options {
  bool Verbose = false;
};

errors::Result<CommandPtr> NewCommand(Factory& f);

// The lines the command prints.
std::string Text(const Options& options);

}  // namespace yub::addon::cmd::version
