// Endpoints of a storage platform reached through the ruvo interface: an administration
// endpoint ("Admin": URL, user name, secret) and an S3 endpoint ("S3": URL), stored under
// "wyx.platform.<name>.*". Which ruvo platform is chosen (wyx.ruvo-services) is the platform
// switches' business. Records are plain values; the functions reach the configuration only
// through the store's operations, so any thread may call them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "keeper/service/platform_http.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

class ConfigService;

inline constexpr char kRuvoServicesKey[] = "wyx.ruvo-services";

const std::set<std::string>& ruvoKinds();  // "Admin", "S3"

// A name that becomes part of configuration keys: refused when it holds a line break or " = "
// (the properties file could not carry the key).
Status CheckKeyPart(std::string_view what, std::string_view name);
// A value written plain into the properties file: refused for a line break or " = ".
Status CheckPlainValue(std::string_view what, std::string_view value);

struct Ruvo {
  std::string name;
  std::string kind;
  std::string url;
  std::string username;
  std::string secret;

  // "Admin": GET url + "/api/v1/s3capabilities" with Basic authentication; "S3": GET url.
  Status Test(const HttpClientFactory& client = nullptr) const;
  // Writes the kind's keys and saves; the save's error is returned unchanged.
  Status Set(ConfigService& config) const;
};

// Name, kind and URL must be given, the kind one of ruvoKinds, and the texts storable; the
// URL loses surrounding blanks and one trailing "/".
Result<Ruvo> NewRuvo(std::string name, std::string kind, std::string url, std::string username,
                     std::string secret);

// The chosen platform's endpoints (none when wyx.ruvo-services is absent).
std::optional<Ruvo> getRuvoAdmin(ConfigService& config);
std::optional<Ruvo> getRuvoS3(ConfigService& config);
// Both endpoints of the chosen platform, "Admin" first; empty when none is chosen.
std::vector<Ruvo> ShowRuvo(ConfigService& config);

}  // namespace yub::keeper::service
