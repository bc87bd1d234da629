// The element kind "role": a role of the instance in Pellory with the definition's rights, either a
// global role (a provider template, published like a bundle), a tenant role of the Solutions
// Organization (in its tenant context) or, with systemScope, a role of the provider's own
// organization.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "addon-tool/elements/element/context.h"
#include "addon-tool/elements/right/holder.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::elements::role {

// The bundle key of every role the kind creates.
inline constexpr char kUndefinedBundleKey[] = "com.halvek.nebrix.undefined.key";

struct SpecRole {
  std::string Name;
  std::string Description;
  bool Global = false;
  bool SystemScope = false;  // only when not global
  std::vector<std::string> Rights;
  std::optional<right::PublishInfo> Publish;  // only for a global role
  static void Describe(utils::RecordBuilder<SpecRole>& r);

  errors::Status Create(element::Context& ctx);
  // A global role with publishing settings published again; nothing for any other role.
  errors::Status PublishToTenants(element::Context& ctx);
  // Deletes the role of each record the element made, newest first, and forgets the records.
  errors::Status Remove(element::Context& ctx);
  errors::Status Clean(element::Context& ctx) { return Remove(ctx); }
  errors::Status Upgrade(element::Context& ctx);
  errors::Status CommitUpgrade(element::Context&) { return {}; }
  errors::Status RollbackUpgrade(element::Context& ctx);
};

}  // namespace yub::addon::elements::role
