// `retry instance` (and its `upgrade` and `rollback` sub-commands): runs again the last failed
// operation of an instance of the local add-on with the inputs recorded in its request record.
// With the instance key the recorded inputs are deciphered and the operation's own realization
// runs on the same operation context (create, delete, upgrade or rollback), so that a create, an
// upgrade or a rollback resumes where it failed and a delete runs every step again; it makes its
// own request record. Without a key Pellory is asked to run the retry (behaviour "invoke").
#pragma once

#include <string>

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/instance/request/request.h"

namespace yub::addon::cmd::instance::retry {

// The flags and checks are the shared ones.
struct Options : InstanceOptions {
  // The request operation retried: empty for any, "upgrade" or "rollback".
  std::string Operation;

  errors::Status Run(Factory& f);
};

struct RealizeContext {
  Context& Ctx;
  std::string Operation;

  errors::Status Realize();
  errors::Status ValidateInstance();
  errors::Status ValidateInstanceInvocation();
  errors::Status RetryInstance();
  errors::Status InvokeRetryInstance();
  // The newest failed request record (of Operation when set) with no successful one after it;
  // running records are passed over. None: nothing to retry.
  yub::addon::instance::request::Request* findRetryRequest();
};

// The leaf `instance` of the `retry` group, with its sub-commands `upgrade` and `rollback`.
errors::Result<CommandPtr> NewRetryCommand(Factory& f);
errors::Result<CommandPtr> NewRetryUpgradeCommand(Factory& f);
errors::Result<CommandPtr> NewRetryRollbackCommand(Factory& f);

}  // namespace yub::addon::cmd::instance::retry
