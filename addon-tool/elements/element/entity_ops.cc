/*
 * Creates and deletes the defined entities of element kinds. Creation hands CreateOrFindMade two
 * callbacks, one that creates and one that searches, and returns the task that the first one left
 * behind. Deletion runs from DeleteEntityOfType, which decides about hooks from the type, through
 * DeleteElementEntity, which may try twice, to a single request whose task is awaited.
 */
#include "addon-tool/elements/element/entity_ops.h"

#include "addon-tool/elements/element/lost_answer.h"

namespace yub::addon::elements::element {

plr::rde::AnyEntity NewElementEntity(const std::string& name, const std::string& type_id, nlohmann::json content) {
  plr::rde::AnyEntity e;
  e.Name = name;
  e.EntityType = type_id;
  e.Owner = plr::rde::EntityOwner{};
  e.Org = plr::rde::EntityOrg{};
  e.Content = std::move(content);
  return e;
}

errors::Result<plr::rde::OptionalTask> CreateElementEntity(const logging::Logger& logger, plr::Client& owner,
                                                          plr::Client& reader, const std::string& vendor,
                                                          const std::string& nss, const std::string& version,
                                                          plr::rde::AnyEntity& entity) {
  // Filled by a successful create call alone. When the entity is found by the search instead, it
  // stays empty, and AwaitEntityTask then returns at once.
  plr::rde::OptionalTask task;
  auto create = [&](plr::rde::AnyEntity& e) -> errors::Status {
    auto t = plr::rde::CreateEntity(owner, e);
    if (!t) return std::unexpected(t.error());
    task = std::move(*t);
    return {};
  };
  // Searches with the reader's login, which may differ from the owner's. No match is an empty
  // result, not an error; of several matches the first is taken.
  auto find = [&]() -> errors::Result<std::optional<plr::rde::AnyEntity>> {
    auto found = plr::rde::FindEntities<nlohmann::json>(reader, vendor, nss, version, "name==" + entity.Name);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::optional<plr::rde::AnyEntity>();
    return std::optional<plr::rde::AnyEntity>(std::move(found->front()));
  };
  if (auto made = CreateOrFindMade(logger, "entity", entity, create, find); !made) return std::unexpected(made.error());
  return task;
}

errors::Status AwaitEntityTask(plr::Client& client, const plr::rde::OptionalTask& task, const std::string& message,
                               bool silent) {
  if (!task) return {};
  auto done = task->Await(client, "", plr::task::AwaitOptions{.Silent = silent, .Undetermined = true, .Message = message});
  if (!done) return std::unexpected(done.error());
  return {};
}

namespace {

errors::Status DeleteOnce(plr::Client& client, const std::string& id, bool invoke_hooks) {
  auto task = plr::rde::DeleteEntity(client, id, invoke_hooks);
  if (!task) return std::unexpected(task.error());
  // A refused request and a failed task come back as the same kind of status, so the caller's
  // second attempt covers a hook that fails while the task runs.
  return AwaitEntityTask(client, *task, "Deleting entity", !invoke_hooks);
}

}  // namespace

errors::Status DeleteElementEntity(plr::Client& client, const plr::rde::AnyEntity& entity, bool invoke_hooks) {
  // The state is the one in the caller's copy, which is not read anew here.
  if (entity.State == plr::rde::kPreCreated) (void)plr::rde::ResolveEntity(client, entity.Id);
  auto deleted = DeleteOnce(client, entity.Id, invoke_hooks);
  // Without hooks the first outcome is final. With them, the first error is dropped in favour of
  // the second attempt's outcome.
  if (deleted || !invoke_hooks) return deleted;
  return DeleteOnce(client, entity.Id, false);
}

bool HasHook(const plr::rde::AnyEntityType& type, const char* hook) { return type.Hooks && type.Hooks->contains(hook); }

errors::Status DeleteEntityOfType(const logging::Logger& logger, plr::Client& client,
                                  const plr::rde::AnyEntity& entity, const plr::rde::AnyEntityType* known_type) {
  logger.WithFields({{"name", entity.Name}, {"typeId", entity.EntityType}}).Debug("Deleting defined entity instance");
  // Declared outside the branch because known_type may point at it and is still used after the
  // branch ends.
  plr::rde::AnyEntityType read;
  if (!known_type) {
    auto type = plr::rde::GetType(client, entity.EntityType);
    if (!type) return std::unexpected(type.error());
    read = std::move(*type);
    known_type = &read;
  }
  const bool hooks = HasHook(*known_type, "PreDelete");
  logger.WithFields({{"entityId", entity.Id}, {"invokeHooks", hooks}}).Debug("Deleting defined entity instance");
  return DeleteElementEntity(client, entity, hooks);
}

}  // namespace yub::addon::elements::element
