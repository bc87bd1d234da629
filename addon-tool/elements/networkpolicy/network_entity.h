// What the network-policy and service kinds share: each asks the network manager of a data
// centre of the solutions organization for something by creating a defined entity of a platform
// type (vendor halvek, the organization record's type version) that names the manager, and
// deletes it on removal. The entity is named after the add-on, its version, the instance and the
// element, which is also the step's log key.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "addon-tool/elements/element/context.h"
#include "addon-tool/errors/errors.h"

namespace yub::addon::elements::networkpolicy {

struct NetworkEntityKind {
  std::string nss;       // "network_policy", "service"
  std::string what;      // in "network manager <what> <name> already exist"
  std::string creating;  // the wait's message
  std::string deleting;  // the debug line of a deletion
};

// "<vendor>.<name>-<version>-<instance>-<element>".
std::string DerivedName(const element::Context& ctx);

// The entity whose content is made from the data centre's network manager id; an entity of the
// name that this step's log does not know fails, one it knows is recorded and kept.
errors::Status CreateNetworkEntity(element::Context& ctx, const NetworkEntityKind& kind, const std::string& vdc,
                                   const std::function<nlohmann::json(const std::string&)>& content);
// Deletes the entity of every record of the element, newest first, and forgets the record; an
// entity that is gone is only forgotten, one that cannot be read ends it with the record kept.
errors::Status RemoveNetworkEntities(element::Context& ctx, const NetworkEntityKind& kind);

// The operations of both kinds. The kind's record has the field Vdc, a static Kind() and the entity
// content Content(network manager id). Neither kind can be upgraded: Upgrade fails, and its
// rollback has nothing to undo.
template <class Spec>
struct NetworkEntityOperations {
  errors::Status Create(element::Context& ctx) {
    const Spec& spec = static_cast<const Spec&>(*this);
    return CreateNetworkEntity(ctx, Spec::Kind(), spec.Vdc,
                               [&spec](const std::string& manager) { return spec.Content(manager); });
  }
  errors::Status Remove(element::Context& ctx) { return RemoveNetworkEntities(ctx, Spec::Kind()); }
  errors::Status Clean(element::Context& ctx) { return Remove(ctx); }
  errors::Status Upgrade(element::Context&) { return std::unexpected(errors::New("not implemented")); }
  errors::Status CommitUpgrade(element::Context&) { return {}; }
  errors::Status RollbackUpgrade(element::Context&) { return {}; }
};

}  // namespace yub::addon::elements::networkpolicy
