/*
 * Probes the endpoints of a Cloudian installation and turns each outcome into success or an error
 * text. Requests go through CloudianGet, which words the transport errors; AdminGet adds
 * credentials and demands status 200, while NotFoundFails sends none and rejects 404 alone. The
 * admin and region tests use the former, IAM and S3 the latter, and the console test sends
 * nothing. Init has to run before the first request unless the constructor was given a client
 * factory.
 */
#include "keeper/service/cloudian.h"

#include <nlohmann/json.hpp>

#include "common/boundedjson/bounded_json.h"
#include "keeper/service/config.h"
#include "keeper/service/log.h"

namespace yub::keeper::service {
namespace {

constexpr char kAdminEmpty[] = "Cloudian Admin URL is empty";

Result<httpclient::HttpResponse> CloudianGet(const HttpClientFactory& client, const PlatformGetRequest& req) {
  auto r = PlatformGet(client, req);
  if (r) return std::move(*r);
  // at_build marks a URL that never became a request; other errors arose while sending, and their
  // text leaves the URL out.
  if (r.error().at_build) return Fail(fmt::format("new request for url {}, ERROR: {}", req.url, r.error().cause));
  return Fail(fmt::format("do request, ERROR: {}", r.error().cause));
}

Result<httpclient::HttpResponse> AdminGet(const HttpClientFactory& client, const EndpointConfig& e,
                                          const char* path) {
  // Checked before the path is appended, or an empty URL would turn into the request URL
  // "/system/version".
  if (e.url.empty()) return Fail(kAdminEmpty);
  auto r = CloudianGet(client, {.url = e.url + path, .basic = std::pair(e.username, e.password), .no_cache = true});
  if (!r) return r;
  if (r->status != 200) return Fail(fmt::format("get bad response code: {}", r->status));
  return r;
}

// Any answer but 404 shows that something serves the URL.
Status NotFoundFails(const HttpClientFactory& client, const std::string& url, const char* empty) {
  if (url.empty()) return Fail(empty);
  auto r = CloudianGet(client, {.url = url});
  if (!r) return Fail(r.error());
  if (r->status == 404) return Fail(fmt::format("get bad response code: {}", r->status));
  return {};
}

}  // namespace

Status CloudianServiceObject::TestAdmin(const EndpointConfig& endpoint) {
  auto r = AdminGet(client_, endpoint, "/system/version");
  if (!r) return Fail(r.error());
  return {};
}

Status CloudianServiceObject::TestConsole(const EndpointConfig& endpoint) {
  if (endpoint.url.empty()) return Fail("cloudian Console URL is empty");
  return {};
}

Status CloudianServiceObject::TestIAM(const EndpointConfig& endpoint) {
  return NotFoundFails(client_, endpoint.url, "Cloudian IAM URL is empty");
}

Status CloudianServiceObject::TestS3(const EndpointConfig& endpoint) {
  return NotFoundFails(client_, endpoint.url, "Cloudian S3 URL is empty");
}

Status CloudianServiceObject::TestRegion(const EndpointConfig& endpoint, ConfigService& config) {
  auto r = AdminGet(client_, endpoint, "/system/regions");
  if (!r) return Fail(r.error());
  auto doc = common::boundedjson::ParseOrDiscarded(r->body);
  std::vector<std::string> regions;
  bool ok = doc.is_array();
  // An object is kept out of the loop because iterating it visits its values, so {"a":"x"} would
  // pass for a list. ["a",1] stops at the number and fails as a whole.
  for (const auto& v : doc.is_array() ? doc : nlohmann::json::array()) {
    if (!v.is_string()) {
      ok = false;
      break;
    }
    regions.push_back(v.get<std::string>());
  }
  if (!ok)
    return Fail(fmt::format("failed to unmarshal region list from Cloudian's response: {}",
                            doc.is_discarded() ? "the answer is not JSON" : "the answer is not a list of texts"));
  std::string region = config.GetConfigValue(std::string(kSystemRegionKey));
  for (const auto& name : regions)
    if (name == region) return {};
  // The closing bracket is in the format string below: regions a and b read [a b], an empty list
  // reads [].
  std::string list = "[";
  for (size_t i = 0; i < regions.size(); ++i) list += (i ? " " : "") + regions[i];
  return Fail(fmt::format("region name: {} is not in the Cloudian's region list: {}]", region, list));
}

Status CloudianServiceObject::Init() {
  return BindKeeperClient(*services_, client_);
}

}  // namespace yub::keeper::service
