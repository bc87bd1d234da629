/*
 * Drives one defined entity through creation, removal, upgrade and the rollback of an upgrade.
 * Each of these first settles which login acts: the context's client, or a separate one for a
 * named owner. Type, user, name and role lookups go through the context's client, while creating,
 * resolving, granting and deleting go through the acting one. What a step made is known from the
 * transaction log, keyed by the entity's name and written before the entity is made, so a retry
 * can tell its own work from a stranger's. Removal goes by the instance's recorded resources
 * instead.
 */
#include "addon-tool/elements/rdei/rdei.h"

#include <fmt/format.h>

#include "addon-tool/elements/element/entity_ops.h"
#include "addon-tool/plr/rde/entities.h"
#include "addon-tool/plr/rde/types.h"
#include "addon-tool/plr/role/role.h"
#include "addon-tool/plr/user/user.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::elements::rdei {
namespace {

using plr::rde::AnyEntity;
using plr::rde::AnyEntityType;

// The owner's login, and which of its failures name the user.
struct OwnerClient {
  // Set only on success; the callers test it before they read err.
  plr::ClientPtr client;
  errors::Error err;
  bool user_missing = false;
  bool user_disabled = false;
};

// Looks the user up before logging in, so that a missing or disabled user can be told apart from a
// login that fails. Without an owner the context's own client is the result.
OwnerClient GetOwnerClient(const SpecDefinedEntityInstance& spec, const element::Context& ctx) {
  if (!spec.Owner) return {.client = ctx.Client};
  const OwnerInfo& owner = *spec.Owner;
  // Guards the reads of ctx.Organization below; a system user passes without one.
  if (!owner.SystemScope && !ctx.Organization) return {.err = errors::New("solutions landing zone is required")};
  // Lookup and login both use the lowered name ("SVC" becomes "svc"), while error messages keep
  // the spelling of the definition.
  const std::string username = utils::ToLower(owner.Username);
  const std::string org_id = owner.SystemScope ? "" : ctx.Organization->Id;
  auto user = plr::user::FindByName(*ctx.Client, username, org_id);
  if (!user) return {.err = user.error()};
  // The outer result says whether the lookup worked, the inner optional whether it found a user.
  // Only the second may set user_missing: Remove drops all records on that flag, which a failed
  // call must not cause.
  if (!*user) return {.err = errors::New("user does not exist"), .user_missing = true};
  if (!(*user)->Enabled) return {.err = errors::New("user is disabled"), .user_disabled = true};
  auto login = ctx.Client->WithCredentials(username, owner.Password, owner.SystemScope ? "system" : ctx.Organization->Name);
  if (!login) return {.err = login.error()};
  return {.client = *login};
}

// The two user errors name the user as the definition writes it and its organization.
errors::Error NamedUserError(const SpecDefinedEntityInstance& spec, const element::Context& ctx, const OwnerClient& o) {
  // Either flag implies that spec.Owner is set and, outside the system scope, that
  // ctx.Organization is too, so both can be dereferenced below. "Off" in the system scope gives
  // "Off@System: user is disabled".
  if (!o.user_missing && !o.user_disabled) return o.err;
  const std::string org = spec.Owner->SystemScope ? "System" : ctx.Organization->Name;
  return errors::Wrap(o.err, fmt::format("{}@{}", spec.Owner->Username, org));
}

std::string TypeId(const SpecDefinedEntityInstance& spec) {
  return plr::rde::GetTypeIdentifier(spec.Vendor, spec.Nss, spec.Version);
}

std::string EntityName(const SpecDefinedEntityInstance& spec, const element::Context& ctx) {
  return spec.Name.empty() ? ctx.ElementName : spec.Name;
}

// The name is a filter and not a key, so a list comes back; the callers read an empty one as
// absent and otherwise take the first match.
errors::Result<std::vector<AnyEntity>> FindByName(const SpecDefinedEntityInstance& spec, const element::Context& ctx,
                                                  const std::string& name) {
  return plr::rde::FindEntities<nlohmann::json>(*ctx.Client, spec.Vendor, spec.Nss, spec.Version, "name==" + name);
}

// False without a log as well, so an existing entity then counts as made by someone else.
bool Logged(const element::Context& ctx, const std::string& name) {
  return ctx.TransactionLog && ctx.TransactionLog->GetValue(name).has_value();
}

// Resolves the entity when it is not yet, and shares it with the global role when one is named.
errors::Status ResolveAndGrant(const SpecDefinedEntityInstance& spec, const element::Context& ctx, plr::Client& owner,
                               const AnyEntity& entity) {
  // A retry can meet an entity that the earlier run had already resolved.
  if (entity.State != plr::rde::kResolved) {
    auto resolved = plr::rde::ResolveEntity(owner, entity.Id);
    if (!resolved) return std::unexpected(resolved.error());
    // A call that succeeds is not enough: content that breaks the type's schema comes back in
    // another state, with the reason in Message.
    if (resolved->State != plr::rde::kResolved) {
      return std::unexpected(errors::Newf("entity instance is invalid: {}", resolved->Message));
    }
  }
  if (!spec.AccessControlRole) return {};
  const std::string& role_name = *spec.AccessControlRole;
  ctx.Logger.WithFields({{"name", ctx.ElementName}, {"typeId", TypeId(spec)}, {"role", role_name}})
      .Debug("Granting access to defined entity instance");
  auto role = plr::role::FindGlobalByName(*ctx.Client, role_name);
  if (!role) return std::unexpected(role.error());
  if (!*role) return std::unexpected(errors::Newf("unable to find global role '{}'", role_name));
  return plr::rde::CreateEntityAccessControl(owner, entity.Id,
                                              {.GrantType = "MembershipAccessControlGrant",
                                               .AccessLevelId = "urn:nebrix:accessLevel:FullControl",
                                               .MemberId = (*role)->Reference.Id});
}

// Creates, records, waits for a post-create hook, resolves and grants.
errors::Status CreateNew(const SpecDefinedEntityInstance& spec, const element::Context& ctx, plr::Client& owner,
                         const AnyEntityType& type, const std::string& name) {
  // Checked before anything is created, because a retry could not recognize an entity made without
  // a log entry and would refuse it.
  if (!ctx.TransactionLog) return std::unexpected(errors::New("defined entity instance needs a transaction log"));
  nlohmann::json content = spec.Entity;
  utils::NormalizeWrittenNumbers(content);
  // Must come before the creation: if the run ends between the two, the entry is what lets the
  // next Create go on with the entity.
  if (auto logged = ctx.TransactionLog->SetData({{name, content}}); !logged) return logged;
  AnyEntity entity = element::NewElementEntity(name, TypeId(spec), std::move(content));
  auto task = element::CreateElementEntity(ctx.Logger, owner, *ctx.Client, spec.Vendor, spec.Nss, spec.Version, entity);
  if (!task) return std::unexpected(task.error());
  // Recorded before the hook and the resolving, so that a failure in either still leaves Remove an
  // id to delete.
  auto recorded = ctx.AddResource(entity.Id, name, false);
  if (!recorded) return std::unexpected(recorded.error());
  // Resolving comes after this wait, so a PostCreate hook has ended by then.
  if (*task && element::HasHook(type, "PostCreate")) {
    if (auto done = element::AwaitEntityTask(*ctx.Client, *task, "Creating entity"); !done) return done;
  }
  return ResolveAndGrant(spec, ctx, owner, entity);
}

// Remove passes null for the type, as it works from ids and loads none; RollbackUpgrade hands over
// the one it has loaded.
errors::Status DeleteOne(const element::Context& ctx, plr::Client& owner, const AnyEntity& entity,
                         const AnyEntityType* known_type) {
  return element::DeleteEntityOfType(ctx.Logger, owner, entity, known_type);
}

errors::Result<AnyEntityType> LoadType(const SpecDefinedEntityInstance& spec, const element::Context& ctx) {
  auto type = plr::rde::GetType(*ctx.Client, TypeId(spec));
  if (!type) return std::unexpected(errors::Wrap(type.error(), fmt::format("error loading entity type {}", TypeId(spec))));
  return type;
}

}  // namespace

