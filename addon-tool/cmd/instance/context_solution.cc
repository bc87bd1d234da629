// The add-on realization of the operation context, apart: the create-solution command's
// namespace would hide the add-on model's inside the rest of the context.
#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/cmd/solution/solution.h"

namespace yub::addon::cmd::instance {

errors::Status Context::RealizeSolution(const std::string& iso_path) {
  cmd::solution::CreateContext realization;
  realization.Client = Client;
  realization.Folder = Folder;
  realization.Usage = Usage;
  realization.Options.IsoPath = iso_path;
  if (auto s = realization.Realize(); !s) return s;
  SolutionEntityTypes = std::move(realization.Types);
  SolutionEntityInstance = std::move(realization.Entity);
  Solution.reset();
  if (SolutionEntityInstance) Solution = SolutionEntityInstance->Object();
  if (realization.Manifest) Manifest = std::move(realization.Manifest);
  Organization = std::move(realization.Organization);
  OrganizationEntityInstance = std::move(realization.OrganizationEntity);
  return {};
}

}  // namespace yub::addon::cmd::instance
