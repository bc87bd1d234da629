// The current login session of a Pellory client, as "/cloudapi/1.0.0/sessions/current" gives
// it, and the token answer of a refresh-token login. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/plr/reference.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr {

class Session {
 public:
  const std::string& Id() const { return ID_; }
  // The solutions service account of the provider organization (names compared without case).
  bool IsSolutionsServiceAccount() const;
  const EntityReference& Org() const { return Org_; }
  // The first role, or an empty reference.
  EntityReference Role() const { return RoleRefs_.empty() ? EntityReference{} : RoleRefs_.front(); }
  std::int64_t SessionIdleTimeoutMinutes() const { return SessionIdleTimeoutMinutes_; }
  const EntityReference& User() const { return User_; }
  // "user@organization" by name.
  std::string UserNameWithOrg() const { return User_.Name + "@" + Org_.Name; }

  std::string ID_;
  EntityReference User_;
  EntityReference Org_;
  std::string Location_;
  std::vector<std::string> Roles_;
  std::vector<EntityReference> RoleRefs_;
  std::int64_t SessionIdleTimeoutMinutes_ = 0;

  static void Describe(utils::RecordBuilder<Session>& r);
};

struct OAuthToken {
  std::string AccessToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;
  std::string RefreshToken;

  static void Describe(utils::RecordBuilder<OAuthToken>& r);
};

// A JSON Web Token: at least two "."-separated parts, the second unpadded base64url of valid
// JSON. Anything else is taken as an API refresh token.
bool IsJwtToken(std::string_view token);

}  // namespace yub::addon::plr
