// Pellory's service accounts: found, read, changed, revoked and deleted, each call in the
// organization's scope when its id is not empty (else the provider's). An account is made
// through the OAuth client registration of plr/oauth, not here. Free functions with no state.
#pragma once

#include <optional>
#include <string>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/reference.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr::serviceaccount {

// The account's state: "CREATED" and "REQUESTED" (an authorization may be started), "GRANTED"
// and "ACTIVE" (the account holds a grant).
using Status = std::string;

// One account, read and written; every key but an empty id is always written.
struct ServiceAccount {
  std::string Id;  // its last 36 characters are the account's OAuth client id
  std::string Name;
  std::string SoftwareId;
  std::string SoftwareVersion;
  std::string URI;
  EntityReference Role;
  EntityReference Organization;
  serviceaccount::Status Status;

  // The status is exactly "ACTIVE" or "GRANTED".
  bool IsActiveOrGranted() const;
  static void Describe(utils::RecordBuilder<ServiceAccount>& r);
};

// The first account the filter "id==" (as given) or "name==" (the name in lower case) finds, or
// none (no error) when none matches.
errors::Result<std::optional<ServiceAccount>> FindById(Client& client, const std::string& id,
                                                       const std::string& org_id);
errors::Result<std::optional<ServiceAccount>> FindByName(Client& client, const std::string& name,
                                                         const std::string& org_id);
errors::Result<ServiceAccount> Get(Client& client, const std::string& id, const std::string& org_id);
// PUT to the account's id answered 200; the answer fills the record.
errors::Status Update(Client& client, ServiceAccount& account, const std::string& org_id);
// POST of the revoke action answered 204: the account's grant ends.
errors::Status Revoke(Client& client, const std::string& id, const std::string& org_id);
// DELETE answered 202, then the wait for its deletion task.
errors::Status Delete(Client& client, const std::string& id, const std::string& org_id);

}  // namespace yub::addon::plr::serviceaccount
