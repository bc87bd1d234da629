/*
 * Converts the upgrade state to and from a single JSON property of a bag. Describe names the keys
 * for both directions.
 */
#include "addon-tool/cmd/instance/upgrade/state.h"

#include <nlohmann/json.hpp>

#include "addon-tool/utils/json.h"

namespace yub::addon::cmd::instance::upgrade {

void StateProperty::Describe(utils::RecordBuilder<StateProperty>& r) {
  r.Field("SourcePrototype", &StateProperty::SourcePrototype, R"(json:"sourcePrototype")");
  r.Field("TargetPrototype", &StateProperty::TargetPrototype, R"(json:"targetPrototype")");
  // Left out when there is no map, so after the commit has moved the staged values only the two
  // prototypes are written.
  r.Field("Properties", &StateProperty::Properties, R"(json:"properties,omitempty")");
}

errors::Result<std::optional<StateProperty>> GetUpgradeStateProperty(const yub::addon::instance::PropertyBag& bag) {
  auto value = bag.Get(kStateProperty);
  if (!value || value->is_null()) return std::optional<StateProperty>();
  StateProperty state;
  // A value of the wrong shape, such as a plain string, is an error and does not count as no
  // state.
  if (auto s = utils::ConvertJsonStructs(*value, &state); !s) return std::unexpected(s.error());
  return std::optional<StateProperty>(std::move(state));
}

errors::Status UpdateUpgradeStateProperty(yub::addon::instance::PropertyBag& bag,
                                          const std::optional<StateProperty>& state) {
  if (!state || state->SourcePrototype.empty() || state->TargetPrototype.empty()) {
    // Null stands for removal, which is why the read above treats it like an absent property.
    bag.Set(kStateProperty, nullptr);
    return {};
  }
  nlohmann::json value;
  if (auto s = utils::ConvertJsonStructs(*state, &value); !s) return s;
  bag.Set(kStateProperty, value);
  return {};
}

}  // namespace yub::addon::cmd::instance::upgrade
