// Pellory's users of one organization: found, read, created, changed and deleted, each call in
// the organization's scope when its id is not empty (else the provider's). The password goes
// only in the bodies of Create and Update: this package neither logs nor keeps it. Free
// functions with no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/reference.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr::user {

// One user, read and written; FullName, Description, Id, Email and NameInSource are left out
// when empty, every other key is always written. A user's roles are RoleEntityRefs as set.
struct User {
  std::string Username;
  std::string FullName;
  std::string Description;
  std::string Id;  // none in a new user
  std::vector<EntityReference> RoleEntityRefs;
  EntityReference OrgEntityRef;
  std::string Password;
  int64_t DeployedVmQuota = 0;
  int64_t StoredVmQuota = 0;
  std::string Email;
  std::string NameInSource;
  bool Enabled = false;
  bool IsGroupRole = false;
  std::string ProviderType;

  static void Describe(utils::RecordBuilder<User>& r);
};

// The first user the filter "id==" or "username==" finds (the name as given), or none (no
// error) when none matches.
errors::Result<std::optional<User>> FindById(Client& client, const std::string& id, const std::string& org_id);
errors::Result<std::optional<User>> FindByName(Client& client, const std::string& name, const std::string& org_id);
errors::Result<User> Get(Client& client, const std::string& id, const std::string& org_id);
// POST answered 201; the answer fills the record (Pellory's id).
errors::Status Create(Client& client, User& user, const std::string& org_id);
// PUT to the user's id answered 200; the answer fills the record.
errors::Status Update(Client& client, User& user, const std::string& org_id);
// DELETE answered 202, then the wait for its deletion task; the user may still exist when the
// task fails or the wait runs out.
errors::Status Delete(Client& client, const std::string& id, const std::string& org_id);

}  // namespace yub::addon::plr::user
