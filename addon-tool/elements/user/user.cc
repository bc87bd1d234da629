/*
 * Keeps one user account in step with the element's definition: makes it, updates it, restores it
 * and deletes it, in the provider's organization or the Solutions Organization. OrgOf decides
 * which, and its id goes into each user and role call. The steps share the user stored under
 * kLogKey in the transaction log. Create logs a user that has no Id yet, Upgrade logs the user as
 * it was read, and RollbackUpgrade tells the two apart by that Id. The key also lets a repeated
 * Create recognize its own user. Remember runs last, once the user's Id is known.
 */
#include "addon-tool/elements/user/user.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "addon-tool/crypto/password.h"
#include "addon-tool/elements/element/lost_answer.h"
#include "addon-tool/plr/role/role.h"
#include "addon-tool/plr/user/user.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::elements::user {

namespace {

using plr::user::User;

// Where the user lives: the provider's organization (no tenant context, an empty reference and
// name) or the Solutions Organization.
struct UserOrg {
  std::string id;
  std::string name;
  plr::EntityReference ref;
};

// SystemScope wins even when the context has an organization. Without it a missing organization is
// an error, since an empty id would mean the provider's organization.
errors::Result<UserOrg> OrgOf(const SpecUser& spec, const element::Context& ctx) {
  if (spec.SystemScope) return UserOrg{};
  if (ctx.Organization == nullptr) return std::unexpected(errors::New("solutions landing zone is required"));
  return UserOrg{.id = ctx.Organization->Id, .name = ctx.Organization->Name, .ref = ctx.Organization->ToReference()};
}

// The role is looked up in the organization the user lives in. For the provider's organization the
// name is empty, so the message ends with a pair of empty quotes.
errors::Result<plr::role::Role> FindRole(const element::Context& ctx, const std::string& name, const UserOrg& org) {
  auto found = plr::role::FindByName(*ctx.Client, name, org.id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(errors::Newf("role '{}' does not exist in organization '{}'", name, org.name));
  return std::move(**found);
}

// Callers pass the username as the definition spells it, so "JDoe" without a full name gives the
// user "jdoe" the full name "JDoe".
std::string FullNameOr(const std::string& full_name, const std::string& username) {
  return full_name.empty() ? username : full_name;
}

// Without a transaction log the answer is false: Create then refuses a user that exists, and a
// rollback does nothing.
bool HasLogKey(const element::Context& ctx) {
  return ctx.TransactionLog && ctx.TransactionLog->GetValue(kLogKey).has_value();
}

// The user under the log key (the record carries no password: Pellory never answers it, and
// Create writes it before the password goes in).
errors::Status LogUser(const element::Context& ctx, const User& user) {
  if (!ctx.TransactionLog) return {};
  auto encoded = utils::EncodeJsonValue(utils::TypeOf<User>(), &user);
  if (!encoded) return std::unexpected(encoded.error());
  encoded->erase("password");
  return ctx.TransactionLog->SetData({{kLogKey, *encoded}});
}

errors::Status SaveInstance(const element::Context& ctx) {
  if (ctx.EntityInstance == nullptr) return {};
  return ctx.EntityInstance->Update(*ctx.Instance);
}

// Reports whether the field differed. Callers join the results with |=, which evaluates each call;
// a short-circuiting || would leave the later fields unassigned after the first change.
template <class T>
bool Assign(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}

// The username property and the record of the user.
errors::Status Remember(const element::Context& ctx, const User& user, bool external) {
  // Needs a user whose Id is set, so it comes after the create or the read.
  ctx.Properties->Set("username", user.Username);
  auto recorded = ctx.AddResource(user.Id, user.Username, external);
  if (!recorded) return std::unexpected(recorded.error());
  return {};
}

// A user is disabled before it is deleted (the deletion waits for its task).
errors::Status DisableAndDelete(const element::Context& ctx, plr::user::User user, const std::string& org_id) {
  // The update is skipped for a user that is already disabled, so a try repeated after a failed
  // deletion goes straight to the deletion. The user is taken by value and the caller's copy keeps
  // its flag.
  if (user.Enabled) {
    user.Enabled = false;
    if (auto disabled = plr::user::Update(*ctx.Client, user, org_id); !disabled) return disabled;
  }
  ctx.Logger.Infof("deleting user {}", user.Username);
  return plr::user::Delete(*ctx.Client, user.Id, org_id);
}

// The flag of the element's first record; false without one.
bool FirstExternal(const element::Context& ctx) {
  const instance::Resource* first = ctx.FirstResource();
  return first != nullptr && first->External;
}

}  // namespace

void SpecUser::Describe(utils::RecordBuilder<SpecUser>& r) {
  r.Field("Username", &SpecUser::Username, R"(json:"username")");
  r.Field("Password", &SpecUser::Password, R"(json:"password,omitempty")");
  r.Field("Description", &SpecUser::Description, R"(json:"description,omitempty")");
  r.Field("RoleName", &SpecUser::RoleName, R"(json:"roleName")");
  r.Field("FullName", &SpecUser::FullName, R"(json:"fullName,omitempty")");
  r.Field("Email", &SpecUser::Email, R"(json:"email,omitempty")");
  r.Field("ProviderType", &SpecUser::ProviderType, R"(json:"providerType,omitempty")");
  r.Field("NameInSource", &SpecUser::NameInSource, R"(json:"nameInSource,omitempty")");
  r.Field("SystemScope", &SpecUser::SystemScope, R"(json:"systemScope,omitempty")");
}

// The order carries the safety of a repeated try: look for the user, resolve the role, save the
// password, write the log, create. A user that exists together with the log key was made by this
// step; one that exists without it is somebody else's and is refused.
errors::Status SpecUser::Create(element::Context& ctx) {
  auto org = OrgOf(*this, ctx);
  if (!org) return std::unexpected(org.error());
  const std::string username = utils::ToLower(Username);
  if (username.empty()) return std::unexpected(errors::New("username was not provided"));

  auto existing = plr::user::FindByName(*ctx.Client, username, org->id);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    // Made by an earlier try of this step: its password is the one that try stored.
    if (!HasLogKey(ctx)) return std::unexpected(errors::Newf("user {} already exist", username));
    ctx.Logger.Infof("user {} was created by an earlier try", username);
    return Remember(ctx, **existing, false);
  }

