#include "addon-tool/cmd/publish/publish.h"

namespace yub::addon::cmd::publish {

errors::Result<CommandPtr> NewCommand() { return cmd::NewCommand("publish", "Publish operation."); }

}  // namespace yub::addon::cmd::publish
