// `create instance`: makes a new instance of the local add-on in Pellory, or resumes a create
// that failed. With the instance key the tool realizes it itself: a request record, the
// instance record, one activity per element in manifest order under the instance's transaction
// log, then the commit. Without a key it asks Pellory to run the create (behaviour
// "createInstance" on the add-on record, or "invoke" on an existing instance) and follows that
// run. With "or-upgrade", an instance made from an older version is upgraded instead.
#pragma once

#include <string>

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/cmd/instance/activity.h"
#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/instance/inputs.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/errors/errors.h"

namespace yub::addon::cmd::instance::create {

struct Options : InstanceInputOptions {
  std::string IsoPath;
  std::string Scope;
  bool ScopeAll = false;
  bool UpgradeIfExist = false;

  errors::Status BindFlags(CLI::App& flags, Factory& f);
  errors::Status Validate(Factory& f);
  errors::Status Run(Factory& f);
};

struct RealizeContext {
  Context& Ctx;
  std::string IsoPath;
  std::string Scope;
  bool ScopeAll = false;
  bool UpgradeIfExist = false;

  errors::Status Realize();
  bool ValidateInstanceExists() const;
  errors::Status ValidateInstance();
  errors::Status ValidateInstanceFromCli() const;
  errors::Status ValidateInstanceFromAgent() const;
  errors::Status ValidateInstanceInvocation() const;
  errors::Status RealizeInstance(const InstanceLoaded& loaded);
  errors::Result<ActivityList> BuildActivities();
  // err is the operation's outcome; the final one is returned.
  errors::Error CommitInstance(errors::Error err);
  errors::Status InvokeCreateInstance();
  // "or-upgrade" given and the loaded instance made from an older version of the add-on.
  errors::Result<bool> isInstanceEligibleForUpgrade() const;
  // The upgrade of the instance to the local add-on in a fresh operation context.
  errors::Status upgradeExistingInstance();
};

// The leaf `instance` of the `create` group.
errors::Result<CommandPtr> NewCreateCommand(Factory& f);

}  // namespace yub::addon::cmd::instance::create
