/*
 * Wraps the instance retry command in the retry group, which takes ownership of it once its
 * construction has succeeded.
 */
#include "addon-tool/cmd/retry/retry.h"

#include "addon-tool/cmd/instance/retry/retry.h"

namespace yub::addon::cmd::retry {

errors::Result<CommandPtr> NewCommand(Factory& f) {
  CommandPtr group = cmd::NewCommand("retry", "Retry operation.");
  auto instance = instance::retry::NewRetryCommand(f);
  if (!instance) return std::unexpected(instance.error());
  group->Add(std::move(*instance));
  return group;
}

}  // namespace yub::addon::cmd::retry
