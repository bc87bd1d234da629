// `publish instance`: sets which tenants an existing instance is published to and hands every
// element whose kind has a scope to its kind's publication, between the add-on's and the
// elements' "PreScope" and "PostScope" triggers. With the instance key the tool runs it itself
// under the instance's transaction log, so a second run after a failure resumes at the failed
// step; without a key it asks Pellory to run it (behaviour "invoke" on the instance record).
#pragma once

#include <string>

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/cmd/instance/activity.h"
#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/solution/manifest.h"

namespace yub::addon::cmd::instance::publish {

struct Options : InstanceOptions {
  std::string Scope;  // comma-separated tenant names; empty when not given
  bool ScopeAll = false;

  errors::Status BindFlags(CLI::App& flags, Factory& f);
  errors::Status Validate(Factory& f) const;
  errors::Status Run(Factory& f);
};

struct PublishContext {
  Context& Ctx;
  std::string Scope;
  bool ScopeAll = false;

  errors::Status Realize();
  errors::Status ValidateInstance() const;
  errors::Status ValidateInstanceInvocation() const;
  errors::Status PublishInstance(const InstanceLoaded& loaded);
  errors::Result<ActivityList> BuildActivities();
  // err is the operation's outcome; the final one is returned.
  errors::Error CommitInstance(errors::Error err);
  errors::Status InvokePublishInstance();
};

// The publication of one element: its kind's PublishToTenants over the element's record.
class scopeElementActivity : public Activity {
 public:
  scopeElementActivity(PublishContext& pc, solution::Element element);
  std::string GetIdentifier() const override { return id_; }
  std::string GetOperation() const override;
  errors::Status Run() override;

 private:
  std::string id_;
  PublishContext& context_;
  solution::Element element_;
};

// The leaf `instance` of the `publish` group.
errors::Result<CommandPtr> NewPublishCommand(Factory& f);

}  // namespace yub::addon::cmd::instance::publish
