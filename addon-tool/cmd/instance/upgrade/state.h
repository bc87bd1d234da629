// The persistent state of an upgrade: the instance property "__plrext_upgrade__" (plain, hidden
// from listings of the bag) that names the add-on record the instance comes from and the one it
// goes to, and holds the staging bag's stored map until the commit has moved it into the
// instance's own properties.
#pragma once

#include <optional>
#include <string>

#include "addon-tool/errors/errors.h"
#include "addon-tool/instance/property_bag.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::cmd::instance::upgrade {

inline constexpr char kStateProperty[] = "__plrext_upgrade__";

struct StateProperty {
  std::string SourcePrototype;
  std::string TargetPrototype;
  // The staging bag's map as stored: element prefixes kept, secure values enciphered, its own
  // key-check property included. None once the commit has moved it.
  std::optional<yub::addon::instance::PropertyMap> Properties;

  static void Describe(utils::RecordBuilder<StateProperty>& r);
};

// The state held in the bag; none when the property is absent or null.
errors::Result<std::optional<StateProperty>> GetUpgradeStateProperty(const yub::addon::instance::PropertyBag& bag);

// Writes the state as a plain property; no state, or one missing a prototype, removes it.
errors::Status UpdateUpgradeStateProperty(yub::addon::instance::PropertyBag& bag,
                                          const std::optional<StateProperty>& state);

}  // namespace yub::addon::cmd::instance::upgrade
