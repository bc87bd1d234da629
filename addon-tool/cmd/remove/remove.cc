/*
 * Builds the delete group from its solution and instance leaves in that order; if either cannot be
 * built, the partly filled group is dropped and that leaf's error returned.
 */
#include "addon-tool/cmd/remove/remove.h"

#include "addon-tool/cmd/instance/delete/delete.h"
#include "addon-tool/cmd/solution/solution.h"

namespace yub::addon::cmd::remove {

errors::Result<CommandPtr> NewCommand(Factory& f) {
  CommandPtr group = cmd::NewCommand("delete", "Delete resources.");
  auto solution = solution::NewDeleteCommand(f);
  if (!solution) return std::unexpected(solution.error());
  group->Add(std::move(*solution));
  auto instance = instance::remove::NewDeleteCommand(f);
  if (!instance) return std::unexpected(instance.error());
  group->Add(std::move(*instance));
  return group;
}

}  // namespace yub::addon::cmd::remove
