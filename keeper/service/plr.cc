/*
 * Tests whether a pLR endpoint can be used with the given account. TestPLR obtains a token, by API
 * token or by user name and password, then reads the account's rights page by page and compares
 * them with the required list. Requests carry an Accept header built from the highest version the
 * server offers, kept in a process-wide cache that holds a single header and no URL. TestPLR
 * therefore clears it before it starts, and Init has to bind the services first unless a client
 * factory was given.
 */
#include "keeper/service/plr.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/boundedjson/bounded_json.h"
#include "keeper/service/cert.h"
#include "keeper/service/config.h"
#include "keeper/service/log.h"
#include "keeper/service/ssl_client.h"

namespace yub::keeper::service {
namespace {

// Guards g_accept_cache, where an empty text means that no version has been selected yet.
std::mutex g_accept_mu;
std::string g_accept_cache;

// A whole-text decimal number.
std::string TrimSpace(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// A whole-text decimal number; an empty text reads as 0.
std::optional<double> ParseDecimal(std::string text) {
  text = TrimSpace(text);
  if (text.empty()) return 0.0;
  char* end = nullptr;
  // strtod reports overflow through errno and does not clear it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // The parse must reach the end of the text: "37.1-beta" stops at the hyphen and is refused, not
  // read as 37.1.
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// An empty text reads as false.
std::optional<bool> ParseBool(std::string text) {
  text = TrimSpace(text);
  if (text.empty()) return false;
  if (text == "true" || text == "1" || text == "TRUE" || text == "True" || text == "t" ||
      text == "T")
    return true;
  if (text == "false" || text == "0" || text == "FALSE" || text == "False" || text == "f" ||
      text == "F")
    return false;
  return std::nullopt;
}

// The version to ask for, or nothing without a usable list.
std::optional<std::string> SelectVersion(const httpclient::HttpClient& client, const std::string& url) {
  auto reply = client.Do({.url = url + "/api/versions"});
  if (!reply) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_string(reply->body.c_str())) return std::nullopt;
  pugi::xml_node root = doc.child("SupportedVersions");
  if (!root) return std::nullopt;
  std::optional<double> best;
  for (pugi::xml_node info : root.children("VersionInfo")) {
    // pugixml gives an empty text for a missing attribute, which ParseBool reads as false, so an
    // entry without the attribute counts as current.
    auto deprecated = ParseBool(info.attribute("deprecated").value());
    if (!deprecated) return std::nullopt;  // the whole list fails to decode
    auto v = ParseDecimal(info.child_value("Version"));
    if (!v) return std::nullopt;
    // Takes the highest version that is not deprecated, whatever the order of the list: 36.3, 37.1
    // and a deprecated 38.0 leave 37.1.
    if (!*deprecated && (!best || *v > *best)) best = v;
  }
  if (!best) return std::nullopt;
  // One decimal is always written, so 39 is asked for as "application/json;version=39.0".
  return fmt::format("application/json;version={:.1f}", *best);
}

// The search resumes after the replaced part, so text put in by `to` is not searched again. `from`
// must not be empty: an empty match would never move pos and the loop would not end.
std::string Replace(const std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, pos)) {
    out.append(s, pos, at - pos).append(to);
    pos = at + from.size();
  }
  return out.append(s, pos, std::string::npos);
}

}  // namespace

const std::vector<std::string>& PLRRequiredRights() {
  static const std::vector<std::string> rights = {
      "General: Administrator View", "Provider vDC: View", "Organization: View",
      "UI Plugins: View",            "Right: View",        "Organization vDC: View"};
  return rights;
}

std::string GetPLRAcceptHeaders(const httpclient::HttpClient& client, const std::string& url) {
  {
    std::lock_guard lock(g_accept_mu);
    if (!g_accept_cache.empty()) return g_accept_cache;
  }
  // Asked without the lock; when two callers both ask, the later answer stays.
  auto header = SelectVersion(client, url);
  // The default is not put in the cache, so a failed or unusable answer is asked for again on the
  // next call.
  if (!header) return kDefaultPLRAcceptHeader;
  {
    std::lock_guard lock(g_accept_mu);
    g_accept_cache = *header;
  }
  KLOG("Select accept header: [{}] for pLR: {}\n", *header, url);
  return *header;
}

void ResetPLRAcceptHeaders() {
  std::lock_guard lock(g_accept_mu);
  g_accept_cache.clear();
}

