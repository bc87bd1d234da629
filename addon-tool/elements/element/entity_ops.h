// Defined entities that element kinds make for an instance: their creation with the intent
// written first into the step's log, and their deletion.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "addon-tool/errors/errors.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/rde/entities.h"
#include "addon-tool/plr/rde/types.h"

namespace yub::addon::elements::element {

// An entity {name, entityType, empty owner and org, content} ready for creation.
plr::rde::AnyEntity NewElementEntity(const std::string& name, const std::string& type_id, nlohmann::json content);

// Creates the entity (of the type vendor:nss:version) under the owner's login; after a lost
// answer, the entity of that type and its name that the reader finds is taken as the one made (element::CreateOrFindMade), without task.
// The creation's task, none when there is nothing to wait for.
errors::Result<plr::rde::OptionalTask> CreateElementEntity(const logging::Logger& logger, plr::Client& owner,
                                                          plr::Client& reader, const std::string& vendor,
                                                          const std::string& nss, const std::string& version,
                                                          plr::rde::AnyEntity& entity);

// Waits for an entity task with an indicator of undetermined length; none is no wait.
errors::Status AwaitEntityTask(plr::Client& client, const plr::rde::OptionalTask& task, const std::string& message,
                               bool silent = false);

// Deletes the entity: a pre-created one is resolved first (outcome ignored); with hooks, Pellory
// runs the type's hooks and a failure leads to one more deletion without them, whose outcome is
// returned. The deletion's task is awaited ("Deleting entity"; silent without hooks).
errors::Status DeleteElementEntity(plr::Client& client, const plr::rde::AnyEntity& entity, bool invoke_hooks);

// The type declares a hook of that name ("PostCreate", "PreDelete").
bool HasHook(const plr::rde::AnyEntityType& type, const char* hook);

// Deletes the entity as DeleteElementEntity does, with hooks exactly when its type has a
// "PreDelete" hook; the type is read when none is given (its failure returned).
errors::Status DeleteEntityOfType(const logging::Logger& logger, plr::Client& client,
                                  const plr::rde::AnyEntity& entity, const plr::rde::AnyEntityType* known_type);

}  // namespace yub::addon::elements::element
