/*
 * Sends a GET to a platform endpoint and splits its failures into those found before anything is
 * sent and those of the exchange itself. BindKeeperClient runs first to supply the client factory,
 * since PlatformGet refuses an empty one.
 */
#include "keeper/service/platform_http.h"

#include "keeper/service/config.h"
#include "keeper/service/ssl_client.h"
#include "keeper/service/tpc.h"

namespace yub::keeper::service {

std::expected<httpclient::HttpResponse, PlatformGetFailure> PlatformGet(const HttpClientFactory& client,
                                                                         const PlatformGetRequest& request) {
  if (auto parsed = ParseURL(request.url); !parsed)
    return std::unexpected(PlatformGetFailure{true, parsed.error()});
  httpclient::HttpRequest http{.method = "GET", .url = request.url, .basic_auth = request.basic};
  if (request.no_cache) http.headers.push_back({"cache-control", "no-cache"});
  if (!client) return std::unexpected(PlatformGetFailure{true, "no HTTPS client"});
  auto reply = client().Do(http);
  if (!reply) return std::unexpected(PlatformGetFailure{false, reply.error()});
  // The HTTP status is not judged here: a 404 comes back as a reply like a 200, and the caller
  // decides.
  return std::move(*reply);
}

Status BindKeeperClient(const WYXServicesMap& services, HttpClientFactory& client) {
  if (client) return {};
  ConfigService* config = nullptr;
  if (auto r = Bind(services, "CONFIG", &config, "Get ConfigService Error"); !r) return r;
  // Captures the bare pointer, so the bound service must outlive the factory.
  client = [config] { return GetSSLClient(config); };
  return {};
}

}  // namespace yub::keeper::service
