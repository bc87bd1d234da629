#include "addon-tool/cmd/retry/retry.h"

namespace yub::addon::cmd::retry {

errors::Result<CommandPtr> NewCommand() { return cmd::NewCommand("retry", "Retry operation."); }

}  // namespace yub::addon::cmd::retry
