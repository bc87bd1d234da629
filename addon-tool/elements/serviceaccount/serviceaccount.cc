/*
 * Registers a service account as an OAuth client and takes it through the device authorization
 * flow until a refresh token is stored. Create runs three steps in a fixed order:
 * createServiceAccount yields the account, grantClient an approved device code, and
 * retrieveDeviceToken trades that code for the token. The client id, device code and refresh token
 * go into the context's properties, where a repeated try finds them and skips what is done. Two
 * log entries steer RollbackUpgrade: one written before a registration, one holding the account as
 * it was before an upgrade.
 */
#include "addon-tool/elements/serviceaccount/serviceaccount.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "addon-tool/elements/element/lost_answer.h"
#include "addon-tool/plr/oauth/oauth.h"
#include "addon-tool/plr/role/role.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::elements::serviceaccount {

namespace {

using plr::serviceaccount::ServiceAccount;

// Followed by the URL-encoded role name, this forms the scope of the registration: a role named
// operator gives urn:nebrix:role:operator.
constexpr char kRoleScope[] = "urn:nebrix:role:";

// Turns a role that is not found into an error, so callers do not have to check for an empty
// result.
errors::Result<plr::role::Role> FindRole(const element::Context& ctx, const std::string& name) {
  auto found = plr::role::FindByName(*ctx.Client, name, "");
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(errors::Newf("role '{}' does not exist", name));
  return std::move(**found);
}

// False as well when the context has no log at all. An existing account is then refused as
// foreign, and a rollback finds nothing to undo. A true result also means that TransactionLog may
// be dereferenced, which RollbackUpgrade relies on.
bool HasLogKey(const element::Context& ctx, const char* key) {
  return ctx.TransactionLog && ctx.TransactionLog->GetValue(key).has_value();
}

// Encodes through the type's own mapping, so that RollbackUpgrade can decode the entry with the
// same TypeOf. Without a log it succeeds and writes nothing.
template <class T>
errors::Status LogRecord(const element::Context& ctx, const char* key, const T& record) {
  if (!ctx.TransactionLog) return {};
  auto encoded = utils::EncodeJsonValue(utils::TypeOf<T>(), &record);
  if (!encoded) return std::unexpected(encoded.error());
  return ctx.TransactionLog->SetData({{key, *encoded}});
}

// A stored text property in plain form; empty when absent or when it does not decipher.
std::string StoredText(const element::Context& ctx, const char* key) {
  auto value = ctx.Properties->Get(key);
  return value && value->is_string() ? value->get<std::string>() : "";
}

std::string ManifestVersion(const element::Context& ctx) { return ctx.Manifest ? ctx.Manifest->Version : ""; }

// Tells whether the field changed. Callers gather the results with |= and not with ||, which would
// skip the remaining assignments after the first change.
template <class T>
bool Assign(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}

// The states in which a device authorization may be requested. For an account in another state
// grantClient falls back on the stored device code.
bool IsAuthorizable(const ServiceAccount& account) {
  return account.Status == "CREATED" || account.Status == "REQUESTED";
}

}  // namespace

void SpecServiceAccount::Describe(utils::RecordBuilder<SpecServiceAccount>& r) {
  r.Field("Name", &SpecServiceAccount::Name, R"(json:"name")");
  r.Field("URI", &SpecServiceAccount::URI, R"(json:"uri,omitempty")");
  r.Field("SoftwareId", &SpecServiceAccount::SoftwareId, R"(json:"softwareId,omitempty")");
  r.Field("SoftwareVersion", &SpecServiceAccount::SoftwareVersion, R"(json:"softwareVersion,omitempty")");
  r.Field("RoleName", &SpecServiceAccount::RoleName, R"(json:"roleName")");
}

// The steps pass their results on and the first error ends the run. The token is just checked
// here, as retrieveDeviceToken has stored it already.
errors::Status SpecServiceAccount::Create(element::Context& ctx) {
  auto account = createServiceAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto device_code = grantClient(ctx, *account);
  if (!device_code) return std::unexpected(device_code.error());
  auto token = retrieveDeviceToken(ctx, *account, *device_code);
  if (!token) return std::unexpected(token.error());
  return {};
}

