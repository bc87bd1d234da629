// `get certificates`: fetches the TLS certificate chain that a server (normally Pellory)
// presents and prints it as PEM blocks, optionally also into a file of the kind that the flag
// certificate-file of the other commands takes. No Pellory session, no usage report.
#pragma once

#include <string>

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/cmd/config_store.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"

namespace CLI {
class App;
}

namespace yub::addon::cmd::certificate {

struct GetOptions {
  std::string Host;
  int Port = 443;
  std::string Output;  // a file that receives the chain; empty for none

  void BindFlags(CLI::App& flags, Factory& f);
  errors::Status Validate() const;
  // Any chain is accepted: fetching it is the point. The file is created 0644, or emptied.
  errors::Status Run(platform::Env& env) const;
};

// The leaf `certificates` (alias `certificate`) of `get`.
errors::Result<CommandPtr> NewGetCommand(Factory& f);

}  // namespace yub::addon::cmd::certificate
