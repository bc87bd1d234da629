// The "service-account" element: an OAuth client of the provider's organization bound to a role,
// activated through the device authorization grant that the tool approves itself as the
// signed-in user. Its client id is the plain instance property "clientId"; the device code and
// the refresh token are the secure properties "deviceCode" and "refreshToken", which also mark
// the progress a repeated step goes on from. Neither is ever logged nor written to the
// transaction log. Every call goes without tenant context.
#pragma once

#include <string>

#include "addon-tool/elements/element/context.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/serviceaccount/serviceaccount.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::elements::serviceaccount {

// The running step's log keys: the registration about to be sent, and the account as an upgrade
// first read it.
inline constexpr char kClientLogKey[] = "oauthClient";
inline constexpr char kAccountLogKey[] = "serviceAccount";

struct SpecServiceAccount {
  std::string Name;  // looked up in lower case
  std::string URI;   // applied by Upgrade only
  std::string SoftwareId;       // a new random UUID when empty at creation
  std::string SoftwareVersion;  // accepted, not used: the add-on's version is sent
  std::string RoleName;

  static void Describe(utils::RecordBuilder<SpecServiceAccount>& r);

  errors::Status Create(element::Context& ctx);
  // Deletes every recorded account, newest first; the properties stay.
  errors::Status Remove(element::Context& ctx);
  errors::Status Clean(element::Context& ctx) { return Remove(ctx); }
  errors::Status Upgrade(element::Context& ctx);
  errors::Status CommitUpgrade(element::Context&) { return {}; }
  errors::Status RollbackUpgrade(element::Context& ctx);

  // Registers the client (or goes on with the one this step registered before) and records it.
  errors::Result<plr::serviceaccount::ServiceAccount> createServiceAccount(element::Context& ctx);
  // Starts and approves a device authorization when the account needs one; the device code
  // (the new one, else the stored one, else empty).
  errors::Result<std::string> grantClient(element::Context& ctx, const plr::serviceaccount::ServiceAccount& account);
  // The stored refresh token, else the one the device code is traded for.
  errors::Result<std::string> retrieveDeviceToken(element::Context& ctx,
                                                  const plr::serviceaccount::ServiceAccount& account,
                                                  const std::string& device_code);
};

}  // namespace yub::addon::elements::serviceaccount
