// Pellory organizations as the add-on tool reads them (never sent), and their look-up by name.
// No organization scope on the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/reference.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr::org {

struct Organization {
  EntityReference Reference;  // "id", "name", "href", "type"
  std::string DisplayName;
  std::string Description;
  bool IsEnabled = false;
  int64_t OrgVdcCount = 0;
  int64_t CatalogCount = 0;
  int64_t QuelmCount = 0;
  int64_t RunningVMCount = 0;
  int64_t UserCount = 0;
  int64_t DiskCount = 0;
  bool CanPublish = false;

  EntityReference ToReference() const { return Reference; }
  static void Describe(utils::RecordBuilder<Organization>& r);
};

// The first organization the filter "name==<name>" finds (first page only), or none. The name is
// compared by Pellory's filter; the tool does not change its case.
errors::Result<std::optional<Organization>> FindByName(Client& client, const std::string& name);

}  // namespace yub::addon::plr::org
