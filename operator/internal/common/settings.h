// The middleware's settings from an app configuration: two maps, the insensitive settings (the
// settings ConfigMap) and the sensitive ones (passwords, keys, tokens: the settings Secret),
// and their rendering as the "name: value" lines the manifest templates insert. Blank fields
// give no setting. Pure functions.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "operator/api/nebrix/v1alpha1/types.h"

namespace yub::op::internal::common {

namespace v1alpha1 = api::nebrix::v1alpha1;

using EnvVarMap = std::map<std::string, std::string>;

inline constexpr char kDbCaMountPath[] = "/etc/yub/resources";
inline constexpr char kDbCaFileName[] = "db-ca-bundle.pem";

// (insensitive, sensitive).
std::pair<EnvVarMap, EnvVarMap> ConfigSpecToEnvVarMap(const v1alpha1::YUBConfigurationSpec& spec);
// The two maps rendered by CreateKeyValuePairs.
std::pair<std::string, std::string> ConfigSpecToEnvVarStr(const v1alpha1::YUBConfigurationSpec& spec);
// One line per entry, `name: "value"` with YAML double-quoted escapes (the name quoted too unless
// it is made of letters, digits, ".", "-" and "_"), joined by a line break and two blanks.
std::string CreateKeyValuePairs(const EnvVarMap& values);

// The steps, each writing into both maps.
void yubEndpointToEnvVars(const v1alpha1::YUBEndpoint& endpoint, const std::string& prefix,
                          EnvVarMap& insensitive);
void plrToEnvVars(const v1alpha1::PLR& plr, const std::string& prefix, EnvVarMap& insensitive,
                  EnvVarMap& sensitive);
void dbToEnvVars(const v1alpha1::Database& db, const std::string& prefix, EnvVarMap& insensitive,
                 EnvVarMap& sensitive);
void platformsToEnvVars(const v1alpha1::YUBConfigurationSpec& spec, EnvVarMap& insensitive,
                        EnvVarMap& sensitive);
void platformToEnvVars(const v1alpha1::Platform& platform, const std::string& prefix,
                       EnvVarMap& insensitive, EnvVarMap& sensitive);
void platformEndpointToEnvVars(const v1alpha1::PlatformEndpoint& endpoint, const std::string& prefix,
                               EnvVarMap& insensitive, EnvVarMap& sensitive);

}  // namespace yub::op::internal::common
