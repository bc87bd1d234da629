/*
 * Reads and writes the global roles and the roles of an organization, and grants rights to the
 * latter. The global calls pass an empty organization id, the others the caller's; apart from that
 * both go through the same helpers. A grant reads the rights the role holds, gathers the wanted
 * ones through plr/right, and writes the merged list in one request, as the write replaces the
 * whole list. The forms on a session first take role and organization from the target client, then
 * run that same grant, and last renew the target's token if asked.
 */
#include "addon-tool/plr/role/role.h"

#include <set>

#include <fmt/format.h>

#include "addon-tool/logging/logging.h"
#include "addon-tool/plr/collection.h"
#include "addon-tool/plr/right/right.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::plr::role {
namespace {

constexpr const char* kGlobalRoles = "/cloudapi/1.0.0/globalRoles";
constexpr const char* kRoles = "/cloudapi/1.0.0/roles";

// Builds the path of one role or of what lies beneath it: Under(kRoles, "r1", "/rights") gives
// "/cloudapi/1.0.0/roles/r1/rights". The tail does not pass through PathSegment, so it should be
// fixed text with its own slash.
std::string Under(const char* collection, const std::string& id, std::string_view tail = "") {
  return fmt::format("{}/{}{}", collection, PathSegment(id), tail);
}

// Shared by both kinds of role; a status other than 204 is an error, 200 included.
errors::Status Deleted(Client& client, const std::string& org_id, const std::string& url) {
  return StatusOf(client.Delete(DeleteRequestParams{.OrganizationId = org_id,
                                                    .Url = url,
                                                    .Accept = client.HeaderJSONAccept(),
                                                    .ExpectedStatusCodes = {204}}));
}

// The role's rights as held (in the order read) followed by those of candidates it lacks, as
// id and name; false and no write when it lacks none.
errors::Result<bool> AddMissing(Client& client, const std::string& role_id, const std::string& org_id,
                                std::vector<EntityReference> held, const std::vector<EntityReference>& candidates,
                                const logging::Fields& fields) {
  std::set<std::string> ids;
  // Seeding the set with the held ids lets the one insert below answer two questions: whether the
  // role holds the right, and whether an earlier candidate already added it.
  for (const auto& r : held) ids.insert(r.Id);
  const std::size_t before = held.size();
  for (const auto& c : candidates) {
    if (ids.insert(c.Id).second) held.push_back(c.ToReference());
  }
  // Only growth counts. Held a, b with candidates b, c, c gives a, b, c: 3 against 2, so a write
  // follows; with b alone the size stays 2 and nothing is sent.
  if (held.size() == before) return false;
  logging::WithFields(fields).Debug("Assigning rights to role");
  // The whole list goes out, the held rights too: with the additions alone the role would lose
  // what it had.
  if (auto s = AssignRights(client, role_id, held, org_id); !s) return std::unexpected(s.error());
  return true;
}

struct SessionRole {
  std::string role_id;
  std::string org_id;
};

errors::Result<SessionRole> RoleOfSession(const Client& target) {
  auto session = target.CurrentSessionOrFail();
  if (!session) return std::unexpected(session.error());
  SessionRole out{.role_id = session->Role().Id};
  // org_id stays empty for the provider's organization, under "System" as well as "system"; other
  // organizations are addressed by their id.
  if (!utils::EqualFold(session->Org().Name, "system")) out.org_id = session->Org().Id;
  return out;
}

errors::Result<bool> Renewed(Client& target, errors::Result<bool> added, bool renew) {
  // The order of the tests matters: the value of added may be read only once it is known to hold
  // one. An error, a false and a renewal not asked for pass through unchanged.
  if (!added || !*added || !renew) return added;
  auto renewal = target.InvalidateAccessToken();
  if (renewal.second) return std::unexpected(renewal.second);
  return true;
}

}  // namespace

void Role::Describe(utils::RecordBuilder<Role>& r) {
  r.Embedded("EntityReference", &Role::Reference);
  r.Field("Description", &Role::Description, R"(json:"description")");
  r.Field("BundleKey", &Role::BundleKey, R"(json:"bundleKey,omitempty")");
  r.Field("ReadOnly", &Role::ReadOnly, R"(json:"readOnly,omitempty")");
  r.Field("PublishAll", &Role::PublishAll, R"(json:"publishAll,omitempty")");
}

errors::Result<std::optional<Role>> FindGlobalByName(Client& client, const std::string& name) {
  return FindFirst<Role>(client, "", kGlobalRoles, "name", name);
}

errors::Result<std::optional<Role>> FindGlobalById(Client& client, const std::string& id) {
  return FindFirst<Role>(client, "", kGlobalRoles, "id", id);
}

errors::Result<Role> GetGlobal(Client& client, const std::string& id) {
  return GetRecord<Role>(client, "", Under(kGlobalRoles, id));
}

errors::Status CreateGlobal(Client& client, Role& role) { return CreateRecord(client, "", kGlobalRoles, role); }

// The id is taken from the record, which must therefore have one; the answer then fills the same
// record.
errors::Status UpdateGlobal(Client& client, Role& role) {
  return UpdateRecord(client, "", Under(kGlobalRoles, role.Reference.Id), role, {201, 200});
}

errors::Status DeleteGlobal(Client& client, const std::string& id) {
  return Deleted(client, "", Under(kGlobalRoles, id));
}

errors::Result<std::vector<EntityReference>> GetGlobalRightRefs(Client& client, const std::string& id) {
  return ReferencesByName(client, "", Under(kGlobalRoles, id, "/rights"));
}

