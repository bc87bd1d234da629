// The element kind "defined-entity-instance": one defined entity of a type that exists already,
// its content given by the (templated) definition, optionally created and owned by a named user who
// logs in for it, and optionally shared with a global role. The entity is recorded for the
// instance and removed with it; an entity of the same name that this step did not make is never
// adopted, and an upgrade leaves an existing entity as it is.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "addon-tool/elements/element/context.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::elements::rdei {

// The user who creates and owns the entity; the password serves the login only.
struct OwnerInfo {
  std::string Username;
  std::string Password;
  bool SystemScope = false;  // a user of the provider organization, not of the solutions one
  static void Describe(utils::RecordBuilder<OwnerInfo>& r);
};

struct SpecDefinedEntityInstance {
  std::string Name;  // the element's name when empty
  std::string Vendor;
  std::string Nss;
  std::string Version;
  nlohmann::json Entity;  // the content, sent as it is
  std::optional<OwnerInfo> Owner;
  std::optional<std::string> AccessControlRole;  // a global role that gets full control
  static void Describe(utils::RecordBuilder<SpecDefinedEntityInstance>& r);

  errors::Status Create(element::Context& ctx);
  errors::Status Remove(element::Context& ctx);
  errors::Status Clean(element::Context& ctx) { return Remove(ctx); }
  errors::Status Upgrade(element::Context& ctx);
  errors::Status CommitUpgrade(element::Context&) { return {}; }
  errors::Status RollbackUpgrade(element::Context& ctx);
};

}  // namespace yub::addon::elements::rdei
