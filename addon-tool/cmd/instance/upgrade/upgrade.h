// `upgrade instance`: moves an instance of an older version of the local add-on to the local
// version when the local manifest's `upgradesFrom` allows its version. With the instance key the
// tool runs the upgrade itself (the activities of activities.h under the instance's transaction
// log, every property staged until the commit, a failed run resumed by running it again);
// without it Pellory is asked to run it (behaviour "invoke" on the instance record).
#pragma once

#include <string>

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/cmd/instance/activity.h"
#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/instance/inputs.h"
#include "addon-tool/cmd/instance/upgrade/context.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/errors/errors.h"

namespace yub::addon::cmd::instance::upgrade {

struct RealizeOptions : InstanceInputOptions {
  std::string IsoPath;

  errors::Status BindFlags(CLI::App& flags, Factory& f);
  errors::Status Validate(Factory& f);
  errors::Status Run(Factory& f);
};

struct RealizeContext {
  Context& Up;
  std::string IsoPath;

  errors::Status Realize();
  errors::Status LoadSourceSolution();
  errors::Status ValidateInputs();
  errors::Status ValidateInstance();
  errors::Status ValidateInstanceUpgradePath() const;
  errors::Status ValidateInstanceFromCli() const;
  errors::Status ValidateInstanceFromAgent() const;
  errors::Status ValidateInstanceInvocation() const;
  errors::Status InvokeUpgradeInstance();
  errors::Status UpgradeInstance(const InstanceLoaded& loaded);
  // The inputs into the operation context's bag (staged before the commit); "input %s does not
  // exist" for a name the target manifest does not declare.
  errors::Status LoadUpgradeInputs();
  // err is the operation's outcome; the final one is returned.
  errors::Error CommitInstance(errors::Error err);
  errors::Result<ActivityList> BuildActivities();
};

// The upgrade of the operation context's instance to the local add-on, as the command runs it
// after making the context (its Inputs are the inputs of the run); an empty path: no ISO. The
// create command's "or-upgrade" and the retry of a failed upgrade enter here.
errors::Status RealizeUpgrade(instance::Context& ctx, const std::string& iso_path);

// The leaf `instance` of the `upgrade` group.
errors::Result<CommandPtr> NewUpgradeCommand(Factory& f);

}  // namespace yub::addon::cmd::instance::upgrade
