// The element kind "rights-bundle": a rights bundle of the instance in Pellory with the
// definition's rights (and the rights they imply), published to the Solutions Organization and the
// instance's tenants as the definition asks; the one kind whose definition may change between
// add-on versions. Bundles are provider objects: no call carries an organization scope.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "addon-tool/elements/element/context.h"
#include "addon-tool/elements/right/holder.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::elements::right {

struct SpecRightsBundle {
  std::string Name;
  std::string Description;
  std::vector<std::string> Rights;
  std::optional<PublishInfo> Publish;
  static void Describe(utils::RecordBuilder<SpecRightsBundle>& r);

  errors::Status Create(element::Context& ctx);
  // The publish instance operation: the bundle of the definition's name published again.
  errors::Status PublishToTenants(element::Context& ctx);
  // Deletes the bundle of each record the element made, newest first, and forgets the records.
  errors::Status Remove(element::Context& ctx);
  errors::Status Clean(element::Context& ctx) { return Remove(ctx); }
  errors::Status Upgrade(element::Context& ctx);
  errors::Status CommitUpgrade(element::Context&) { return {}; }
  errors::Status RollbackUpgrade(element::Context& ctx);
};

}  // namespace yub::addon::elements::right
