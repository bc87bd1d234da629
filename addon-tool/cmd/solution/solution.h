// `create solution` and `delete solution`: register, repair or remove the add-on record of the
// local solution folder's add-on version, with its ISO image in the Solutions Organization's
// catalog. The registration itself (cmd/registration) is shared with the instance operations.
#pragma once

#include <string>
#include <vector>

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/cmd/registration/registration.h"
#include "addon-tool/entity/entity.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/instance/instance.h"

namespace yub::addon::cmd::solution {

namespace sol = ::yub::addon::solution;

struct CreateOptions {
  PlrClientOptions Plr;
  ExecutionContext Execution;
  std::string IsoPath;

  errors::Status Validate() const;
  // Validates, makes the client, reports "solution.create" and runs RealizeSolution.
  errors::Status Run(Factory& f) const;
};

struct DeleteOptions {
  PlrClientOptions Plr;

  errors::Status Validate() const;
  errors::Status Run(Factory& f) const;
};

struct DeleteContext : registration::Context {
  DeleteOptions Options;
  entity::TypeList<::yub::addon::instance::Instance> InstanceTypes;
  std::vector<::yub::addon::instance::Instance> Instances;

  // Refuses while an instance of this add-on record exists; else removes the ISO image and the
  // Quelm templates of this version from the organization's catalogs, then the record. Creates
  // no record type.
  errors::Status Delete();
  // Every item of the organization's catalogs named like this version's ISO image or one of its
  // Quelm templates; the first failure stops it, leaving the rest.
  errors::Status deleteSolutionArtifactsFromCatalog();
};

errors::Result<CommandPtr> NewCreateCommand(Factory& f);
errors::Result<CommandPtr> NewDeleteCommand(Factory& f);

}  // namespace yub::addon::cmd::solution
