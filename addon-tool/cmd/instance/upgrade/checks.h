// The checks an upgrade and its rollback share before they change anything; verb is the
// operation's word in the messages ("upgrade", "rollback").
#pragma once

#include <string>
#include <string_view>

#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/errors/errors.h"

namespace yub::addon::cmd::instance::upgrade {

// Without the Solutions Organization no element may need the solutions landing zone:
// "solutions landing zone is required for solution %s" with the add-on record's id.
errors::Status ValidateLandingZone(const instance::Context& ctx, const std::string& addon_id);

// An instance record that holds a key must open with this run's: "invalid encryption key for
// instance '%s'".
errors::Status ValidateInstanceKey(const instance::Context& ctx);

// The summaries of an instance the owner works on: some, none running, no "DELETE", the newest
// "CREATE" (if any) "READY".
errors::Status ValidateUpgradeRequests(const instance::Context& ctx, std::string_view verb);

}  // namespace yub::addon::cmd::instance::upgrade
