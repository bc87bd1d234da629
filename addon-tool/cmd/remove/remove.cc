#include "addon-tool/cmd/remove/remove.h"

#include "addon-tool/cmd/solution/solution.h"

namespace yub::addon::cmd::remove {

errors::Result<CommandPtr> NewCommand() {
  CommandPtr group = cmd::NewCommand("delete", "Delete resources.");
  auto solution = solution::NewDeleteCommand();
  if (!solution) return std::unexpected(solution.error());
  group->Add(std::move(*solution));
  return group;
}

}  // namespace yub::addon::cmd::remove
