/*
 * Checks, tests, stores and reads back ruvo endpoints. NewRuvo turns raw input into a checked
 * record; Test sends a request to that record's URL, and Set writes it to the configuration and
 * saves. getRuvoAdmin and getRuvoS3 go the other way: they take the platform name from
 * kRuvoServicesKey and fill a record from the stored values. Both directions build their keys with
 * AdminKey and S3Key, so a change there also cuts off values stored earlier.
 */
#include "keeper/service/ruvo.h"

#include "keeper/service/config.h"
#include "keeper/service/log.h"

namespace yub::keeper::service {
namespace {

// Only the separator with its blanks counts: "a = b" is refused, "a=b" passes.
bool Unstorable(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos ||
         s.find(" = ") != std::string_view::npos;
}

std::string AdminKey(const std::string& name, const char* leaf) {
  return fmt::format("wyx.platform.{}.admin.{}", name, leaf);
}
std::string S3Key(const std::string& name) { return fmt::format("wyx.platform.{}.s3.endpoint", name); }

std::string InvalidKind(const std::string& kind) { return fmt::format("ruvo kind is invalid, Kind: {}", kind); }

std::string TrimUrl(std::string url) {
  auto first = url.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  auto last = url.find_last_not_of(" \t\r\n\f\v");
  url = url.substr(first, last - first + 1);
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

const std::set<std::string>& ruvoKinds() {
  static const std::set<std::string> kinds{"Admin", "S3"};
  return kinds;
}

Status CheckKeyPart(std::string_view what, std::string_view name) {
  if (Unstorable(name))
    return Fail(fmt::format("{} must not contain a line break or \" = \"", what));
  return {};
}

Status CheckPlainValue(std::string_view what, std::string_view value) {
  if (Unstorable(value))
    return Fail(fmt::format("{} must not contain a line break or \" = \"", what));
  return {};
}

Result<Ruvo> NewRuvo(std::string name, std::string kind, std::string url, std::string username, std::string secret) {
  // Tested before trimming, so a URL of blanks passes here and is stored in the record as an empty
  // text, which Test refuses.
  if (name.empty() || kind.empty() || url.empty()) return Fail("ruvo name, kind and URL are needed.");
  if (!ruvoKinds().contains(kind)) return Fail(InvalidKind(kind));
  Ruvo r{std::move(name), std::move(kind), TrimUrl(std::move(url)), std::move(username), std::move(secret)};
  if (auto c = CheckKeyPart("ruvo name", r.name); !c) return std::unexpected(c.error());
  // The URL is already trimmed, so a line break at its end has gone and only one inside is
  // refused.
  if (auto c = CheckPlainValue("ruvo url", r.url); !c) return std::unexpected(c.error());
  if (auto c = CheckPlainValue("ruvo username", r.username); !c) return std::unexpected(c.error());
  return r;
}

Status Ruvo::Test(const HttpClientFactory& client) const {
  if (kind == "Admin") {
    if (url.empty()) return Fail("ruvo admin url is empty");
    std::string full = url + "/api/v1/s3capabilities";
    auto r = PlatformGet(client, {.url = full, .basic = std::pair(username, secret), .no_cache = true});
    // at_build tells a request that could not be put together from one that was tried and got no
    // answer.
    if (!r && r.error().at_build) return Fail(fmt::format("create request for url {}, ERROR: {}", full, r.error().cause));
    if (!r) return Fail(fmt::format("do http request for url {}, ERROR: {}", full, r.error().cause));
    if (r->status != 200) return Fail(fmt::format("get bad response code: {}", r->status));
    return {};
  }
  if (kind == "S3") {
    if (url.empty()) return Fail("ruvo s3 url is empty");
    auto r = PlatformGet(client, {.url = url});
    if (!r && r.error().at_build) return Fail(fmt::format("create request for url {}, ERROR: {}", url, r.error().cause));
    if (!r) return Fail(fmt::format("do request for url {}, ERROR: {}", url, r.error().cause));
    // The request carries no credentials, so a refusal such as 403 still shows that something
    // answers there; only 404 counts as a failure.
    if (r->status == 404) return Fail(fmt::format("get bad response code: {}", r->status));
    return {};
  }
  // Ruvo is a plain struct, so a record made without NewRuvo can carry another kind.
  return Fail(InvalidKind(kind));
}

Status Ruvo::Set(ConfigService& config) const {
  if (kind == "Admin") {
    // All checked before any is set, so a refused value changes nothing.
    if (auto r = FileSystemStore::CheckEntries({{AdminKey(name, "endpoint"), url},
                                                {AdminKey(name, "username"), username},
                                                {AdminKey(name, "password"), secret}});
        !r)
      return r;
    if (auto r = config.SetConfigValues({{AdminKey(name, "endpoint"), url},
                                         {AdminKey(name, "username"), username},
                                         {AdminKey(name, "password"), secret}});
        !r)
      return r;
    return config.Save();
  }
  if (kind == "S3") {
    // Only the URL is stored; a user name or secret in an S3 record is dropped without an error.
    if (auto r = config.SetConfigValue(S3Key(name), url); !r) return r;
    return config.Save();
  }
  return Fail(InvalidKind(kind));
}

// The result is empty only when no platform is chosen. A chosen name with nothing stored still
// gives a record, with empty texts for the missing values.
std::optional<Ruvo> getRuvoAdmin(ConfigService& config) {
  auto name = config.GetConfigValueWithCheck(kRuvoServicesKey);
  if (!name) return std::nullopt;
  return Ruvo{*name, "Admin", config.GetConfigValue(AdminKey(*name, "endpoint")),
              config.GetConfigValue(AdminKey(*name, "username")), config.GetConfigValue(AdminKey(*name, "password"))};
}

std::optional<Ruvo> getRuvoS3(ConfigService& config) {
  auto name = config.GetConfigValueWithCheck(kRuvoServicesKey);
  if (!name) return std::nullopt;
  return Ruvo{*name, "S3", config.GetConfigValue(S3Key(*name)), "", ""};
}

std::vector<Ruvo> ShowRuvo(ConfigService& config) {
  auto admin = getRuvoAdmin(config);
  auto s3 = getRuvoS3(config);
  if (!admin || !s3) return {};
  return {*admin, *s3};
}

}  // namespace yub::keeper::service
