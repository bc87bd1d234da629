/*
 * Flattens an app configuration into dotted setting names, split into an insensitive and a
 * sensitive map, and renders each map as YAML lines. ConfigSpecToEnvVarMap runs the steps for the
 * endpoints, PLR, database and platforms, which write into the same two maps, and then lays the
 * app properties and the JVM arguments over the insensitive one. A later write to the same name
 * wins, so the order of the steps is part of the result. ConfigSpecToEnvVarStr passes both maps
 * through CreateKeyValuePairs, which quotes the values so that they cannot break the surrounding
 * YAML.
 */
#include "operator/internal/common/settings.h"

#include <cctype>

#include <fmt/core.h>

#include "operator/internal/common/conditions.h"

namespace yub::op::internal::common {
namespace {

std::string Join(const std::string& prefix, std::string_view key) {
  return prefix + "." + std::string(key);
}

// A blank value leaves the map as it is: it adds no entry and does not clear one written earlier
// under the same name. A value that is not blank replaces the earlier one.
void Put(EnvVarMap& map, const std::string& prefix, std::string_view key, const std::string& value) {
  if (!IsBlank(value)) map[Join(prefix, key)] = value;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsRuvo(const v1alpha1::Platform& p) { return Lower(p.platform) == RUVO; }

// A YAML double-quoted scalar that reads back as exactly `text`.
std::string YamlQuoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    // Each continue goes on with the next byte of the loop; only bytes without a short escape
    // leave the switch for the checks below.
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\0': out += "\\0"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\v': out += "\\v"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case 0x1b: out += "\\e"; continue;
      default: break;
    }
    // The remaining ASCII control characters and DEL have no short form here, so byte 0x01 becomes
    // \x01.
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02X}", c);
      continue;
    }
    // C1 controls (U+0080..U+009F, UTF-8 C2 80..C2 9F) and the line and paragraph separators.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned char>(text[i + 1]));
      ++i;
      continue;
    }
    // The bounds check comes first so that a sequence cut off at the end of the text is not read
    // past. E2 80 A8 becomes \L and E2 80 A9 becomes \P; other characters that start with E2 are
    // copied byte by byte.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\L" : "\\P";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out + "\"";
}

// An empty name is not plain, so it gets written as a pair of quotes instead of leaving nothing
// before the colon.
bool PlainName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

}  // namespace

void yubEndpointToEnvVars(const v1alpha1::YUBEndpoint& endpoint, const std::string& prefix,
                          EnvVarMap& insensitive) {
  Put(insensitive, prefix, "url", endpoint.url);
  Put(insensitive, prefix, "region", endpoint.region);
}

void plrToEnvVars(const v1alpha1::PLR& plr, const std::string& prefix, EnvVarMap& insensitive,
                  EnvVarMap& sensitive) {
  Put(insensitive, prefix, "url", plr.endpoint);
  Put(insensitive, prefix, "ssl-signature", plr.tlsSignature);
  Put(insensitive, prefix, "ca-bundle", plr.tlsCABundle);
  Put(insensitive, prefix, "token-name", plr.clientName);
  Put(sensitive, prefix, "api-token", plr.refreshToken);
}

void dbToEnvVars(const v1alpha1::Database& db, const std::string& prefix, EnvVarMap& insensitive,
                 EnvVarMap& sensitive) {
  // A URL needs host, database name and port together; if one is missing, no URL is set, but the
  // username and password below are still written.
  if (!IsBlank(db.hostname) && !IsBlank(db.dbName) && db.port != 0) {
    std::string url;
    // TLS parameters are left out when the mode is "disable" in any letter case, even with a
    // bundle, or when neither mode nor bundle is given. A bundle without a mode gives verify-full,
    // the strictest choice, and "VERIFY-CA" is written as verify-ca.
    if (Lower(db.sslMode) == "disable" || (IsBlank(db.sslMode) && IsBlank(db.tlsCABundle))) {
      url = fmt::format("jdbc:postgresql://{}:{}/{}", db.hostname, db.port, db.dbName);
    } else {
      std::string mode = IsBlank(db.sslMode) ? "verify-full" : Lower(db.sslMode);
      url = fmt::format("jdbc:postgresql://{}:{}/{}?sslmode={}&sslrootcert={}/{}", db.hostname,
                        db.port, db.dbName, mode, kDbCaMountPath, kDbCaFileName);
    }
    insensitive[Join(prefix, "url")] = url;
  }
  Put(insensitive, prefix, "username", db.username);
  Put(sensitive, prefix, "password", db.password);
}