errors::Result<ServiceAccount> SpecServiceAccount::createServiceAccount(element::Context& ctx) {
  // The account is registered under the name as written but looked up in lower case, here and in
  // the rollback: Backup-SA is searched as backup-sa.
  const std::string name = utils::ToLower(Name);
  auto existing = plr::serviceaccount::FindByName(*ctx.Client, name, "");
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    // The entry is written after a lookup found no account of this name and before the
    // registration is sent. If it is there, the account is taken as this step's own; if not, it
    // belongs to someone else and is left alone.
    if (!HasLogKey(ctx, kClientLogKey)) return std::unexpected(errors::Newf("service account {} already exist", name));
    // Registered by an earlier try of this step, which may have ended before it recorded it.
    ServiceAccount& account = **existing;
    ctx.Logger.Infof("service account {} was registered by an earlier try", name);
    ctx.Properties->Set("clientId", plr::oauth::ClientIdOf(account.Id));
    auto recorded = ctx.AddNewResource(account.Id, account.Name);
    if (!recorded) return std::unexpected(recorded.error());
    return std::move(account);
  }

  // Looked up before anything is logged or registered, so a wrong role name leaves nothing to
  // clean up.
  auto role = FindRole(ctx, RoleName);
  if (!role) return std::unexpected(role.error());
  auto escaped = utils::UrlEncoded(role->Reference.Name);
  if (!escaped) return std::unexpected(escaped.error());
  // An empty SoftwareId is replaced by a new UUID. Upgrade therefore leaves the account's value
  // alone when the definition gives none.
  plr::oauth::Client registration{.ClientName = Name,
                                  .SoftwareId = SoftwareId.empty() ? utils::NewUuid() : SoftwareId,
                                  .SoftwareVersion = ManifestVersion(ctx),
                                  .Scope = kRoleScope + *escaped};
  // Has to come before the registration. If the try ends between the two, the next one finds no
  // account and registers it; the other way round it would find an account without an entry and
  // refuse it.
  if (auto logged = LogRecord(ctx, kClientLogKey, registration); !logged) return std::unexpected(logged.error());
  ctx.Logger.Infof("registering service account {}", Name);
  auto create = [&](plr::oauth::Client& c) { return plr::oauth::RegisterClient(*ctx.Client, c); };
  // The account a lost registration made carries the client id of the registration.
  auto find = [&]() -> errors::Result<std::optional<plr::oauth::Client>> {
    auto made = plr::serviceaccount::FindByName(*ctx.Client, name, "");
    if (!made) return std::unexpected(made.error());
    if (!*made) return std::optional<plr::oauth::Client>();
    plr::oauth::Client found = registration;
    found.ClientId = plr::oauth::ClientIdOf((*made)->Id);
    return found;
  };
  // On success registration holds the client id, either from the answer or, when the answer was
  // lost, through find from the id of the account that was made.
  if (auto registered = element::CreateOrFindMade(ctx.Logger, "service account", registration, create, find);
      !registered) {
    return std::unexpected(registered.error());
  }
  ctx.Properties->Set("clientId", registration.ClientId);

  // The registration gives a client, but the record needs the id and name of the account, so it is
  // read back.
  auto found = plr::serviceaccount::FindByName(*ctx.Client, name, "");
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(errors::Newf("unable to create service account '{}'", Name));
  auto recorded = ctx.AddNewResource((*found)->Id, (*found)->Name);
  if (!recorded) return std::unexpected(recorded.error());
  return std::move(**found);
}

