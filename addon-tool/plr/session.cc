/*
 * Maps the session and token answers from JSON and tells a JSON Web Token from other tokens by its
 * form. The Describe methods tie JSON keys to fields, and the remaining functions work on values
 * already in memory, without sending requests.
 */
#include "addon-tool/plr/session.h"

#include <nlohmann/json.hpp>

#include "addon-tool/utils/text.h"
#include "common/encoding/base64.h"
#include "common/boundedjson/bounded_json.h"

namespace yub::addon::plr {

bool Session::IsSolutionsServiceAccount() const {
  // Both names must match; the same user name in another organization gives false.
  return utils::EqualFold(User_.Name, "service-account-solutions-system-user") &&
         utils::EqualFold(Org_.Name, "system");
}

void Session::Describe(utils::RecordBuilder<Session>& r) {
  r.Field("ID_", &Session::ID_, R"(json:"id")");
  r.Field("User_", &Session::User_, R"(json:"user")");
  r.Field("Org_", &Session::Org_, R"(json:"org")");
  r.Field("Location_", &Session::Location_, R"(json:"location")");
  r.Field("Roles_", &Session::Roles_, R"(json:"roles")");
  r.Field("RoleRefs_", &Session::RoleRefs_, R"(json:"roleRefs")");
  r.Field("SessionIdleTimeoutMinutes_", &Session::SessionIdleTimeoutMinutes_,
          R"(json:"sessionIdleTimeoutMinutes")");
}

void OAuthToken::Describe(utils::RecordBuilder<OAuthToken>& r) {
  r.Field("AccessToken", &OAuthToken::AccessToken, R"(json:"access_token")");
  r.Field("TokenType", &OAuthToken::TokenType, R"(json:"token_type")");
  r.Field("ExpiresIn", &OAuthToken::ExpiresIn, R"(json:"expires_in")");
  r.Field("RefreshToken", &OAuthToken::RefreshToken, R"(json:"refresh_token")");
}

bool IsJwtToken(std::string_view token) {
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  std::string_view payload = token.substr(first + 1);
  // Without a second dot, find returns npos and the whole rest is kept, so a two-part token also
  // qualifies.
  payload = payload.substr(0, payload.find('.'));
  // Unpadded base64url: no padding and none of the standard alphabet's own two characters.
  if (payload.find_first_of("=+/") != std::string_view::npos || payload.size() % 4 == 1) {
    // A remainder of one character carries 6 bits, too few for a byte, so such a length cannot be
    // valid base64.
    return false;
  }
  std::string standard(payload);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Six characters get two "=", seven get one. The outer modulo turns 4 into 0 when the length is
  // already a multiple of four.
  standard.append((4 - standard.size() % 4) % 4, '=');
  auto bytes = common::encoding::Base64Decode(standard);
  if (!bytes) return false;
  return common::boundedjson::Accept(*bytes);
}

}  // namespace yub::addon::plr
