#include "addon-tool/cmd/get/get.h"

#include "addon-tool/cmd/certificate/certificate.h"

namespace yub::addon::cmd::get {

errors::Result<CommandPtr> NewCommand() {
  CommandPtr group = cmd::NewCommand("get", "Display one or many resources.");
  auto certificates = certificate::NewGetCommand();
  if (!certificates) return std::unexpected(certificates.error());
  group->Add(std::move(*certificates));
  return group;
}

}  // namespace yub::addon::cmd::get
