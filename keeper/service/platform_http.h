// The one GET that every Cloudian, ECS and ruvo endpoint test sends: the stored URL with a
// path appended by plain concatenation, no body, optional Basic authentication and
// "cache-control: no-cache", through the keeper's HTTPS client. Callers word the failures.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/httpclient/http_client.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

// Makes the client a test uses; the keeper's own is GetSSLClient over the store.
using HttpClientFactory = std::function<httpclient::HttpClient()>;

struct PlatformGetRequest {
  std::string url;  // the stored URL plus the path
  std::optional<std::pair<std::string, std::string>> basic;
  bool no_cache = false;
};

struct PlatformGetFailure {
  bool at_build;  // the request could not be made from the URL (no request was sent)
  std::string cause;
};

std::expected<httpclient::HttpResponse, PlatformGetFailure> PlatformGet(const HttpClientFactory& client,
                                                                         const PlatformGetRequest& request);

// The Init of a platform's endpoint tests: unless `client` is set already (a test's), binds
// CONFIG and makes it the keeper's HTTPS client over the configuration store.
Status BindKeeperClient(const WYXServicesMap& services, HttpClientFactory& client);

}  // namespace yub::keeper::service