errors::Status AssignGlobalRights(Client& client, const std::string& id, const std::vector<EntityReference>& rights) {
  return PutReferences(client, "", Under(kGlobalRoles, id, "/rights"), rights);
}

errors::Status GlobalPublish(Client& client, const std::string& id,
                             const std::vector<EntityReference>& organizations) {
  return PutReferences(client, "", Under(kGlobalRoles, id, "/tenants"), organizations);
}

errors::Status GlobalPublishAll(Client& client, const std::string& id) {
  return PostAction(client, "", Under(kGlobalRoles, id, "/tenants/publishAll"));
}

errors::Result<std::optional<Role>> FindByName(Client& client, const std::string& name, const std::string& org_id) {
  return FindFirst<Role>(client, org_id, kRoles, "name", name);
}

errors::Result<std::optional<Role>> FindById(Client& client, const std::string& id, const std::string& org_id) {
  return FindFirst<Role>(client, org_id, kRoles, "id", id);
}

errors::Result<Role> Get(Client& client, const std::string& id, const std::string& org_id) {
  return GetRecord<Role>(client, org_id, Under(kRoles, id));
}

errors::Status Create(Client& client, Role& role, const std::string& org_id) {
  return CreateRecord(client, org_id, kRoles, role);
}

errors::Status Update(Client& client, Role& role, const std::string& org_id) {
  return UpdateRecord(client, org_id, Under(kRoles, role.Reference.Id), role, {201, 200});
}

errors::Status Delete(Client& client, const std::string& id, const std::string& org_id) {
  return Deleted(client, org_id, Under(kRoles, id));
}

// The order of this list matters to the grants below, which keep it and append to it.
errors::Result<std::vector<EntityReference>> GetRightRefs(Client& client, const std::string& id,
                                                          const std::string& org_id) {
  return ReferencesByName(client, org_id, Under(kRoles, id, "/rights"));
}

errors::Status AssignRights(Client& client, const std::string& id, const std::vector<EntityReference>& rights,
                            const std::string& org_id) {
  return PutReferences(client, org_id, Under(kRoles, id, "/rights"), rights);
}

errors::Result<bool> AssignRightsByFilter(Client& client, const std::string& role_id,
                                          const std::vector<std::string>& names, const std::string& org_id) {
  // The held rights are read first, even when names is empty; FilterRights then gives an empty
  // list without a request, and AddMissing returns false.
  auto held = GetRightRefs(client, role_id, org_id);
  if (!held) return std::unexpected(held.error());
  auto wanted = right::FilterRights(client, names, org_id);
  if (!wanted) return std::unexpected(wanted.error());
  return AddMissing(client, role_id, org_id, std::move(*held), *wanted, {{"roleId", role_id}});
}

errors::Result<bool> AssignRightsByNamespace(Client& client, const std::string& role_id, const std::string& org_id,
                                             const std::string& service_namespace) {
  // Both conditions pass the filter check, so that no namespace can widen the grant.
  auto plain = Filter("serviceNamespace", service_namespace);
  if (!plain) return std::unexpected(plain.error());
  // The suffix is added before the check, so the complete value is tested.
  auto admin = Filter("serviceNamespace", service_namespace + ":admin");
  if (!admin) return std::unexpected(admin.error());
  auto held = GetRightRefs(client, role_id, org_id);
  if (!held) return std::unexpected(held.error());
  // The comma means "or": for "urn:a" the filter is
  // serviceNamespace==urn:a,serviceNamespace==urn:a:admin, so a single list read covers both
  // namespaces.
  auto rights = right::GetAll(client, org_id, {{"filter", *plain + "," + *admin}});
  if (!rights) return std::unexpected(rights.error());
  std::vector<EntityReference> candidates;
  for (const auto& r : *rights) candidates.push_back(r.Reference);
  return AddMissing(client, role_id, org_id, std::move(*held), candidates,
                    {{"serviceNamespace", service_namespace}, {"roleId", role_id}});
}

// client reads and writes the rights; target only tells whose role it is and has its token
// renewed. This lets one client grant rights to the role of another client's user.
errors::Result<bool> AssignRightsByFilterToClientUserRole(Client& client, Client& target,
                                                          const std::vector<std::string>& names, bool renew) {
  auto role = RoleOfSession(target);
  if (!role) return std::unexpected(role.error());
  return Renewed(target, AssignRightsByFilter(client, role->role_id, names, role->org_id), renew);
}

errors::Result<bool> AssignRightsByNamespaceToClientUserRole(Client& client, Client& target,
                                                             const std::string& service_namespace, bool renew) {
  auto role = RoleOfSession(target);
  if (!role) return std::unexpected(role.error());
  // The organization id stands before the namespace here, while the filter form takes it last;
  // both are strings, so the compiler accepts a swap.
  return Renewed(target, AssignRightsByNamespace(client, role->role_id, role->org_id, service_namespace), renew);
}

// The same object plays both parts, so the client that sent the grant also renews its own token.
errors::Result<bool> AssignRightsByFilterToCurrentUserRole(Client& client, const std::vector<std::string>& names,
                                                           bool renew) {
  return AssignRightsByFilterToClientUserRole(client, client, names, renew);
}

errors::Result<bool> AssignRightsByNamespaceToCurrentUserRole(Client& client, const std::string& service_namespace,
                                                              bool renew) {
  return AssignRightsByNamespaceToClientUserRole(client, client, service_namespace, renew);
}

}  // namespace yub::addon::plr::role
