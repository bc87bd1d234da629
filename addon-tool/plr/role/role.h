// Pellory's roles: global roles (provider objects, published to organizations; no organization
// scope) and the roles of one organization (scoped by its id; empty: the provider's), their
// rights, and the granting of rights to a role by name or by service namespace, also to the
// first role of a client's own session. Free functions with no state; the forms on a session
// renew that client's token, so they run on the thread that owns it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/reference.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr::role {

// One role, global or of an organization; a new one is sent without id.
struct Role {
  EntityReference Reference;  // "id", "name", "href", "type"
  std::string Description;    // always written
  std::string BundleKey;
  bool ReadOnly = false;
  bool PublishAll = false;

  EntityReference ToReference() const { return Reference; }
  static void Describe(utils::RecordBuilder<Role>& r);
};

// Global roles. Finds give none (no error) when nothing matches; creates answer 201, updates
// 200 or 201, deletes 204; the answers of creates and updates fill the record.
errors::Result<std::optional<Role>> FindGlobalByName(Client& client, const std::string& name);
// By the filter "id==": none for a role that does not exist.
errors::Result<std::optional<Role>> FindGlobalById(Client& client, const std::string& id);
errors::Result<Role> GetGlobal(Client& client, const std::string& id);
errors::Status CreateGlobal(Client& client, Role& role);
errors::Status UpdateGlobal(Client& client, Role& role);
errors::Status DeleteGlobal(Client& client, const std::string& id);
// All pages, sorted by name.
errors::Result<std::vector<EntityReference>> GetGlobalRightRefs(Client& client, const std::string& id);
// The role's rights become exactly the list.
errors::Status AssignGlobalRights(Client& client, const std::string& id, const std::vector<EntityReference>& rights);
// The role's organizations become exactly the list.
errors::Status GlobalPublish(Client& client, const std::string& id, const std::vector<EntityReference>& organizations);
errors::Status GlobalPublishAll(Client& client, const std::string& id);

// The roles of one organization, with the statuses of their global counterparts.
errors::Result<std::optional<Role>> FindByName(Client& client, const std::string& name, const std::string& org_id);
errors::Result<std::optional<Role>> FindById(Client& client, const std::string& id, const std::string& org_id);
errors::Result<Role> Get(Client& client, const std::string& id, const std::string& org_id);
errors::Status Create(Client& client, Role& role, const std::string& org_id);
errors::Status Update(Client& client, Role& role, const std::string& org_id);
errors::Status Delete(Client& client, const std::string& id, const std::string& org_id);
errors::Result<std::vector<EntityReference>> GetRightRefs(Client& client, const std::string& id,
                                                          const std::string& org_id);
errors::Status AssignRights(Client& client, const std::string& id, const std::vector<EntityReference>& rights,
                            const std::string& org_id);

// Adds to the role's rights (kept as read, in their order) the ones it lacks, as id and name,
// with one write only when something is missing; true when rights were added. By filter: the
// rights FilterRights (plr/right) gives for the names, implied ones included (a name that no
// right carries fails the call before anything is written). By namespace: every right of the
// service namespace and of the namespace followed by ":admin", implied rights not followed (a
// namespace with a character reserved in filters is refused before any request).
errors::Result<bool> AssignRightsByFilter(Client& client, const std::string& role_id,
                                          const std::vector<std::string>& names, const std::string& org_id);
errors::Result<bool> AssignRightsByNamespace(Client& client, const std::string& role_id, const std::string& org_id,
                                             const std::string& service_namespace);

// As above, on the first role of the target client's session (no session: "not authenticated
// with pellory", before any request), in its organization (none for "system" in any letter
// case). When rights were added and renew is set, the target's access token is renewed so that
// its later calls carry them; a failed renewal is the error and leaves the rights assigned.
errors::Result<bool> AssignRightsByFilterToClientUserRole(Client& client, Client& target,
                                                          const std::vector<std::string>& names, bool renew);
errors::Result<bool> AssignRightsByNamespaceToClientUserRole(Client& client, Client& target,
                                                             const std::string& service_namespace, bool renew);
// The two forms above with the client as its own target.
errors::Result<bool> AssignRightsByFilterToCurrentUserRole(Client& client, const std::vector<std::string>& names,
                                                           bool renew);
errors::Result<bool> AssignRightsByNamespaceToCurrentUserRole(Client& client, const std::string& service_namespace,
                                                              bool renew);

}  // namespace yub::addon::plr::role
