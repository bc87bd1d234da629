#include "addon-tool/cmd/rollback/rollback.h"

namespace yub::addon::cmd::rollback {

errors::Result<CommandPtr> NewCommand() { return cmd::NewCommand("rollback", "Rollback last failed operation."); }

}  // namespace yub::addon::cmd::rollback
