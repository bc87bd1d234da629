// `trust`: makes Pellory trust the vendor certificate of the local solution folder by adding it to
// Pellory's certificate library; the first step with a new add-on vendor, since the solution and
// instance commands refuse an add-on whose vendor certificate is not trusted.
#pragma once

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/solution/folder.h"

namespace yub::addon::cmd::trust {

struct Options {
  PlrClientOptions Plr;

  errors::Status Validate() const;
  // Validates, makes the client, realizes the trust and reports it as "trust"; the session the
  // client opened is closed on every way out.
  errors::Status Run(Factory& f) const;
};

struct Context {
  plr::ClientPtr Client;
  ::yub::addon::solution::SolutionFolder& Folder;
  // Checks "manifest.yaml" against the vendor's signature (once per run), then adds the chain's
  // anchor to the library unless a certificate of the chain is there already.
  errors::Status Realize();
};

errors::Result<CommandPtr> NewCommand(Factory& f);

}  // namespace yub::addon::cmd::trust
