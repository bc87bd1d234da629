/*
 * Turns a request's platform names into switch keys and stores them together. A Platforms object
 * starts with the built-in switches at "false", Register sets the requested ones to "true", and
 * Enable checks the set, writes it and saves. The static readers look at the configuration alone,
 * so a set still being built does not show in them.
 */
#include "keeper/service/platforms.h"

#include "keeper/service/config.h"
#include "keeper/service/log.h"
#include "keeper/service/ruvo.h"

namespace yub::keeper::service {
namespace {

std::string RuvoSwitchKey(const std::string& name) { return fmt::format("wyx.platform.{}.enabled", name); }

bool On(ConfigService& config, const std::string& key) { return config.GetConfigValue(key) == "true"; }

}  // namespace

const std::map<std::string, std::string>& pInitEnableMap() {
  static const std::map<std::string, std::string> m{{"wyx.client.cloudian.enabled", "false"},
                                                     {"wyx.client.ecs.enabled", "false"},
                                                     {"wyx.client.amazon.enabled", "false"}};
  return m;
}

const std::map<std::string, std::string>& PlatformNameParamMap() {
  static const std::map<std::string, std::string> m{{"cloudian", "wyx.client.cloudian.enabled"},
                                                     {"ecs", "wyx.client.ecs.enabled"},
                                                     {"amazon", "wyx.client.amazon.enabled"}};
  return m;
}

std::string errInvalidPlatformName(const std::string& name) {
  return fmt::format("{} is invalid platform name, valid platform include ['cloudian', 'ecs', 'amazon']", name);
}

Status Platforms::Register(const std::string& name, bool ruvo) {
  if (ruvo) {
    // The name becomes part of a key, so it is checked before set_ is touched; a refused name
    // leaves the set as it was.
    if (auto c = CheckKeyPart("ruvo platform name", name); !c) return c;
    // A later ruvo name replaces the chosen one, but the earlier switch stays in the set: after Q
    // and then R, R is chosen and both switches are "true".
    set_[kRuvoServicesKey] = name;
    set_[RuvoSwitchKey(name)] = "true";
    return {};
  }
  auto it = PlatformNameParamMap().find(name);
  if (it == PlatformNameParamMap().end()) return Fail(errInvalidPlatformName(name));
  set_[it->second] = "true";
  return {};
}

Status Platforms::Enable(ConfigService& config) const {
  // Checked before the configuration is changed, so a set that cannot be stored leaves the old
  // values standing.
  if (auto r = FileSystemStore::CheckEntries(set_); !r) {
    KLOG("[Enable] Failed to enable platform, ERROR: {}", r.error());
    return Fail(fmt::format("enable platform, ERROR: {}", r.error()));
  }
  ConfigProperties changed;
  if (auto chosen = config.GetConfigValueWithCheck(kRuvoServicesKey)) changed[RuvoSwitchKey(*chosen)] = "false";
  // Must come after the previous choice was switched off: when the request names that same
  // platform again, its "true" overwrites the "false" just entered.
  for (const auto& [key, value] : set_) changed[key] = value;
  if (auto r = config.SetConfigValues(changed); !r) {
    KLOG("[Enable] Failed to enable platform, ERROR: {}", r.error());
    return Fail(fmt::format("enable platform, ERROR: {}", r.error()));
  }
  if (auto r = config.Save(); !r) {
    KLOG("[Enable] Failed to enable platform, ERROR: {}", r.error());
    return Fail(fmt::format("enable platform, ERROR: {}", r.error()));
  }
  return {};
}

std::vector<PlatformState> Platforms::Show(ConfigService& config) {
  std::vector<PlatformState> out;
  // The map is ordered by name, so the built-in platforms come out as amazon, cloudian, ecs.
  for (const auto& [name, key] : PlatformNameParamMap())
    out.push_back({On(config, key) ? 200 : 201, name, false});
  if (auto chosen = config.GetConfigValueWithCheck(kRuvoServicesKey))
    out.push_back({On(config, RuvoSwitchKey(*chosen)) ? 200 : 201, *chosen, true});
  return out;
}

std::vector<std::string> Platforms::ShowActivePlatforms(ConfigService& config) {
  std::vector<std::string> out;
  for (const auto& s : Show(config))
    if (s.code == 200) out.push_back(s.name);
  return out;
}

}  // namespace yub::keeper::service
