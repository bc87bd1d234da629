// What the endpoint commands share with other command groups.
#pragma once

#include <string>

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/model/endpoint.h"

namespace yub::admin::cmd {

// Writes the prompt, reads one line and trims line feeds and blanks at both ends; what was
// read before an error or the end of input, possibly empty.
std::string GetStringFromStdin(const std::string& prompt);

// Shows the endpoint's certificate when the keeper does not hold it as accepted and asks
// whether to trust it; a refusal ends with status 2, a keeper that cannot confirm the
// certificate with status 4. Returns when the command may store the endpoint.
void AskAcceptCert(const Background& bg, model::Endpoint& endpoint);

}  // namespace yub::admin::cmd
