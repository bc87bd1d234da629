// `delete instance`: removes an instance of the local add-on from Pellory. With the instance key
// the tool runs the add-on's and the elements' delete triggers around the removal of every
// element in reverse manifest order, then deletes the instance record and every request, task
// and transaction-log record of the instance. The deletion inputs given on the command line are
// written into the instance's properties first (secure ones enciphered), so that the triggers and
// element kinds read them. A deletion keeps no transaction log: every run does every step again.
// Without a key Pellory is asked to run the deletion (behaviour "invoke" on the instance record).
//
// The folder is named after the verb; `delete` is a keyword, so the namespace is `remove`, as the
// verb group's.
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
#include "addon-tool/solution/manifest.h"

namespace yub::addon::cmd::instance::remove {

// Parsed: the typed deletion inputs once Validate passed.
struct Options : InstanceInputOptions {
  errors::Status BindFlags(CLI::App& flags, Factory& f);
  errors::Status Validate(Factory& f);
  errors::Status Run(Factory& f);
};

struct RealizeContext {
  Context& Ctx;

  errors::Status Realize();
  errors::Status ValidateInstance() const;
  errors::Status ValidateInstanceFromCli() const;
  errors::Status ValidateInstanceFromAgent() const;
  errors::Status ValidateInstanceInvocation() const;
  errors::Status DeleteInstance(const InstanceLoaded& loaded);
  errors::Result<ActivityList> BuildActivities();
  // The deletion inputs into the instance's properties, secure ones enciphered.
  errors::Status LoadDeleteInputs();
  // err is the operation's outcome; the final one is returned.
  errors::Error CommitInstance(errors::Error err);
  errors::Status InvokeDeleteInstance();
};

// The removal step of one element ("/delete/element/<name>"); create's delete phase runs the same
// step, and an upgrade and its rollback run it under their own identifiers and texts (the text's
// two fields: the element's name and its kind's friendly name) with the manifest that has the
// element. An element without a record in the instance is left alone.
class deleteElementActivity final : public Activity {
 public:
  deleteElementActivity(Context& ctx, solution::Element element);
  // manifest: the element context's in place of the operation context's; none: that one.
  deleteElementActivity(Context& ctx, solution::Element element, std::string id, std::string text,
                        std::shared_ptr<const solution::Manifest> manifest);
  std::string GetIdentifier() const override;
  std::string GetOperation() const override;
  errors::Status Run() override;

 private:
  errors::Status remove();

  std::string id_;
  std::string text_ = "Deleting {} ({})";
  Context& context_;
  solution::Element element_;
  std::shared_ptr<const solution::Manifest> manifest_;
};

// The leaf `instance` of the `delete` group.
errors::Result<CommandPtr> NewDeleteCommand(Factory& f);

}  // namespace yub::addon::cmd::instance::remove
