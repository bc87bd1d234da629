// The element kind "defined-entity": the interfaces, entity types and entities that JSON files
// of the element's artifact folder declare ("interfaces", "types", "instances"). Create makes
// them in that order and records each for the instance; the caller's role gets the rights of
// every type's namespace. Upgrade adds what a new version brings, its clean-up drops what the new
// version no longer declares, and removal deletes, newest first, what the instance made, with
// every entity of each type it deletes. The definition itself carries nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/elements/element/context.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"
#include "addon-tool/plr/rde/types.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::elements::rde {

// A file of "interfaces": the interface and the behaviors it should have.
struct localInterface {
  plr::rde::Interface Interface;
  std::vector<plr::rde::InterfaceBehavior> Behaviors;
  static void Describe(utils::RecordBuilder<localInterface>& r);
};

// A file of "types": the type and the access controls of its behaviors.
struct localEntityType {
  plr::rde::AnyEntityType EntityType;
  std::vector<plr::rde::EntityTypeBehaviorAccessControl> AccessControls;
  static void Describe(utils::RecordBuilder<localEntityType>& r);
};

// A file of "instances": one entity. Its type is EntityType when given, else the type of its
// vendor, nss and version.
struct localInstance {
  std::string Name;
  std::string Vendor;
  std::string Nss;
  std::string Version;
  std::string EntityType;
  nlohmann::json Entity;
  std::optional<std::string> AccessControlRole;  // a global role that gets full control
  static void Describe(utils::RecordBuilder<localInstance>& r);

  std::string TypeId() const;
};

// The files of one sub-folder of the artifact folder: every file below it whose extension is
// ".json" in any letter case, depth first with each folder's entries in name order; symbolic
// links are not followed and a missing sub-folder has none. Each file's first JSON value is
// decoded into the record; a failure is returned wrapped.
template <class T>
errors::Result<std::vector<T>> ReadArtifacts(platform::Env& env, const std::string& artifact_dir,
                                             const std::string& sub);

struct SpecDefinedEntity {
  static void Describe(utils::RecordBuilder<SpecDefinedEntity>& r);

  errors::Status Create(element::Context& ctx);
  errors::Status Remove(element::Context& ctx);
  errors::Status Clean(element::Context& ctx) { return Remove(ctx); }
  errors::Status Upgrade(element::Context& ctx);
  errors::Status CommitUpgrade(element::Context& ctx);
  errors::Status RollbackUpgrade(element::Context& ctx);
};

}  // namespace yub::addon::elements::rde
