// The platform switches: which storage platforms the middleware serves from. Cloudian, ECS and
// Amazon each have an "enabled" key; the one ruvo platform named by wyx.ruvo-services has
// "wyx.platform.<name>.enabled". A switch is on exactly when its value is "true". A Platforms
// object is one request's set of switches to apply; the readers take the configuration as it is.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "keeper/service/registry.h"

namespace yub::keeper::service {

class ConfigService;

// Every request starts from all three built-in platforms off.
const std::map<std::string, std::string>& pInitEnableMap();
// "cloudian", "ecs", "amazon" -> their switch key.
const std::map<std::string, std::string>& PlatformNameParamMap();

// "%s is invalid platform name, valid platform include ['cloudian', 'ecs', 'amazon']"
std::string errInvalidPlatformName(const std::string& name);

struct PlatformState {
  int code = 0;  // 200 on, 201 off
  std::string name;
  bool ruvo = false;
};

class Platforms {
 public:
  Platforms() : set_(pInitEnableMap()) {}

  // Adds the platform's "on" switches. A ruvo platform becomes the chosen one (any storable
  // name); a built-in name must be exactly one of PlatformNameParamMap's.
  Status Register(const std::string& name, bool ruvo);
  // Switches the previously chosen ruvo platform off, writes the set, saves.
  Status Enable(ConfigService& config) const;

  const std::map<std::string, std::string>& Switches() const { return set_; }

  // Every platform with its state, the chosen ruvo platform last.
  static std::vector<PlatformState> Show(ConfigService& config);
  // Names of the platforms switched on.
  static std::vector<std::string> ShowActivePlatforms(ConfigService& config);

 private:
  std::map<std::string, std::string> set_;
};

}  // namespace yub::keeper::service
