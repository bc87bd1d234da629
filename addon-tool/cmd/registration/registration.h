// The add-on record of the local solution folder's add-on version, registered, repaired or left as
// it is, with its ISO image in the Solutions Organization's catalog: what `create solution` runs,
// and what the instance operations run to make sure their add-on is registered. `delete solution`
// shares the context.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "addon-tool/analytics/analytics.h"
#include "addon-tool/entity/entity.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/solution/addon.h"
#include "addon-tool/solution/folder.h"
#include "addon-tool/solution/manifest.h"
#include "addon-tool/solution/org/org.h"
#include "addon-tool/solution/vendor_chain.h"

namespace yub::addon::cmd::registration {

namespace sol = ::yub::addon::solution;

// What the realization and the deletion share. The add-on name (the record's name and its ISO
// image's) is the manifest's Identifier().
struct Context {
  plr::ClientPtr Client;
  sol::SolutionFolder* Folder = nullptr;
  std::shared_ptr<analytics::Collector> Usage = std::make_shared<analytics::VoidCollector>();
  entity::TypeList<sol::Solution> Types;                // the add-on type's versions, newest first
  std::optional<entity::Entity<sol::Solution>> Entity;  // the add-on record, once found or made;
                                                        // its Object() is the add-on payload
  std::shared_ptr<const sol::Manifest> Manifest;
  std::optional<sol::org::Organization> Organization;
  std::optional<entity::Entity<sol::org::Organization>> OrganizationEntity;
  std::shared_ptr<sol::VendorCertificateChain> Chain;
  std::string Icon;  // data URI, empty when the folder has none

  // Finds the add-on record by name over every version of Types; true when one was bound.
  errors::Result<bool> loadRemoteSolution();
  // Binds the first Solutions Organization record, after the caller was granted its type's
  // rights; true when one is held.
  errors::Result<bool> loadSolutionsOrganization();
};

struct CreateContext : Context {
  std::string IsoPath;  // empty: no ISO image

  // Checks the folder and the vendor's trust, declares the record types where missing, finds the
  // record and the Solutions Organization, then creates, repairs or leaves the record; an ISO
  // image goes into the organization's catalog before the record that names it is written.
  errors::Status Realize();
};

// The realization for a caller with a client: the folder's add-on record created, repaired or
// left as it is, the ISO image (none for an empty path) in the catalog. The realized context, or
// the first error.
errors::Result<CreateContext> RealizeSolution(sol::SolutionFolder& folder, std::shared_ptr<analytics::Collector> usage,
                                              plr::ClientPtr client, std::string iso_path);

}  // namespace yub::addon::cmd::registration