Result<std::string> GetPLRTokenByApiToken(const httpclient::HttpClient& client,
                                          const EndpointConfig& e) {
  std::string accept = GetPLRAcceptHeaders(client, e.url);
  auto reply = client.Do({.method = "POST",
                          .url = e.url + "/oauth/provider/token",
                          .headers = {{"Accept", accept},
                                      {"Content-Type", "application/x-www-form-urlencoded"}},
                          .body = httpclient::FormEncode(
                              {{"grant_type", "refresh_token"}, {"refresh_token", e.token}})});
  if (!reply) return Fail(reply.error());
  if (reply->status != 200)
    return Fail(fmt::format("can't get token from pLR with response code [{}]", reply->status));
  auto doc = common::boundedjson::ParseOrDiscarded(reply->body);
  if (doc.is_object()) {
    auto it = doc.find("access_token");
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string();
}

Result<std::string> GetPLRTokenByUser(const httpclient::HttpClient& client, const EndpointConfig& e) {
  std::string accept = GetPLRAcceptHeaders(client, e.url);
  auto reply = client.Do({.method = "POST",
                          .url = e.url + "/cloudapi/1.0.0/sessions/provider",
                          .headers = {{"Accept", accept}},
                          .basic_auth = std::pair{e.username, e.password}});
  if (!reply) return Fail(reply.error());
  if (reply->status != 200) return Fail(fmt::format("can't login with user {}", e.username));
  // On this path the token arrives in a response header, not in the body, so a 200 without that
  // header is still a failure.
  auto token = reply->Header("X-Halvek-Nebrix-Access-Token");
  if (!token) return Fail(std::string("failed to get token value from response header"));
  return *token;
}

Result<std::string> GetPLRToken(const httpclient::HttpClient& client, const EndpointConfig& e) {
  // A token wins over the user name and password, which are not looked at when both are given.
  return e.token.empty() ? GetPLRTokenByUser(client, e) : GetPLRTokenByApiToken(client, e);
}

Result<std::vector<std::string>> GetPLRProviderRightsByToken(const httpclient::HttpClient& client,
                                                             const std::string& url,
                                                             const std::string& token) {
  std::string accept = Replace(GetPLRAcceptHeaders(client, url), "json", "*");
  std::vector<std::string> rights;
  long total = 0;
  // The total is unknown until the first reply, so page 1 is asked for unconditionally. With a
  // total of 300 and pages of 128, the pages bring 128, 128 and 44 records, and the loop ends
  // after the third.
  for (int page = 1; page == 1 || static_cast<long>(rights.size()) < total; ++page) {
    // Logs the page and gives up on the whole query: rights from earlier pages are dropped, so a
    // caller does not take a partial list for a full one.
    auto failed = [&](std::string error) {
      KLOG("get plr rights with error : {} @ page {}", error, page);
      return Fail(std::move(error));
    };
    std::string query = fmt::format("{}{}?page={}&pageSize={}", url, "/api/admin/rights/query",
                                    page, 128);
    KLOG("query plr rights with url : {}", query);
    auto reply = client.Do({.url = query,
                            .headers = {{"Accept", accept},
                                        {"Authorization", fmt::format("Bearer {}", token)}}});
    if (!reply) return failed(reply.error());
    if (reply->status != 200)
      return failed(
          fmt::format("can't get rights from pLR with response code [{}]", reply->status));
    pugi::xml_document doc;
    auto parsed = doc.load_string(reply->body.c_str());
    if (!parsed) return failed(parsed.description());
    pugi::xml_node root = doc.child("QueryResultRecords");
    if (!root) return failed("expected element type <QueryResultRecords>");
    size_t before = rights.size();
    for (pugi::xml_node r : root.children("RightRecord"))
      rights.emplace_back(r.attribute("name").value());
    // Read anew from every page. A missing attribute gives 0, which ends the loop after the
    // current page.
    total = root.attribute("total").as_llong(0);
    // An empty page below the total would be asked for again and again: stop here.
    if (rights.size() == before) break;
  }
  return rights;
}

Status CheckPLRProviderRightsByToken(const httpclient::HttpClient& client, const std::string& url,
                                     const std::string& token) {
  auto rights = GetPLRProviderRightsByToken(client, url, token);
  // A failed query is passed on with its own cause, so it is not mistaken for missing rights.
  if (!rights) return Fail(rights.error());
  std::vector<std::string> absent;
  for (const auto& required : PLRRequiredRights()) {
    bool found = false;
    // Names must match exactly, including case. The loop does not stop at a match, so a right
    // listed twice is logged twice.
    for (const auto& r : *rights)
      if (r == required) {
        KLOG("match right : {}\n", r);
        found = true;
      }
    if (!found) absent.push_back(required);
  }
  if (absent.empty()) return {};
  std::string names;
  // The separator closes one bracket and opens the next, and the message adds the outer pair: two
  // absent rights read "[UI Plugins: View],[Right: View]".
  for (size_t i = 0; i < absent.size(); ++i) names += (i ? "],[" : "") + absent[i];
  return Fail(fmt::format("the required rights [{}] are absent", names));
}

PLRServiceObject::PLRServiceObject(WYXServicesMap* services, std::string plugin_path,
                                   ClientFactory client)
    : services_(services), plugin_path_(std::move(plugin_path)), client_(std::move(client)) {}

// Stops at the first service that cannot be bound, so cert_ is not bound when CONFIG fails. The
// map is reached through the pointer given to the constructor and must still exist at this point.
Status PLRServiceObject::Init() {
  if (auto r = Bind(*services_, "CONFIG", &config_, "Get ConfigService Error"); !r) return r;
  return Bind(*services_, "CERT", &cert_, "Get CertificateService Error");
}

Status PLRServiceObject::TestPLR(const EndpointConfig& endpoint) {
  // Said as it is, not as the URL parser's complaint about the path alone.
  if (endpoint.url.empty()) {
    KLOG("[TestPLR] Failed to get Pellory token, ERROR: {}", kPlrUrlEmpty);
    return Fail(kPlrUrlEmpty);
  }
  // The cached header may come from another endpoint or from before a server upgrade; clearing it
  // makes this test ask the endpoint for its versions again.
  ResetPLRAcceptHeaders();
  // A factory given to the constructor takes precedence; without one, config_ must have been set
  // by Init.
  httpclient::HttpClient client = client_ ? client_() : GetSSLClient(config_);
  auto token = GetPLRToken(client, endpoint);
  if (!token) {
    KLOG("[TestPLR] Failed to get Pellory token, ERROR: {}", token.error());
    return Fail(token.error());
  }
  // A token alone does not pass the test: the account behind it must also hold every required
  // right.
  return CheckPLRProviderRightsByToken(client, endpoint.url, *token);
}

}  // namespace yub::keeper::service