// Returns the device code to trade: a new one for an account in state CREATED or REQUESTED,
// otherwise the stored one. The result can be empty without an error, and retrieveDeviceToken
// deals with that. For example, an active account without a stored code is revoked and read again,
// and if it is then CREATED it gets a new code; a granted one with a stored code keeps it.
errors::Result<std::string> SpecServiceAccount::grantClient(element::Context& ctx, const ServiceAccount& account) {
  const std::string stored = StoredText(ctx, "deviceCode");
  ServiceAccount current = account;
  if (stored.empty() && current.IsActiveOrGranted()) {
    // A grant whose device code is lost: revoked, and the account read again, so that a new
    // authorization follows in this same try.
    ctx.Logger.Infof("revoking service account {}", current.Name);
    if (auto revoked = plr::serviceaccount::Revoke(*ctx.Client, current.Id, ""); !revoked) {
      return std::unexpected(revoked.error());
    }
    // The status in hand dates from before the revocation and would not pass the check below, so
    // no new authorization would follow.
    auto reread = plr::serviceaccount::Get(*ctx.Client, current.Id, "");
    if (!reread) return std::unexpected(reread.error());
    current = std::move(*reread);
  }
  if (!IsAuthorizable(current)) return stored;

  const std::string client_id = plr::oauth::ClientIdOf(current.Id);
  auto authorization = plr::oauth::RequestDeviceAuthorization(*ctx.Client, client_id);
  if (!authorization) return std::unexpected(authorization.error());
  // Stored before the approval, so that a try that ends right after it can still trade the code
  // next time instead of revoking the account. If the approval itself fails, a later request
  // simply overwrites the code.
  ctx.Properties->SetSecure("deviceCode", authorization->DeviceCode);
  ctx.Logger.Infof("approving the device authorization of service account {}", current.Name);
  if (auto granted = plr::oauth::GrantDevice(*ctx.Client, authorization->UserCode); !granted) {
    return std::unexpected(granted.error());
  }
  return authorization->DeviceCode;
}

errors::Result<std::string> SpecServiceAccount::retrieveDeviceToken(element::Context& ctx,
                                                                     const ServiceAccount& account,
                                                                     const std::string& device_code) {
  // A stored refresh token ends the step without a request, even when the device code is empty.
  if (std::string stored = StoredText(ctx, "refreshToken"); !stored.empty()) return stored;
  // Without a device code there is nothing to trade; Pellory is not asked.
  if (device_code.empty()) return std::unexpected(errors::Newf("unable to create service account '{}'", Name));
  auto token = plr::oauth::RetrieveTokenByDeviceCode(*ctx.Client, plr::oauth::ClientIdOf(account.Id), device_code);
  if (!token) return std::unexpected(token.error());
  // Has to stay ahead of the return, which moves the token's text out.
  ctx.Properties->SetSecure("refreshToken", token->RefreshToken);
  return std::move(token->RefreshToken);
}

errors::Status SpecServiceAccount::Remove(element::Context& ctx) {
  std::vector<std::string> refs;
  // The refs are copied first, because GetResources hands out pointers to records that
  // RemoveResource takes away during the loop.
  for (const auto* r : ctx.GetResources()) refs.push_back(r->Ref);
  // Goes through the records from the last to the first and drops each one right after its
  // account. A failure midway keeps the records of accounts not yet handled, and a repeated run
  // goes on from there. An account already gone costs just its record.
  for (auto ref = refs.rbegin(); ref != refs.rend(); ++ref) {
    auto found = plr::serviceaccount::FindById(*ctx.Client, *ref, "");
    if (!found) return std::unexpected(found.error());
    if (*found) {
      ctx.Logger.Infof("deleting service account {}", (*found)->Name);
      if (auto deleted = plr::serviceaccount::Delete(*ctx.Client, *ref, ""); !deleted) return deleted;
    }
    auto dropped = ctx.RemoveResource(*ref);
    if (!dropped) return std::unexpected(dropped.error());
  }
  return {};
}