void platformEndpointToEnvVars(const v1alpha1::PlatformEndpoint& endpoint, const std::string& prefix,
                               EnvVarMap& insensitive, EnvVarMap& sensitive) {
  Put(insensitive, prefix, "endpoint", endpoint.url);
  Put(insensitive, prefix, "username", endpoint.username);
  Put(sensitive, prefix, "password", endpoint.password);
  Put(sensitive, prefix, "secretKey", endpoint.secretKey);
  Put(insensitive, prefix, "ssl-signature", endpoint.tlsSignature);
  Put(insensitive, prefix, "ca-bundle", endpoint.tlsCABundle);
}

void platformToEnvVars(const v1alpha1::Platform& platform, const std::string& prefix,
                       EnvVarMap& insensitive, EnvVarMap& sensitive) {
  platformEndpointToEnvVars(platform.s3, Join(prefix, "s3"), insensitive, sensitive);
  platformEndpointToEnvVars(platform.admin, Join(prefix, "admin"), insensitive, sensitive);
  platformEndpointToEnvVars(platform.iam, Join(prefix, "iam"), insensitive, sensitive);
  platformEndpointToEnvVars(platform.console, Join(prefix, "console"), insensitive, sensitive);
  Put(sensitive, prefix, "access-key", platform.accessKey);
  Put(sensitive, prefix, "secret-key", platform.secretKey);
  Put(insensitive, prefix, "region", platform.region);
}

void platformsToEnvVars(const v1alpha1::YUBConfigurationSpec& spec, EnvVarMap& insensitive,
                        EnvVarMap& sensitive) {
  for (const auto& p : spec.platforms) {
    // Ruvo entries are told apart by their ruvoName, other types by the lower-cased type. Two
    // entries "ECS" and "ecs" therefore share the base wyx.client.ecs, and the later one
    // overwrites the fields it sets.
    std::string base = IsRuvo(p) ? "wyx.platform." + p.ruvoName : "wyx.client." + Lower(p.platform);
    platformToEnvVars(p, base, insensitive, sensitive);
    // Assigned directly, so every entry gets a flag even if its other fields are blank. The
    // comparison is exact: with "ecs" active, an entry "ECS" writes false under the shared base,
    // and the last entry in the list decides.
    insensitive[Join(base, "enabled")] = spec.currentPlatform == p.platform ? "true" : "false";
    if (IsRuvo(p)) insensitive["wyx.ruvo-services"] = p.ruvoName;
  }
}

std::pair<EnvVarMap, EnvVarMap> ConfigSpecToEnvVarMap(const v1alpha1::YUBConfigurationSpec& spec) {
  EnvVarMap insensitive, sensitive;
  yubEndpointToEnvVars(spec.s3Endpoint, "zomi.system.s3.endpoint", insensitive);
  // The fallback takes the whole S3 endpoint, so a region given beside a blank admin URL is not
  // used.
  yubEndpointToEnvVars(IsBlank(spec.adminEndpoint.url) ? spec.s3Endpoint : spec.adminEndpoint,
                       "zomi.system.endpoint", insensitive);
  plrToEnvVars(spec.plr, "wyx.plr-endpoint", insensitive, sensitive);
  dbToEnvVars(spec.database, "wendle.datasource", insensitive, sensitive);
  platformsToEnvVars(spec, insensitive, sensitive);
  // Comes after the steps so that an app property can replace a derived setting. Blank values are
  // stored here too, as Put is not used.
  for (const auto& [k, v] : spec.appProperties) insensitive[k] = v;
  // try_emplace keeps a value the app properties have set and fills in "false" only when there is
  // none.
  insensitive.try_emplace("server.ssl.enabled", "false");
  // Written last, so it replaces a JAVA_OPTS given among the app properties.
  if (!IsBlank(spec.jvmArgs)) insensitive["JAVA_OPTS"] = spec.jvmArgs;
  return {std::move(insensitive), std::move(sensitive)};
}

// The map is sorted, so equal settings always render to the same text. The separator goes between
// entries only: the first line has no indent of its own and the caller must supply it. An empty
// map gives an empty string.
std::string CreateKeyValuePairs(const EnvVarMap& values) {
  std::string out;
  for (const auto& [name, value] : values) {
    if (!out.empty()) out += "\n  ";
    out += PlainName(name) ? name : YamlQuoted(name);
    out += ": ";
    out += YamlQuoted(value);
  }
  return out;
}

std::pair<std::string, std::string> ConfigSpecToEnvVarStr(const v1alpha1::YUBConfigurationSpec& spec) {
  auto [insensitive, sensitive] = ConfigSpecToEnvVarMap(spec);
  return {CreateKeyValuePairs(insensitive), CreateKeyValuePairs(sensitive)};
}

}  // namespace yub::op::internal::common
