#include "addon-tool/cmd/create/create.h"

#include "addon-tool/cmd/solution/solution.h"

namespace yub::addon::cmd::create {

errors::Result<CommandPtr> NewCommand() {
  CommandPtr group = cmd::NewCommand("create", "Create resources.");
  auto solution = solution::NewCreateCommand();
  if (!solution) return std::unexpected(solution.error());
  group->Add(std::move(*solution));
  return group;
}

}  // namespace yub::addon::cmd::create
