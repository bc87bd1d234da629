/*
 * Builds the paths and accepted statuses for service account calls and hands the sending to shared
 * helpers. Both look-ups query the collection with a filter, while the other calls address one
 * account through AccountPath. Describe supplies the JSON mapping used to read and write the
 * record. Nothing is kept between calls: client and organization scope come in with each one.
 */
#include "addon-tool/plr/serviceaccount/serviceaccount.h"

#include "addon-tool/plr/collection.h"
#include "addon-tool/plr/task/task.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::plr::serviceaccount {
namespace {

constexpr const char* kAccounts = "/cloudapi/1.0.0/serviceAccounts";

// The id is passed through PathSegment, but the tail is appended as it stands and must bring its
// own slash: "/revoke" gives ".../serviceAccounts/<id>/revoke".
std::string AccountPath(const std::string& id, std::string_view tail = "") {
  return std::string(kAccounts) + "/" + PathSegment(id) + std::string(tail);
}

}  // namespace

bool ServiceAccount::IsActiveOrGranted() const { return Status == "ACTIVE" || Status == "GRANTED"; }

void ServiceAccount::Describe(utils::RecordBuilder<ServiceAccount>& r) {
  // Only this field is omitted when empty, so a record without an id is written without the key,
  // while the other empty fields still appear.
  r.Field("Id", &ServiceAccount::Id, R"(json:"id,omitempty")");
  r.Field("Name", &ServiceAccount::Name, R"(json:"name")");
  r.Field("SoftwareId", &ServiceAccount::SoftwareId, R"(json:"softwareId")");
  r.Field("SoftwareVersion", &ServiceAccount::SoftwareVersion, R"(json:"softwareVersion")");
  r.Field("URI", &ServiceAccount::URI, R"(json:"uri")");
  r.Field("Role", &ServiceAccount::Role, R"(json:"role")");
  r.Field("Organization", &ServiceAccount::Organization, R"(json:"org")");
  r.Field("Status", &ServiceAccount::Status, R"(json:"status")");
}

errors::Result<std::optional<ServiceAccount>> FindById(Client& client, const std::string& id,
                                                       const std::string& org_id) {
  return FindFirst<ServiceAccount>(client, org_id, kAccounts, "id", id);
}

errors::Result<std::optional<ServiceAccount>> FindByName(Client& client, const std::string& name,
                                                         const std::string& org_id) {
  return FindFirst<ServiceAccount>(client, org_id, kAccounts, "name", utils::ToLower(name));
}

errors::Result<ServiceAccount> Get(Client& client, const std::string& id, const std::string& org_id) {
  return GetRecord<ServiceAccount>(client, org_id, AccountPath(id));
}

errors::Status Update(Client& client, ServiceAccount& account, const std::string& org_id) {
  // The id must be set beforehand: the path is built from it before the answer is decoded into the
  // same record.
  return UpdateRecord(client, org_id, AccountPath(account.Id), account, {200});
}

errors::Status Revoke(Client& client, const std::string& id, const std::string& org_id) {
  // Any status but 204 is an error, other success codes included.
  return StatusOf(client.Post(PostRequestParams{.OrganizationId = org_id,
                                                .Url = AccountPath(id, "/revoke"),
                                                .Accept = client.HeaderJSONAccept(),
                                                .ExpectedStatusCodes = {204}}));
}

errors::Status Delete(Client& client, const std::string& id, const std::string& org_id) {
  return task::DeleteAndAwait(client, AccountPath(id), org_id);
}

}  // namespace yub::addon::plr::serviceaccount
