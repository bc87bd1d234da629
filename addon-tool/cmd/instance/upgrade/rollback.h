// The rollback of an upgrade that failed before its commit: run from the target version's
// folder, it undoes the steps the upgrade executed, newest first, each on its own transaction
// log (an upgraded element rolled back, an added one removed, trigger programs run once more),
// then drops the upgrade state with the staged values, and the instance is READY on the source
// add-on with its own properties. Without the instance key Pellory is asked to run it.
#pragma once

#include "addon-tool/cmd/instance/activity.h"
#include "addon-tool/cmd/instance/upgrade/context.h"
#include "addon-tool/errors/errors.h"

namespace yub::addon::cmd::instance::upgrade {

struct RollbackContext {
  Context& Up;

  errors::Status Realize();
  errors::Status LoadSourceSolution();
  errors::Status ValidateInstance() const;
  errors::Status ValidateInstanceFromCli() const;
  errors::Status ValidateInstanceFromAgent() const;
  errors::Status ValidateInstanceInvocation() const;
  // The upgrade state names the instance's add-on as its source and the local one as its target:
  // it was started with this package and its commit has not run.
  bool CanRollBack() const;
  errors::Status InvokeRollbackInstance();
  errors::Status RollbackInstance(const InstanceLoaded& loaded);
  // err is the operation's outcome; the final one is returned.
  errors::Error CommitInstance(errors::Error err);
  errors::Result<ActivityList> BuildActivities();
};

}  // namespace yub::addon::cmd::instance::upgrade
