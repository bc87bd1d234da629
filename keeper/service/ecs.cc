/*
 * Tests the ECS endpoints and turns the outcome into a Status whose text names the step that
 * failed: an empty URL, building the request, sending it, or the response code. Init has to run
 * first, since it binds the client that the admin and S3 tests send through.
 */
#include "keeper/service/ecs.h"

#include "keeper/service/log.h"

namespace yub::keeper::service {

Status ECSServiceObject::TestAdmin(const EndpointConfig& endpoint) {
  if (endpoint.url.empty()) return Fail("ECS Admin URL is empty");
  std::string url = endpoint.url + "/login";
  auto r = PlatformGet(client_, {.url = url, .basic = std::pair(endpoint.username, endpoint.password)});
  // at_build separates a request that could not be formed, for example from a malformed URL, from
  // one that failed on its way.
  if (!r && r.error().at_build) {
    KLOG("[TestAdmin] Failed to new request for url {}, ERROR: {}", url, r.error().cause);
    return Fail(fmt::format("new request for url {}, ERROR: {}", url, r.error().cause));
  }
  if (!r) {
    KLOG("[TestAdmin] Failed to do request, ERROR: {}", r.error().cause);
    return Fail(fmt::format("do request, ERROR: {}", r.error().cause));
  }
  if (r->status != 200) return Fail(fmt::format("get bad response code: {}", r->status));
  return {};
}

// Sends no request: a URL that is not empty passes.
Status ECSServiceObject::TestConsole(const EndpointConfig& endpoint) {
  if (endpoint.url.empty()) return Fail("ECS Console URL is empty");
  return {};
}

Status ECSServiceObject::TestS3(const EndpointConfig& endpoint) {
  if (endpoint.url.empty()) return Fail("ECS S3 URL is empty");
  auto r = PlatformGet(client_, {.url = endpoint.url});
  if (!r && r.error().at_build) {
    KLOG("[TestS3] Failed to new request for url {}, ERROR: {}", endpoint.url, r.error().cause);
    return Fail(fmt::format("new request for url {}, Error: {}", endpoint.url, r.error().cause));
  }
  if (!r) {
    KLOG("[TestS3] Failed to do request, ERROR: {}", r.error().cause);
    return Fail(fmt::format("do request, ERROR: {}", r.error().cause));
  }
  // Any other status passes, so a 403 to this GET without credentials still counts as a reachable
  // service.
  if (r->status == 404) return Fail(fmt::format("get bad response code: {}", r->status));
  return {};
}

Status ECSServiceObject::Init() {
  return BindKeeperClient(*services_, client_);
}

}  // namespace yub::keeper::service
