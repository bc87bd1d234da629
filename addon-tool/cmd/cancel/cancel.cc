#include "addon-tool/cmd/cancel/cancel.h"

namespace yub::addon::cmd::cancel {

errors::Result<CommandPtr> NewCommand() { return cmd::NewCommand("cancel", "Cancel resources."); }

}  // namespace yub::addon::cmd::cancel