void OwnerInfo::Describe(utils::RecordBuilder<OwnerInfo>& r) {
  r.Field("Username", &OwnerInfo::Username, R"(json:"username")");
  r.Field("Password", &OwnerInfo::Password, R"(json:"password")");
  r.Field("SystemScope", &OwnerInfo::SystemScope, R"(json:"systemScope")");
}

void SpecDefinedEntityInstance::Describe(utils::RecordBuilder<SpecDefinedEntityInstance>& r) {
  r.Field("Name", &SpecDefinedEntityInstance::Name, R"(json:"name")");
  r.Field("Vendor", &SpecDefinedEntityInstance::Vendor, R"(json:"vendor")");
  r.Field("Nss", &SpecDefinedEntityInstance::Nss, R"(json:"nss")");
  r.Field("Version", &SpecDefinedEntityInstance::Version, R"(json:"version")");
  r.Field("Entity", &SpecDefinedEntityInstance::Entity, R"(json:"entity")");
  r.Field("Owner", &SpecDefinedEntityInstance::Owner, R"(json:"owner,omitempty")");
  r.Field("AccessControlRole", &SpecDefinedEntityInstance::AccessControlRole, R"(json:"accessControlRole,omitempty")");
}

// The type is loaded first, so an unknown one fails before anything is logged or made. After that
// the name decides: no entity means a new one, an entity with a log entry is a retry to finish,
// and an entity without an entry is refused.
errors::Status SpecDefinedEntityInstance::Create(element::Context& ctx) {
  auto owner = GetOwnerClient(*this, ctx);
  if (!owner.client) return std::unexpected(NamedUserError(*this, ctx, owner));
  ctx.Logger.WithFields({{"name", ctx.ElementName}, {"typeId", TypeId(*this)}}).Debug("Creating defined entity instance");
  auto type = LoadType(*this, ctx);
  if (!type) return std::unexpected(type.error());
  const std::string name = EntityName(*this, ctx);
  auto found = FindByName(*this, ctx, name);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return CreateNew(*this, ctx, *owner.client, *type, name);
  if (!Logged(ctx, name)) return std::unexpected(errors::Newf("entity instance {} already exist", name));
  // Made by an earlier run of this step that may have ended before recording it.
  const AnyEntity& made = found->front();
  auto recorded = ctx.AddResource(made.Id, name, false);
  if (!recorded) return std::unexpected(recorded.error());
  return ResolveAndGrant(*this, ctx, *owner.client, made);
}

