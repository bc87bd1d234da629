// The request pipeline of a Client: a chain of layers, outermost first authentication (bearer
// token, one new login on 401), usage-data id, client request id, retry, trace logging, and the
// HTTPS transport. Internal to the plr package; the request operations reach it through Do.
// Layers keep no state of their own and may be entered from several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/request.h"
#include "addon-tool/retry/retry.h"

namespace yub::addon::plr {
class Client;
}

namespace yub::addon::plr::detail {

// One request on its way through the chain. The body bytes are shared, not copied, so every
// attempt sends the whole body from its start.
struct HttpRequest {
  std::string method;
  std::string url;  // the full address, query included
  Headers header;
  std::shared_ptr<const std::string> body;  // null: no body
  // A chunk of an upload: its answer may take as long as Pellory needs to store the chunk, so
  // only the upload stall limit applies, not the request time limit.
  bool upload = false;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // An answer of any status, or an error when none came back.
  virtual errors::Result<Response> RoundTrip(HttpRequest& request) = 0;
};

// A transport failure, telling whether any of the request may have reached the peer.
class TransportError : public errors::ErrorValue {
 public:
  TransportError(std::string text, bool sent) : text_(std::move(text)), sent_(sent) {}
  std::string Text() const override { return text_; }
  bool sent() const { return sent_; }

 private:
  std::string text_;
  bool sent_;
};
errors::Error NewTransportError(std::string text, bool sent);
// True for a TransportError that left before anything was sent.
bool FailedBeforeSending(const errors::Error& err);

// "method:path" of the request, both in lower case, path without the query.
std::string RequestPattern(std::string_view method, std::string_view url);
// False for the version list and the login and token requests, which need no bearer token.
bool ShouldLoginOnRequest(std::string_view method, std::string_view url);

// Whether an attempt is to be repeated. err is set when no answer came back. 408, 429, 500, 502,
// 503, 504 and transport errors are repeated; a POST (or PATCH) other than a login or token
// request is repeated only after a failure before sending, since once it went out it may have
// taken effect whatever came back (plr::MayHaveTakenEffect). Below this layer the HTTP
// client sends such a request only over a connection it knows alive and stops libcurl's own
// repetition of it.
bool ShouldRetry(std::string_view method, std::string_view url, int status,
                 const errors::Error& err);

// The seconds before the retry that follows attempt n (0 based): 2, 4, 8, ...
std::chrono::seconds RetryDelay(int attempt);

// The default time limit of a request for its answer to start and for a stall, and the stall
// limit of an upload chunk.
inline constexpr std::chrono::milliseconds kRequestTimeLimit{30000};
inline constexpr std::chrono::milliseconds kUploadStallLimit{300000};

struct ChainSettings {
  int retry_count = 0;        // no retry layer when 0 or less
  bool skip_logging = false;  // no trace-logging layer
  bool insecure = false;      // no verification of the endpoint's certificate
  std::string roots_pem;      // the only trusted roots when not empty, else the system's
  std::string operation_id;   // the client request id; not sent when empty
  std::chrono::milliseconds time_limit = kRequestTimeLimit;
  retry::Clock* clock = nullptr;
  // The innermost layer; none: a new HTTPS transport over the settings above.
  std::shared_ptr<RoundTripper> transport;
};

// A new chain for the client that owns it, over the given transport or a new one.
std::shared_ptr<RoundTripper> BuildChain(Client& client, const ChainSettings& settings);
// The HTTPS transport alone: no proxy, HTTP/1.1, connections kept for reuse. A request during
// which no byte moves for time_limit (its answer does not start, or stalls) fails as a transport
// error, which the retry layer repeats where that is safe; an upload chunk only fails after
// kUploadStallLimit without a byte moving.
std::shared_ptr<RoundTripper> NewHttpsTransport(bool insecure, const std::string& roots_pem,
                                                std::chrono::milliseconds time_limit = kRequestTimeLimit);

}  // namespace yub::addon::plr::detail
