#include "addon-tool/cmd/create/create.h"

namespace yub::addon::cmd::create {

errors::Result<CommandPtr> NewCommand() { return cmd::NewCommand("create", "Create resources."); }

}  // namespace yub::addon::cmd::create
