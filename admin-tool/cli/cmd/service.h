// The start sequence of the service commands, also run by the migration command.
#pragma once

#include "admin-tool/cli/cmd/background.h"

namespace yub::admin::cmd {

// Sends the start with the flags' parameters, then shows the progress until the middleware is
// ready. A refused start ends with status 4; so does a middleware not ready in time, after the
// time-out text.
Step<> StartService(const Background& bg, bool debug, bool nossl);

}  // namespace yub::admin::cmd
