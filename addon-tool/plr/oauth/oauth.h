// The device-flow sign-in by which the tool gives a service account a refresh token: register an
// OAuth client (Pellory makes the service account), start a device authorization for it, approve
// the user code as the signed-in administrator, and trade the device code for tokens, once, with
// no polling. The first three calls carry the session's bearer token, the token request goes
// without login and without "Authorization". None carries an organization scope. Device codes
// and tokens are never logged here. Free functions with no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/session.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr::oauth {

// An OAuth client registration (RFC 7591), sent and filled in by the answer. ClientName,
// SoftwareId and Scope are always written, the others only when not empty.
struct Client {
  std::string ClientId;  // assigned by Pellory
  std::string ClientName;  // the service account's name
  std::vector<std::string> GrantTypes;
  std::string TokenEndpointAuthMethod;
  std::string ClientUri;
  std::string SoftwareId;
  std::string SoftwareVersion;
  std::string Scope;  // "urn:nebrix:role:" and the role's name in URL encoding

  static void Describe(utils::RecordBuilder<Client>& r);
};

// The answer of a device authorization (RFC 8628); the tool uses the two codes.
struct DeviceAuthorization {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationUri;
  int64_t ExpiresIn = 0;
  int64_t Interval = 0;

  static void Describe(utils::RecordBuilder<DeviceAuthorization>& r);
};

// The token answer: "access_token", "token_type", "expires_in", "refresh_token".
using Token = OAuthToken;

// The client id of the device flow: the last 36 characters of a service account's id (the
// whole id when not longer), so a client id passes unchanged.
std::string ClientIdOf(std::string_view account_id);

// POST /oauth/provider/register answered 200; the answer fills the record (its client_id).
errors::Status RegisterClient(plr::Client& client, Client& registration);
// Form POST of client_id (ClientIdOf the given id) answered 200.
errors::Result<DeviceAuthorization> RequestDeviceAuthorization(plr::Client& client, const std::string& client_id);
// POST {"userCode"} to Pellory's device approval answered 204.
errors::Status GrantDevice(plr::Client& client, const std::string& user_code);
// Form POST of client_id (ClientIdOf the given id), device_code and the device-code grant type,
// answered 200. Any other answer, "authorization_pending" included, is the error.
errors::Result<Token> RetrieveTokenByDeviceCode(plr::Client& client, const std::string& client_id,
                                                const std::string& device_code);

}  // namespace yub::addon::plr::oauth
