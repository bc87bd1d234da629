#include "addon-tool/elements/rde/rde.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "addon-tool/elements/element/entity_ops.h"
#include "addon-tool/elements/element/lost_answer.h"
#include "addon-tool/plr/rde/entities.h"
#include "addon-tool/plr/role/role.h"

namespace yub::addon::elements::rde {
namespace {

using plr::rde::AnyEntity;
using plr::rde::AnyEntityType;

constexpr char kTypePrefix[] = "urn:nebrix:type:";
constexpr char kInterfacePrefix[] = "urn:nebrix:interface:";
constexpr char kEntityPrefix[] = "urn:nebrix:entity:";

std::string Joined(const std::string& vendor, const std::string& nss, const std::string& version) {
  return fmt::format("{}:{}:{}", vendor, nss, version);
}

// The log key of an entity: two colons between the prefix and the name.
std::string EntityKey(const std::string& name) { return std::string(kEntityPrefix) + ":" + name; }

template <class T>
errors::Result<std::vector<T>> Read(const element::Context& ctx, const char* sub) {
  return ReadArtifacts<T>(ctx.Client->FileEnv(), ctx.ArtifactDirectory, sub);
}

bool Logged(const element::Context& ctx, const std::string& key) {
  return ctx.TransactionLog && ctx.TransactionLog->GetValue(key).has_value();
}

errors::Status NeedsLog(const element::Context& ctx) {
  if (ctx.TransactionLog) return {};
  return std::unexpected(errors::New("defined entity element needs a transaction log"));
}

// Writes the object into the step's log under the key before it is made.
template <class T>
errors::Status LogIntent(const element::Context& ctx, const std::string& key, const T& object) {
  auto encoded = utils::EncodeJsonValue(utils::TypeOf<T>(), &object);
  if (!encoded) return std::unexpected(errors::Wrap(encoded.error()));
  return ctx.TransactionLog->SetData({{key, std::move(*encoded)}});
}

errors::Status Recorded(const errors::Result<bool>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Records an object found on the platform: as made by this step when the step's log holds its
// key, else as there before. A lenient pass (an upgrade) keeps the flag of an object the instance
// records already, so that its own objects stay its own across versions.
errors::Status RecordFound(const element::Context& ctx, const std::string& ref, const std::string& name, bool strict) {
  bool external = !Logged(ctx, ref);
  if (!strict && ctx.Resources) {
    if (const instance::Resource* known = ctx.Resources->Find(ref)) external = known->External;
  }
  return Recorded(ctx.AddResource(ref, name, external));
}

// One object a pass declares, an interface or a type: its kind's word for the log texts, its
// identifier, its record name and the logger with its identifier field.
struct Declaration {
  const char* what;  // "interface", "type"
  std::string id;
  std::string name;
  logging::Logger log;
};

// Makes sure the declared object exists and is recorded: found, it is recorded as made by this
// step or not (RecordFound); missing, its intent is logged, make() creates it and it is recorded
// as made. False when a lenient pass ends at a failed look-up.
template <class Object, class Find, class Make>
errors::Result<bool> Declare(const element::Context& ctx, bool strict, const Declaration& d, const Find& find,
                             const Object& wanted, const Make& make) {
  auto found = find(*ctx.Client, d.id);
  if (!found) {
    if (strict) return std::unexpected(found.error());
    return false;
  }
  if (*found) {
    d.log.Debug(fmt::format("Defined entity {} already exist", d.what));
    if (auto s = RecordFound(ctx, d.id, d.name, strict); !s) return std::unexpected(s.error());
    return true;
  }
  d.log.Debug(fmt::format("Creating defined entity {}", d.what));
  Object made = wanted;
  if (auto s = LogIntent(ctx, d.id, made); !s) return std::unexpected(s.error());
  auto create = [&](Object& o) { return make(*ctx.Client, o); };
  auto lookup = [&]() { return find(*ctx.Client, d.id); };
  if (auto s = element::CreateOrFindMade(d.log, d.what, made, create, lookup); !s) return std::unexpected(s.error());
  if (auto s = Recorded(ctx.AddResource(d.id, d.name, false)); !s) return std::unexpected(s.error());
  return true;
}

errors::Status InterfacePass(const element::Context& ctx, bool strict) {
  auto files = Read<localInterface>(ctx, "interfaces");
  if (!files) return std::unexpected(files.error());
  for (const auto& file : *files) {
    const plr::rde::Interface& local = file.Interface;
    const std::string id = local.GetIdentifier();
    const Declaration d{.what = "interface",
                        .id = id,
                        .name = "interface:" + Joined(local.Vendor, local.Nss, local.Version),
                        .log = ctx.Logger.WithFields({{"interfaceId", id}})};
    const plr::rde::Interface wanted{.Id = "", .Name = local.Name, .Version = local.Version, .Vendor = local.Vendor,
                                     .Nss = local.Nss, .Readonly = local.Readonly};
    auto declared = Declare(ctx, strict, d, plr::rde::FindInterfaceById, wanted, plr::rde::CreateInterface);
    if (!declared) return std::unexpected(declared.error());
    if (!*declared) return {};
    if (!file.Behaviors.empty()) {
      d.log.Debug("Creating defined entity interface behaviors");
      if (auto s = plr::rde::RealizeInterfaceBehaviors(*ctx.Client, id, file.Behaviors); !s) return s;
    }
  }
  return {};
}

// The caller's role gets every right of the type's namespace, and the client a new token when
// rights were added, so that its next calls (the entities of the type) carry them.
errors::Status GrantNamespace(const element::Context& ctx, const AnyEntityType& type) {
  auto added = plr::role::AssignRightsByNamespaceToClientUserRole(*ctx.Client, *ctx.Client, type.GetNamespace(), true);
  if (!added) return std::unexpected(added.error());
  return {};
}

errors::Status TypePass(const element::Context& ctx, bool strict) {
  auto files = Read<localEntityType>(ctx, "types");
  if (!files) return std::unexpected(files.error());
  for (const auto& file : *files) {
    const AnyEntityType& local = file.EntityType;
    const std::string id = local.GetIdentifier();
    const Declaration d{.what = "type",
                        .id = id,
                        .name = "type:" + Joined(local.Vendor, local.Nss, local.Version),
                        .log = ctx.Logger.WithFields({{"typeId", id}})};
    AnyEntityType wanted = local;
    wanted.Id.clear();
    auto declared = Declare(ctx, strict, d, plr::rde::FindTypeById, wanted, plr::rde::CreateType);
    if (!declared) return std::unexpected(declared.error());
    if (!*declared) return {};
    // After the type exists: Pellory makes a type's rights together with the type.
    if (auto s = GrantNamespace(ctx, local); !s) return s;
    if (!file.AccessControls.empty()) {
      d.log.Debug("Assigning access controls for behaviors");
      if (auto s = plr::rde::RealizeTypeBehaviorAccessControls(*ctx.Client, id, file.AccessControls); !s) return s;
    }
  }
  return {};
}

errors::Status GrantRole(const element::Context& ctx, const localInstance& file, const std::string& type_id,
                         const AnyEntity& entity) {
  const std::string& role_name = *file.AccessControlRole;
  ctx.Logger.WithFields({{"name", file.Name}, {"typeId", type_id}, {"role", role_name}})
      .Debug("Granting access to defined entity instance");
  auto role = plr::role::FindGlobalByName(*ctx.Client, role_name);
  if (!role) return std::unexpected(role.error());
  if (!*role) return std::unexpected(errors::Newf("unable to find global role '{}'", role_name));
  return plr::rde::CreateEntityAccessControl(*ctx.Client, entity.Id,
                                              {.GrantType = "MembershipAccessControlGrant",
                                               .AccessLevelId = "urn:nebrix:accessLevel:FullControl",
                                               .MemberId = (*role)->Reference.Id});
}

errors::Status EntityPass(const element::Context& ctx) {
  auto files = Read<localInstance>(ctx, "instances");
  if (!files) return std::unexpected(files.error());
  for (const auto& file : *files) {
    const std::string type_id = file.TypeId();
    ctx.Logger.WithFields({{"name", ctx.ElementName}, {"typeId", type_id}}).Debug("Creating defined entity instance");
    auto type = plr::rde::GetType(*ctx.Client, type_id);
    if (!type) return std::unexpected(type.error());
    auto found = plr::rde::FindEntities<nlohmann::json>(*ctx.Client, type->Vendor, type->Nss, type->Version,
                                                        "name==" + file.Name);
    if (!found) return std::unexpected(found.error());
    const std::string key = EntityKey(file.Name);
    AnyEntity entity;
    if (!found->empty()) {
      entity = std::move(found->front());
      if (auto s = Recorded(ctx.AddResource(entity.Id, entity.Name, !Logged(ctx, key))); !s) return s;
    } else {
      nlohmann::json content = file.Entity;
      utils::NormalizeWrittenNumbers(content);
      entity = element::NewElementEntity(file.Name, type_id, std::move(content));
      if (auto s = LogIntent(ctx, key, entity); !s) return s;
      auto task = element::CreateElementEntity(ctx.Logger, *ctx.Client, *ctx.Client, type->Vendor, type->Nss,
                                               type->Version, entity);
      if (!task) return std::unexpected(task.error());
      if (auto s = Recorded(ctx.AddResource(entity.Id, file.Name, false)); !s) return s;
      if (*task && element::HasHook(*type, "PostCreate")) {
        if (auto s = element::AwaitEntityTask(*ctx.Client, *task, "Creating entity"); !s) return s;
      }
    }
    if (entity.State != plr::rde::kResolved) {
      auto resolved = plr::rde::ResolveEntity(*ctx.Client, entity.Id);
      if (!resolved) return std::unexpected(resolved.error());
      if (resolved->State != plr::rde::kResolved) {
        return std::unexpected(errors::Newf("entity instance is invalid: {}", resolved->Message));
      }
    }
    if (file.AccessControlRole) {
      if (auto s = GrantRole(ctx, file, type_id, entity); !s) return s;
    }
  }
  return {};
}

// Deletes the type with every entity of it; nothing when it is gone.
errors::Status DeleteTypeRef(const element::Context& ctx, const std::string& ref) {
  auto found = plr::rde::FindTypeById(*ctx.Client, ref);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  const AnyEntityType& type = **found;
  auto entities = plr::rde::FindEntities<nlohmann::json>(*ctx.Client, type.Vendor, type.Nss, type.Version, "");
  if (!entities) return std::unexpected(entities.error());
  for (const auto& e : *entities) {
    if (auto s = element::DeleteEntityOfType(ctx.Logger, *ctx.Client, e, &type); !s) return s;
  }
  ctx.Logger.WithFields({{"typeId", ref}}).Debug("Deleting defined entity type");
  return plr::rde::DeleteType(*ctx.Client, type.Id.empty() ? ref : type.Id);
}

errors::Status DeleteInterfaceRef(const element::Context& ctx, const std::string& ref) {
  auto found = plr::rde::FindInterfaceById(*ctx.Client, ref);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  ctx.Logger.WithFields({{"interfaceId", ref}}).Debug("Deleting defined entity interface");
  return plr::rde::DeleteInterface(*ctx.Client, (*found)->Id.empty() ? ref : (*found)->Id);
}

// Only an entity that Pellory reports not found is gone; any other failed read keeps the record.
errors::Status DeleteEntityRef(const element::Context& ctx, const std::string& ref) {
  auto found = plr::rde::FindEntity<nlohmann::json>(*ctx.Client, ref);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  return element::DeleteEntityOfType(ctx.Logger, *ctx.Client, **found, nullptr);
}

// The element's records, newest first, as copies: forgetting one changes the list.
std::vector<instance::Resource> RecordsNewestFirst(const element::Context& ctx) {
  std::vector<instance::Resource> out;
  for (const auto* r : ctx.GetResources()) out.push_back(*r);
  return std::vector<instance::Resource>(out.rbegin(), out.rend());
}

// What the artifact folder declares: the identifiers of its interfaces and types, and each
// entity as its type identifier and name; none when the folder cannot be read.
struct Declared {
  std::set<std::string> ids;
  std::set<std::pair<std::string, std::string>> entities;
};

std::optional<Declared> DeclaredBy(const element::Context& ctx) {
  auto interfaces = Read<localInterface>(ctx, "interfaces");
  auto types = Read<localEntityType>(ctx, "types");
  auto instances = Read<localInstance>(ctx, "instances");
  if (!interfaces || !types || !instances) return std::nullopt;
  Declared out;
  for (const auto& i : *interfaces) out.ids.insert(i.Interface.GetIdentifier());
  for (const auto& t : *types) out.ids.insert(t.EntityType.GetIdentifier());
  for (const auto& e : *instances) out.entities.emplace(e.TypeId(), e.Name);
  return out;
}

// An entity the instance made that the folder no longer declares is deleted, so that nothing of
// the instance outlives its removal; true when its record is to be forgotten (deleted or gone).
// A declared one, and one whose read or deletion failed, keeps its record.
bool DropUndeclaredEntity(const element::Context& ctx, const Declared& declared, const std::string& ref) {
  auto found = plr::rde::FindEntity<nlohmann::json>(*ctx.Client, ref);
  if (!found) return false;
  if (!*found) return true;
  if (declared.entities.contains({(*found)->EntityType, (*found)->Name})) return false;
  return static_cast<bool>(element::DeleteEntityOfType(ctx.Logger, *ctx.Client, **found, nullptr));
}

// The clean-up after an upgrade and the undoing of a failed one: deletes the types, interfaces
// and entities that pick() picks and forgets their records; a failed deletion keeps the record
// and the next one follows. Other records that pick() picks are only forgotten.
template <class Pick>
errors::Status DropRecords(const element::Context& ctx, const Pick& pick) {
  auto declared = DeclaredBy(ctx);
  if (!declared) return {};
  for (const auto& r : RecordsNewestFirst(ctx)) {
    if (!pick(*declared, r) || r.External || ctx.IsResourceReferencedBySiblings(r.Ref)) continue;
    if (r.Ref.starts_with(kTypePrefix)) {
      if (!DeleteTypeRef(ctx, r.Ref)) continue;
    } else if (r.Ref.starts_with(kInterfacePrefix)) {
      if (!DeleteInterfaceRef(ctx, r.Ref)) continue;
    } else if (r.Ref.starts_with(kEntityPrefix)) {
      if (!DropUndeclaredEntity(ctx, *declared, r.Ref)) continue;
    }
    if (auto s = Recorded(ctx.RemoveResource(r.Ref)); !s) return s;
  }
  return {};
}

}  // namespace

void localInterface::Describe(utils::RecordBuilder<localInterface>& r) {
  r.Embedded("Interface", &localInterface::Interface);
  r.Field("Behaviors", &localInterface::Behaviors, R"(json:"behaviors")");
}

void localEntityType::Describe(utils::RecordBuilder<localEntityType>& r) {
  r.Embedded("EntityType", &localEntityType::EntityType);
  r.Field("AccessControls", &localEntityType::AccessControls, R"(json:"accessControls")");
}

void localInstance::Describe(utils::RecordBuilder<localInstance>& r) {
  r.Field("Name", &localInstance::Name, R"(json:"name")");
  r.Field("Vendor", &localInstance::Vendor, R"(json:"vendor,omitempty")");
  r.Field("Nss", &localInstance::Nss, R"(json:"nss,omitempty")");
  r.Field("Version", &localInstance::Version, R"(json:"version,omitempty")");
  r.Field("EntityType", &localInstance::EntityType, R"(json:"entityType,omitempty")");
  r.Field("Entity", &localInstance::Entity, R"(json:"entity")");
  r.Field("AccessControlRole", &localInstance::AccessControlRole, R"(json:"accessControlRole,omitempty")");
}

std::string localInstance::TypeId() const {
  return EntityType.empty() ? plr::rde::GetTypeIdentifier(Vendor, Nss, Version) : EntityType;
}

void SpecDefinedEntity::Describe(utils::RecordBuilder<SpecDefinedEntity>&) {}

errors::Status SpecDefinedEntity::Create(element::Context& ctx) {
  if (auto s = NeedsLog(ctx); !s) return s;
  if (auto s = InterfacePass(ctx, true); !s) return s;
  if (auto s = TypePass(ctx, true); !s) return s;
  return EntityPass(ctx);
}

errors::Status SpecDefinedEntity::Upgrade(element::Context& ctx) {
  if (auto s = NeedsLog(ctx); !s) return s;
  if (auto s = InterfacePass(ctx, false); !s) return s;
  return TypePass(ctx, false);
}

errors::Status SpecDefinedEntity::Remove(element::Context& ctx) {
  for (const auto& r : RecordsNewestFirst(ctx)) {
    if (!r.External && !ctx.IsResourceReferencedBySiblings(r.Ref)) {
      errors::Status deleted;
      if (r.Ref.starts_with(kTypePrefix)) {
        deleted = DeleteTypeRef(ctx, r.Ref);
      } else if (r.Ref.starts_with(kInterfacePrefix)) {
        deleted = DeleteInterfaceRef(ctx, r.Ref);
      } else if (r.Ref.starts_with(kEntityPrefix)) {
        deleted = DeleteEntityRef(ctx, r.Ref);
      }
      if (!deleted) return deleted;
    }
    if (auto s = Recorded(ctx.RemoveResource(r.Ref)); !s) return s;
  }
  return {};
}

errors::Status SpecDefinedEntity::CommitUpgrade(element::Context& ctx) {
  // What the new version no longer declares goes, entities the instance made included.
  return DropRecords(ctx, [](const Declared& declared, const instance::Resource& r) {
    return !declared.ids.contains(r.Ref);
  });
}

errors::Status SpecDefinedEntity::RollbackUpgrade(element::Context& ctx) {
  // Only what the failed upgrade step made goes: declared by that version and written into the
  // step's log before it was made. A type both versions declare stays, and with it its entities.
  return DropRecords(ctx, [&ctx](const Declared& declared, const instance::Resource& r) {
    return declared.ids.contains(r.Ref) && Logged(ctx, r.Ref);
  });
}

}  // namespace yub::addon::elements::rde
