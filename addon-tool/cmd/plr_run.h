// The frame of a command that runs against Pellory with one session: the client made under the
// command's operation name, a usage report around the work, the session closed afterwards.
#pragma once

#include <functional>
#include <string_view>

#include "addon-tool/analytics/analytics.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"

namespace yub::addon::cmd {

// Runs work under the usage report of that name (none when empty): a fault inside becomes the
// error, and the report is completed with the outcome.
errors::Status RunReported(analytics::Collector& usage, std::string_view report, const plr::ClientPtr& client,
                           const std::function<errors::Status()>& work);
// The same with the report's target (none: no target).
errors::Status RunReported(analytics::Collector& usage, std::string_view report, const analytics::TargetInfo* target,
                           const plr::ClientPtr& client, const std::function<errors::Status()>& work);

// Makes the client (a failure is returned as is), runs work under the usage report, then closes
// the session when the client opened it itself; a failed logout does not change the outcome.
// The caller has validated its flags.
errors::Status RunWithClient(Factory& f, const PlrClientOptions& plr, std::string_view operation,
                             std::string_view report,
                             const std::function<errors::Status(const plr::ClientPtr&)>& work);

}  // namespace yub::addon::cmd
