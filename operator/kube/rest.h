// The HTTP layer of the Kubernetes client: requests to one API server with the configured
// credentials, answers of any status, and streamed bodies for watches. Request traces go to the
// logger at verbosity 2 with the Authorization header masked. Safe to use from several threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "operator/base/context.h"
#include "operator/base/log.h"
#include "operator/kube/config.h"

namespace yub::op::kube {

struct RestRequest {
  std::string method = "GET";
  std::string path;          // with the query, e.g. "/api/v1/namespaces/x/configmaps?limit=5"
  std::string content_type;  // of the body
  std::string body;
};

struct RestResponse {
  int status = 0;
  std::string body;
};

class RestClient {
 public:
  static base::Result<std::shared_ptr<RestClient>> New(const RestConfig& config, base::Logger log = {});
  virtual ~RestClient() = default;

  // A transport failure (refused, reset, timed out, cancelled) is an error; every status is
  // an answer.
  virtual base::Result<RestResponse> Do(const base::Context& ctx, const RestRequest& request) = 0;
  // Sends the request; on_status gets the status once the headers are in; for status 200 the
  // body goes to on_data as it arrives, another status's body comes back whole in the
  // response. Ends when the server closes, ctx ends (no error then) or on_data answers false.
  virtual base::Result<RestResponse> Stream(const base::Context& ctx, const RestRequest& request,
                                            const std::function<void(int)>& on_status,
                                            const std::function<bool(std::string_view)>& on_data) = 0;
  virtual const RestConfig& Config() const = 0;
};

}  // namespace yub::op::kube
