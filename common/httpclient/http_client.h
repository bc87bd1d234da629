// An HTTP(S) client over libcurl: one fresh transfer per call, a time limit on the whole
// exchange, a proxy from the environment (libcurl's http_proxy / https_proxy / no_proxy), and
// server certificates verified against the system's roots for the request's host, with a hook
// that may still accept a leaf that does not verify (a pinned fingerprint, a handed-in cert).
// A client object is immutable after construction and may be used from several threads.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yub::httpclient {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // in the order received
  std::string body;

  // First value of a header, name compared without case.
  std::optional<std::string> Header(std::string_view name) const;
};

// The leaf a server presented when its chain did not verify.
struct PeerCert {
  std::string host;  // host of the request URL
  int port = 0;      // port of the request URL (default of its scheme when none)
  std::string der;
  std::string sha256_hex;  // lower-case hex of SHA-256 over der
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{15000};  // connect to last body byte
  // Asked only when the chain does not verify against the system roots; null rejects.
  std::function<bool(const PeerCert&)> accept_leaf;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  // Any status is a response; an error is a transfer that failed (its libcurl text).
  std::expected<HttpResponse, std::string> Do(const HttpRequest& request) const;

 private:
  HttpClientOptions options_;
};

// application/x-www-form-urlencoded body of the pairs, in the given order.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// Lower-case hex of bytes.
std::string HexLower(std::string_view bytes);

}  // namespace yub::httpclient
