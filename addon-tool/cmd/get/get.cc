/*
 * Builds the verb group by making each leaf and handing its ownership to the group, instances
 * before certificates. The first failure is returned in place of a group lacking that leaf.
 */
#include "addon-tool/cmd/get/get.h"

#include "addon-tool/cmd/certificate/certificate.h"
#include "addon-tool/cmd/instance/get/get.h"

namespace yub::addon::cmd::get {

errors::Result<CommandPtr> NewCommand(Factory& f) {
  CommandPtr group = cmd::NewCommand("get", "Display one or many resources.");
  auto instances = instance::get::NewGetCommand(f);
  if (!instances) return std::unexpected(instances.error());
  group->Add(std::move(*instances));
  auto certificates = certificate::NewGetCommand(f);
  if (!certificates) return std::unexpected(certificates.error());
  group->Add(std::move(*certificates));
  return group;
}

}  // namespace yub::addon::cmd::get