  // Resolved before anything is written, so an unknown role leaves neither a password nor a log
  // entry behind.
  auto role = FindRole(ctx, RoleName, *org);
  if (!role) return std::unexpected(role.error());
  std::string password = Password;
  if (password.empty()) {
    auto generated = crypto::NewPasswordFactory().Next();
    if (!generated) return std::unexpected(errors::Wrap(generated.error(), "generating the user's password"));
    password = std::move(*generated);
  }
  // The password is kept before the user exists: a step killed after the create still holds it.
  ctx.Properties->SetSecure("password", password);
  if (auto saved = SaveInstance(ctx); !saved) return saved;

  User user{.Username = username,
            .FullName = FullNameOr(FullName, Username),
            .Description = Description,
            .RoleEntityRefs = {role->Reference.ToReference()},
            .OrgEntityRef = org->ref,
            .Email = Email,
            .Enabled = true,
            .IsGroupRole = false,
            .ProviderType = ProviderType.empty() ? "LOCAL" : ProviderType};
  // Must come before the create: if the step dies in between or right after, the key is what lets
  // the next try accept the user it finds.
  if (auto logged = LogUser(ctx, user); !logged) return logged;
  user.Password = std::move(password);
  ctx.Logger.Infof("creating user {}", username);
  // The user goes in by reference because Remember below reads its Id, which is empty until the
  // create or the lookup has supplied it.
  auto create = [&](User& u) { return plr::user::Create(*ctx.Client, u, org->id); };
  auto find = [&] { return plr::user::FindByName(*ctx.Client, username, org->id); };
  auto created = element::CreateOrFindMade(ctx.Logger, "user", user, create, find);
  // Cleared ahead of the error check, so the password leaves the object on failure too.
  user.Password.clear();
  if (!created) return created;
  return Remember(ctx, user, false);
}

errors::Status SpecUser::Remove(element::Context& ctx) {
  auto records = ctx.GetResources();
  // Comes before OrgOf, so an element without records can be removed even when there is no landing
  // zone.
  if (records.empty()) return {};
  auto org = OrgOf(*this, ctx);
  if (!org) return std::unexpected(org.error());
  // The refs are copied out because the loop drops records while it runs, and the pointers in
  // records refer to them.
  std::vector<std::string> refs;
  for (const auto* r : records) refs.push_back(r->Ref);
  for (auto ref = refs.rbegin(); ref != refs.rend(); ++ref) {
    auto found = plr::user::FindById(*ctx.Client, *ref, org->id);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      if (auto deleted = DisableAndDelete(ctx, **found, org->id); !deleted) return deleted;
    }
    // Each record goes right after its user. With A and B recorded, B is deleted and dropped
    // first; if A then fails, only A is left for the next try. A user that is already gone just
    // loses its record.
    auto dropped = ctx.RemoveResource(*ref);
    if (!dropped) return std::unexpected(dropped.error());
  }
  return {};
}

