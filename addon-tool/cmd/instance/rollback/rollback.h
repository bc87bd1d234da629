// `rollback instance`: undoes an upgrade of an instance that failed before its commit, run from
// the folder of the version the upgrade was heading for (the walk itself is RollbackContext in
// cmd/instance/upgrade). With the instance key the tool runs it; without it Pellory is asked to.
#pragma once

#include <string>

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/errors/errors.h"

namespace yub::addon::cmd::instance::rollback {

// The flags and checks are the shared ones.
struct Options : InstanceOptions {
  errors::Status Run(Factory& f);
};

// The rollback of the operation context's instance; the retry of a failed rollback enters here.
struct RealizeContext {
  Context& Ctx;

  errors::Status Realize();
};

// The leaf `instance` of the `rollback` group.
errors::Result<CommandPtr> NewRealizeCommand(Factory& f);

}  // namespace yub::addon::cmd::instance::rollback