errors::Status SpecDefinedEntityInstance::Remove(element::Context& ctx) {
  auto owner = GetOwnerClient(*this, ctx);
  if (owner.user_missing) {
    // Nobody can log in as the owner any more: the entity cannot be deleted, only forgotten.
    auto forgotten = ctx.RemoveAllResource();
    if (!forgotten) return std::unexpected(forgotten.error());
    return {};
  }
  if (!owner.client) return std::unexpected(NamedUserError(*this, ctx, owner));
  // The ids are copied first because RemoveResource changes the records during the loop.
  std::vector<std::string> refs;
  for (const auto* r : ctx.GetResources()) refs.push_back(r->Ref);
  // Newest record first, the reverse of the order in which they were added.
  for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
    auto entity = plr::rde::FindEntity<nlohmann::json>(*owner.client, *it);
    if (!entity) return std::unexpected(entity.error());
    // An entity that is already gone needs no deletion, but its record is still dropped below. A
    // failed read returned above and keeps the record for another try.
    if (*entity) {
      if (auto deleted = DeleteOne(ctx, *owner.client, **entity, nullptr); !deleted) return deleted;
    }
    auto forgotten = ctx.RemoveResource(*it);
    if (!forgotten) return std::unexpected(forgotten.error());
  }
  return {};
}

// Unlike Create, this accepts an existing entity whoever made it, and ends there without recording
// or sharing it.
errors::Status SpecDefinedEntityInstance::Upgrade(element::Context& ctx) {
  auto owner = GetOwnerClient(*this, ctx);
  if (!owner.client) return std::unexpected(NamedUserError(*this, ctx, owner));
  ctx.Logger.WithFields({{"name", ctx.ElementName}, {"typeId", TypeId(*this)}}).Debug("Creating defined entity instance");
  auto type = plr::rde::GetType(*ctx.Client, TypeId(*this));
  if (!type) return std::unexpected(type.error());
  const std::string name = EntityName(*this, ctx);
  auto found = FindByName(*this, ctx, name);
  if (!found) return std::unexpected(found.error());
  // An existing entity keeps its content.
  if (!found->empty()) return {};
  return CreateNew(*this, ctx, *owner.client, *type, name);
}

// Finds the entity by name and not by record, since the upgrade may have stopped after making it
// but before recording its id.
errors::Status SpecDefinedEntityInstance::RollbackUpgrade(element::Context& ctx) {
  auto owner = GetOwnerClient(*this, ctx);
  if (!owner.client) return std::unexpected(NamedUserError(*this, ctx, owner));
  const std::string name = EntityName(*this, ctx);
  // Only what the upgrade step made is undone.
  if (!Logged(ctx, name)) return {};
  auto type = LoadType(*this, ctx);
  if (!type) return std::unexpected(type.error());
  auto found = FindByName(*this, ctx, name);
  if (!found) return std::unexpected(found.error());
  // The log entry precedes the creation, so an entry without an entity can come from an upgrade
  // that failed in between.
  if (found->empty()) return {};
  const AnyEntity& made = found->front();
  if (auto deleted = DeleteOne(ctx, *owner.client, made, &*type); !deleted) return deleted;
  // Only after the deletion succeeded, so that a failed one keeps the record.
  auto forgotten = ctx.RemoveResource(made.Id);
  if (!forgotten) return std::unexpected(forgotten.error());
  return {};
}

}  // namespace yub::addon::elements::rdei
