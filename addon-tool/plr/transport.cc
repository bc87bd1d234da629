// The innermost layer of the pipeline: one request over HTTPS through the shared HTTP client.
#include <algorithm>

#include <fmt/format.h>

#include "addon-tool/plr/pipeline.h"
#include "common/httpclient/http_client.h"

namespace yub::addon::plr::detail {
namespace {

// A held answer or a dead peer must not hang a command: a request fails once no byte has moved
// for the time limit, whether it waits for its answer to start or the answer stalls. An upload
// chunk, whose answer may wait until Pellory has stored it, has the longer limit of an upload;
// it goes over connections of its own.
httpclient::HttpClientOptions Options(bool insecure, const std::string& roots_pem,
                                      std::chrono::milliseconds stall) {
  return httpclient::HttpClientOptions{.timeout = std::chrono::milliseconds(0),
                                       .insecure = insecure,
                                       .roots_pem = roots_pem,
                                       .no_proxy = true,
                                       .stall_limit = stall,
                                       .reuse_connections = true,
                                       .http11 = true};
}

class HttpsTransport final : public RoundTripper {
 public:
  HttpsTransport(bool insecure, const std::string& roots_pem, std::chrono::milliseconds time_limit)
      : http_(Options(insecure, roots_pem, time_limit)),
        upload_(Options(insecure, roots_pem, std::max(kUploadStallLimit, time_limit))) {}

  errors::Result<Response> RoundTrip(HttpRequest& request) override {
    httpclient::HttpRequest out{.method = request.method, .url = request.url};
    for (const auto& [name, value] : request.header.All()) out.headers.push_back({name, value});
    if (request.body) out.body_view = std::string_view(*request.body);
    auto answer = (request.upload ? upload_ : http_).Send(out);
    if (!answer) {
      const auto& e = answer.error();
      // The client's text leads with the request; the layers above add their own.
      std::string cause = e.message;
      std::string lead = fmt::format("{} \"{}\": ", request.method, request.url);
      if (cause.starts_with(lead)) cause.erase(0, lead.size());
      return std::unexpected(NewTransportError(std::move(cause), e.request_sent));
    }
    Response r;
    r.StatusCode = static_cast<int>(answer->status);
    std::string reason = answer->reason.empty() ? httpclient::StatusText(static_cast<int>(answer->status)) : answer->reason;
    r.Status = reason.empty() ? std::to_string(answer->status)
                              : fmt::format("{} {}", answer->status, reason);
    for (auto& h : answer->headers) r.Header.Add(std::move(h.name), std::move(h.value));
    r.Body = std::move(answer->body);
    return r;
  }

 private:
  httpclient::HttpClient http_, upload_;
};

}  // namespace

std::shared_ptr<RoundTripper> NewHttpsTransport(bool insecure, const std::string& roots_pem,
                                                std::chrono::milliseconds time_limit) {
  if (time_limit.count() <= 0) time_limit = kRequestTimeLimit;
  return std::make_shared<HttpsTransport>(insecure, roots_pem, time_limit);
}

}  // namespace yub::addon::plr::detail
