/*
 * Maps operations on users to the shared collection and task helpers, handing each the path, the
 * organization id and the record or filter. Lookups filter on the server, Create and Update
 * refresh the caller's record from the answer, and Delete also waits for the task it starts.
 * Update takes its path from the record's Id, so the record must come from Create or a read.
 */
#include "addon-tool/plr/user/user.h"

#include "addon-tool/plr/collection.h"
#include "addon-tool/plr/task/task.h"

namespace yub::addon::plr::user {
namespace {

constexpr const char* kUsers = "/cloudapi/1.0.0/users";

std::string UserPath(const std::string& id) { return std::string(kUsers) + "/" + PathSegment(id); }

}  // namespace

void User::Describe(utils::RecordBuilder<User>& r) {
  r.Field("Username", &User::Username, R"(json:"username")");
  r.Field("FullName", &User::FullName, R"(json:"fullName,omitempty")");
  r.Field("Description", &User::Description, R"(json:"description,omitempty")");
  r.Field("Id", &User::Id, R"(json:"id,omitempty")");
  r.Field("RoleEntityRefs", &User::RoleEntityRefs, R"(json:"roleEntityRefs")");
  r.Field("OrgEntityRef", &User::OrgEntityRef, R"(json:"orgEntityRef")");
  // Written even when empty, so a record from Get, whose password reads back empty, sends an empty
  // one on Update unless the caller sets it.
  r.Field("Password", &User::Password, R"(json:"password")");
  r.Field("DeployedVmQuota", &User::DeployedVmQuota, R"(json:"deployedVmQuota")");
  r.Field("StoredVmQuota", &User::StoredVmQuota, R"(json:"storedVmQuota")");
  r.Field("Email", &User::Email, R"(json:"email,omitempty")");
  r.Field("NameInSource", &User::NameInSource, R"(json:"nameInSource,omitempty")");
  r.Field("Enabled", &User::Enabled, R"(json:"enabled")");
  r.Field("IsGroupRole", &User::IsGroupRole, R"(json:"isGroupRole")");
  r.Field("ProviderType", &User::ProviderType, R"(json:"providerType")");
}

errors::Result<std::optional<User>> FindById(Client& client, const std::string& id, const std::string& org_id) {
  // Unlike Get, which has no way to say "none", this reports an unknown id as an empty optional.
  return FindFirst<User>(client, org_id, kUsers, "id", id);
}

errors::Result<std::optional<User>> FindByName(Client& client, const std::string& name, const std::string& org_id) {
  return FindFirst<User>(client, org_id, kUsers, "username", name);
}

errors::Result<User> Get(Client& client, const std::string& id, const std::string& org_id) {
  return GetRecord<User>(client, org_id, UserPath(id));
}

errors::Status Create(Client& client, User& user, const std::string& org_id) {
  return CreateRecord(client, org_id, kUsers, user);
}

errors::Status Update(Client& client, User& user, const std::string& org_id) {
  return UpdateRecord(client, org_id, UserPath(user.Id), user, {200});
}

errors::Status Delete(Client& client, const std::string& id, const std::string& org_id) {
  return task::DeleteAndAwait(client, UserPath(id), org_id);
}

}  // namespace yub::addon::plr::user
