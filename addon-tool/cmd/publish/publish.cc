/*
 * Builds the instance leaf and moves it into the publish group, checking it first because a failed
 * result holds no command.
 */
#include "addon-tool/cmd/publish/publish.h"

#include "addon-tool/cmd/instance/publish/publish.h"

namespace yub::addon::cmd::publish {

errors::Result<CommandPtr> NewCommand(Factory& f) {
  CommandPtr group = cmd::NewCommand("publish", "Publish operation.");
  auto leaf = instance::publish::NewPublishCommand(f);
  if (!leaf) return std::unexpected(leaf.error());
  group->Add(std::move(*leaf));
  return group;
}

}  // namespace yub::addon::cmd::publish
