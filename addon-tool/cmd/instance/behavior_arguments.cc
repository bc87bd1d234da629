/*
 * Builds the map in layers: the fixed words, the caller's extras, the level flag, then the inputs.
 */
#include "addon-tool/cmd/instance/behavior_arguments.h"

#include <string>

namespace yub::addon::cmd::instance {

utils::JsonMap BehaviorArguments(std::string_view operation, std::string_view name, const utils::JsonMap& extra,
                                 const nlohmann::json& inputs, logging::LogLevel level) {
  utils::JsonMap out = {{"operation", std::string(operation)}, {"name", std::string(name)}};
  // Plain assignment, so an extra named "operation" or "name" replaces the value set above.
  for (const auto& [key, value] : extra) out[key] = value;
  if (level == logging::LogLevel::kTrace) {
    out["trace"] = true;
  } else if (level == logging::LogLevel::kDebug) {
    out["debug"] = true;
  }
  // Inputs that are not an object add no keys.
  if (inputs.is_object()) {
    for (const auto& [key, value] : inputs.items()) out["input-" + key] = value;
  }
  return out;
}

}  // namespace yub::addon::cmd::instance
