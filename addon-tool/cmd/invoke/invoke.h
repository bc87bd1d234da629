// `invoke <operation> instance`: runs one custom operation of the add-on on an existing instance.
// The verb "invoke" (cmd/cli) holds one sub-command per operation of the local manifest, each with
// its leaf "instance" and the operation's input flags. With the instance key the tool runs the
// operation's action program itself, as a trigger of the event "OnOperation" under a request of
// the operation's name and one transaction-log step named after the operation (a failed step is
// resumed by the operation's next run, never by another operation's);
// without a key it asks Pellory to run it (behaviour "invoke" on the instance record). The
// instance's status and request summaries are never changed.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/cmd/instance/activity.h"
#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/instance/inputs.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/solution/manifest.h"

namespace yub::addon::cmd::invoke {

struct Options : instance::InstanceInputOptions {
  solution::Operation Operation;
  std::string IsoPath;

  void BindFlags(CLI::App& flags, Factory& f);
  errors::Status Validate(Factory& f);
  errors::Status Run(Factory& f);
};

struct RealizeContext {
  instance::Context& Ctx;
  solution::Operation Operation;
  std::string IsoPath;
  // The id of the operation's step in the transaction: "/invoke/operation/<name>", or the unnamed
  // "/invoke/operation" of an earlier run of this operation that is resumed.
  std::string Step;

  errors::Status Realize();
  errors::Status ValidateInstance() const;
  errors::Status ValidateInstanceFromCli() const;
  errors::Status ValidateInstanceFromAgent() const;
  errors::Status ValidateInstanceInvocation() const;
  errors::Status InvokeLocallyInstanceOperation();
  // Chooses Step on the loaded chain: logs of other kinds of operation are removed; the
  // operation's own failed step at the head is kept for resumption, its own finished one removed;
  // its step under another operation's fails with "instance '%s' has a failed operation '%s'".
  errors::Status PrepareStep();
  instance::ActivityList BuildActivities();
  // err is the operation's outcome; the final one is returned.
  errors::Error CommitOperation(errors::Error err);
  errors::Status InvokeRemotelyInstanceOperation();
};

// The operation's command with its leaf "instance": a noun of the verb `invoke` (cmd/cli), one per
// operation of the local manifest.
CommandPtr NewOperationInstance(Factory& f, const solution::Operation& operation);

}  // namespace yub::addon::cmd::invoke