// Brings the recorded account in line with the definition. Without a record it takes the create
// path, whose log entry later tells the rollback to delete the account instead of restoring it.
errors::Status SpecServiceAccount::Upgrade(element::Context& ctx) {
  const instance::Resource* first = ctx.FirstResource();
  if (first == nullptr) return Create(ctx);
  auto read = plr::serviceaccount::Get(*ctx.Client, first->Ref, "");
  if (!read) return std::unexpected(read.error());
  ServiceAccount& account = *read;
  auto role = FindRole(ctx, RoleName);
  if (!role) return std::unexpected(role.error());
  // Saved on the first try alone: a repeated try may read an account that is already changed, and
  // logging that would lose the state to go back to.
  if (!HasLogKey(ctx, kAccountLogKey)) {
    if (auto logged = LogRecord(ctx, kAccountLogKey, account); !logged) return logged;
  }

  bool changed = Assign(account.URI, URI);
  if (!SoftwareId.empty()) changed |= Assign(account.SoftwareId, SoftwareId);
  changed |= Assign(account.SoftwareVersion, ManifestVersion(ctx));
  // Compared by id, so a reference that differs in other fields but names the same role causes no
  // update.
  if (account.Role.Id != role->Reference.Id) {
    account.Role = role->Reference.ToReference();
    changed = true;
  }
  if (changed) {
    ctx.Logger.Infof("updating service account {}", account.Name);
    if (auto updated = plr::serviceaccount::Update(*ctx.Client, account, ""); !updated) return updated;
  }
  ctx.Properties->Set("clientId", plr::oauth::ClientIdOf(account.Id));
  // An active account has its authorization already. In another state the flow is resumed: a
  // granted account with a stored device code goes straight on to trading it, and a newly created
  // one is authorized first.
  if (account.Status == "ACTIVE") return {};
  auto device_code = grantClient(ctx, account);
  if (!device_code) return std::unexpected(device_code.error());
  auto token = retrieveDeviceToken(ctx, account, *device_code);
  if (!token) return std::unexpected(token.error());
  return {};
}

// Chooses by the log: with a saved account it restores the former values, with just a registration
// it deletes the account, and with neither the upgrade changed nothing that needs undoing.
errors::Status SpecServiceAccount::RollbackUpgrade(element::Context& ctx) {
  if (!HasLogKey(ctx, kAccountLogKey)) {
    if (!HasLogKey(ctx, kClientLogKey)) return {};
    // The upgrade took the create path: the account it registered goes again, also one that a
    // try ended before it could record (no account of the name existed when the log was written).
    if (auto removed = Remove(ctx); !removed) return removed;
    // Remove works from the records alone, so the logged registration supplies the name under
    // which to find an account that was never recorded.
    plr::oauth::Client registration;
    if (auto decoded = utils::DecodeJsonValue(*ctx.TransactionLog->GetValue(kClientLogKey),
                                              utils::TypeOf<plr::oauth::Client>(), &registration);
        !decoded) {
      return decoded;
    }
    auto made = plr::serviceaccount::FindByName(*ctx.Client, utils::ToLower(registration.ClientName), "");
    if (!made) return std::unexpected(made.error());
    // The usual case: Remove has already deleted the account through its record.
    if (!*made) return {};
    ctx.Logger.Infof("deleting service account {}", (*made)->Name);
    return plr::serviceaccount::Delete(*ctx.Client, (*made)->Id, "");
  }
  ServiceAccount saved;
  // Numbers come back from the log as fractions: read as written.
  nlohmann::json logged = *ctx.TransactionLog->GetValue(kAccountLogKey);
  utils::NormalizeWrittenNumbers(logged);
  if (auto decoded = utils::DecodeJsonValue(logged, utils::TypeOf<ServiceAccount>(), &saved); !decoded) return decoded;
  // A search and not a plain read, so an account deleted in the meantime comes back as an empty
  // result and the rollback can finish with a warning.
  auto found = plr::serviceaccount::FindById(*ctx.Client, saved.Id, "");
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    ctx.Logger.Warnf("service account {} no longer exists: nothing to restore", saved.Id);
    return {};
  }
  ServiceAccount& account = **found;
  // The saved values apply even when empty, unlike in Upgrade, where an empty SoftwareId means
  // that the definition does not set one.
  bool changed = Assign(account.URI, saved.URI);
  changed |= Assign(account.SoftwareId, saved.SoftwareId);
  changed |= Assign(account.SoftwareVersion, saved.SoftwareVersion);
  if (account.Role.Id != saved.Role.Id) {
    account.Role = saved.Role;
    changed = true;
  }
  // A repeated rollback finds the values already restored and sends no update.
  if (changed) {
    ctx.Logger.Infof("restoring service account {}", account.Name);
    if (auto updated = plr::serviceaccount::Update(*ctx.Client, account, ""); !updated) return updated;
  }
  ctx.Properties->Set("clientId", plr::oauth::ClientIdOf(account.Id));
  return {};
}

}  // namespace yub::addon::elements::serviceaccount