// Works on the first record only and falls back to Create without one. The definition's password
// and provider type play no part for a user that exists.
errors::Status SpecUser::Upgrade(element::Context& ctx) {
  auto org = OrgOf(*this, ctx);
  if (!org) return std::unexpected(org.error());
  const instance::Resource* first = ctx.FirstResource();
  if (first == nullptr) return Create(ctx);

  auto read = plr::user::Get(*ctx.Client, first->Ref, org->id);
  if (!read) return std::unexpected(read.error());
  User& user = *read;
  // Logged once: a repeated try would otherwise overwrite the original values with ones already
  // changed, and the rollback would have nothing to return to.
  if (!HasLogKey(ctx)) {
    if (auto logged = LogUser(ctx, user); !logged) return logged;
  }
  auto role = FindRole(ctx, RoleName, *org);
  if (!role) return std::unexpected(role.error());

  // The name compared and written in lower case, as Create made it.
  bool changed = Assign(user.Username, utils::ToLower(Username));
  changed |= Assign(user.Description, Description);
  changed |= Assign(user.Email, Email);
  changed |= Assign(user.FullName, FullNameOr(FullName, Username));
  changed |= Assign(user.Enabled, true);
  const bool has_role = std::ranges::any_of(user.RoleEntityRefs,
                                            [&](const plr::EntityReference& r) { return r.Id == role->Reference.Id; });
  // The role is added to those the user has, never put in their place: a user with role A whose
  // definition now names B ends with A and B.
  if (!has_role) {
    user.RoleEntityRefs.push_back(role->Reference.ToReference());
    changed = true;
  }
  if (changed) {
    ctx.Logger.Infof("updating user {}", user.Username);
    if (auto updated = plr::user::Update(*ctx.Client, user, org->id); !updated) return updated;
  }
  return Remember(ctx, user, FirstExternal(ctx));
}

errors::Status SpecUser::RollbackUpgrade(element::Context& ctx) {
  // No key means that the upgrade stopped before it changed the user, as both paths write the log
  // first.
  if (!HasLogKey(ctx)) return {};
  User saved;
  // Numbers come back from the log as fractions: read as written.
  nlohmann::json logged = *ctx.TransactionLog->GetValue(kLogKey);
  utils::NormalizeWrittenNumbers(logged);
  if (auto decoded = utils::DecodeJsonValue(logged, utils::TypeOf<User>(), &saved); !decoded) return decoded;
  auto org = OrgOf(*this, ctx);
  if (!org) return std::unexpected(org.error());
  if (saved.Id.empty()) {
    // The upgrade took the create path: the user it made goes again, also one that a try ended
    // before it could record (no user of the name existed when the log was written).
    if (auto removed = Remove(ctx); !removed) return removed;
    // Remove reaches only recorded users; the lookup by name catches one that was created but not
    // yet recorded.
    auto made = plr::user::FindByName(*ctx.Client, utils::ToLower(saved.Username), org->id);
    if (!made) return std::unexpected(made.error());
    if (*made) return DisableAndDelete(ctx, **made, org->id);
    return {};
  }

  auto found = plr::user::FindById(*ctx.Client, saved.Id, org->id);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    // Counts as success, so that a user deleted elsewhere does not block the rollback.
    ctx.Logger.Warnf("user {} no longer exists: nothing to restore", saved.Id);
    return {};
  }
  User& user = **found;
  bool changed = Assign(user.Username, utils::ToLower(saved.Username));
  changed |= Assign(user.Description, saved.Description);
  changed |= Assign(user.Email, saved.Email);
  changed |= Assign(user.FullName, FullNameOr(saved.FullName, Username));
  changed |= Assign(user.Enabled, true);
  // Comparing sizes is enough for what Upgrade does, which is to add at most one role: A grown to
  // A and B is 2 against 1, and the saved list goes back.
  if (user.RoleEntityRefs.size() != saved.RoleEntityRefs.size()) {
    user.RoleEntityRefs = saved.RoleEntityRefs;
    changed = true;
  }
  if (changed) {
    ctx.Logger.Infof("restoring user {}", user.Username);
    if (auto updated = plr::user::Update(*ctx.Client, user, org->id); !updated) return updated;
  }
  // Also sets the username property back to the restored name.
  return Remember(ctx, user, FirstExternal(ctx));
}

}  // namespace yub::addon::elements::user
