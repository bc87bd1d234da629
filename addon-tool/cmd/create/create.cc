/*
 * Builds the verb group from its two leaves, solution first. A leaf that cannot be made ends the
 * construction with its error, and the group built so far is freed on return.
 */
#include "addon-tool/cmd/create/create.h"

#include "addon-tool/cmd/instance/create/create.h"
#include "addon-tool/cmd/solution/solution.h"

namespace yub::addon::cmd::create {

errors::Result<CommandPtr> NewCommand(Factory& f) {
  CommandPtr group = cmd::NewCommand("create", "Create resources.");
  auto solution = solution::NewCreateCommand(f);
  if (!solution) return std::unexpected(solution.error());
  group->Add(std::move(*solution));
  auto instance = instance::create::NewCreateCommand(f);
  if (!instance) return std::unexpected(instance.error());
  group->Add(std::move(*instance));
  return group;
}

}  // namespace yub::addon::cmd::create
