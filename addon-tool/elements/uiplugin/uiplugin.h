// The element kind "ui-plugin": the user-interface plug-in zip of the element's artifact folder
// registered in Pellory, uploaded, and published to the organizations that the definition's
// publish settings and the instance's scope name. A registration of the same name, vendor and
// version that was there before is adopted as external: recorded, never published, never deleted.
// An upgrade registers the new version's plug-in beside the old one and carries the old one's
// scope and publication over; the commit deletes the old registration, a rollback the new one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "addon-tool/elements/element/context.h"
#include "addon-tool/elements/right/holder.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::elements::uiplugin {

// Publish to the Solutions Organization and/or the instance's tenants (the rights-bundle kind's
// settings of the same keys).
using PublishInfo = right::PublishInfo;

// The plug-in's own description, "manifest.json" inside the zip; keys match the field names
// without regard to case.
struct Manifest {
  std::string Urn;
  std::string Name;
  std::string ContainerVersion;
  std::string Version;
  std::string ManifestVersion;
  std::vector<std::string> Scope;  // "tenant", "service-provider", any letter case
  std::string Description;
  std::string Vendor;
  std::string License;
  std::string Link;
  static void Describe(utils::RecordBuilder<Manifest>& r);
};

struct SpecUiPlugin {
  std::optional<PublishInfo> Publish;
  static void Describe(utils::RecordBuilder<SpecUiPlugin>& r);

  // Registers (or adopts, or goes on with the registration an earlier try of this step made),
  // uploads when no file is there yet, and publishes what is not external.
  errors::Status Create(element::Context& ctx);
  // The publish instance operation: the registration of the zip's manifest published again,
  // unless the element records it as external.
  errors::Status PublishToTenants(element::Context& ctx);
  // Deletes each recorded registration that is neither external nor a sibling's, and forgets
  // every record. Needs no artifact.
  errors::Status Remove(element::Context& ctx);
  errors::Status Clean(element::Context& ctx) { return Remove(ctx); }
  // With the new version's artifact: its registration beside the running one, which gives it
  // its scope and publication.
  errors::Status Upgrade(element::Context& ctx);
  // Deletes every recorded registration but the new version's (external and siblings' kept).
  errors::Status CommitUpgrade(element::Context& ctx);
  // Deletes the failed version's registration when the element made it.
  errors::Status RollbackUpgrade(element::Context& ctx);
};

}  // namespace yub::addon::elements::uiplugin
