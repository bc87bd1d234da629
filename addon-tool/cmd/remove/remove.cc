#include "addon-tool/cmd/remove/remove.h"

namespace yub::addon::cmd::remove {

errors::Result<CommandPtr> NewCommand() { return cmd::NewCommand("delete", "Delete resources."); }

}  // namespace yub::addon::cmd::remove
