// The five steps of an agent run, in list order: deploy the agent add-on's elements (the agent
// machine), mount the target add-on's ISO in it, write the operation's arguments into its extra
// configuration, wait for the operation in the machine to end while replaying its log (no task
// record, not counted), and remove the elements again.
#pragma once

#include "addon-tool/cmd/instance/activity.h"

namespace yub::addon::cmd::instance::agent {

struct RealizeContext;

ActivityPtr NewCreateAgentActivity(RealizeContext& rc);
ActivityPtr NewInsertMediaToAgentActivity(RealizeContext& rc);
ActivityPtr NewUpdateAgentVmExtraConfigActivity(RealizeContext& rc);
ActivityPtr NewWaitOperationToCompleteActivity(RealizeContext& rc);
ActivityPtr NewCleanAgentActivity(RealizeContext& rc);

}  // namespace yub::addon::cmd::instance::agent
