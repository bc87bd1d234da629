// An HTTP(S) client over libcurl. By default: one fresh connection per call (resuming the TLS
// session of an earlier one of the client where no accept_leaf hook decides), a time limit on
// the whole exchange, a proxy from the environment (libcurl's http_proxy / https_proxy /
// no_proxy), and server certificates verified against the system's roots for the request's
// host, with a hook that may still accept a leaf that does not verify (a pinned fingerprint, a
// handed-in cert). Options switch verification off, replace the roots, drop the proxy, keep
// connections for later calls, force HTTP/1.1 and trace the heads of every exchange; a request
// may be cancelled, bounded by a deadline, and read as a stream.
// A client object is immutable after construction and may be used from several threads; copies
// share one pool of kept connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// Stops the exchanges bound to it, from any thread; an exchange that is waiting returns at once.
class CancelToken {
 public:
  void Cancel();
  bool cancelled() const;

  // Runs wake when the token is cancelled (at once when it already is). wake runs under the
  // token's lock: it must be quick and must not call back into the token. Remove(id) returns only
  // after a running wake has finished.
  std::uint64_t OnCancel(std::function<void()> wake);
  void Remove(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> wakes_;
};

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
  // Sent instead of body when set; the bytes must outlive the call (no copy is made).
  std::optional<std::string_view> body_view;
  // The exchange ends with kCancelled once the token is cancelled.
  std::shared_ptr<CancelToken> cancel;
  // The exchange ends with kDeadline at this point of the steady clock.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Receives the body chunk by chunk as it arrives instead of HttpResponse::body; head holds the
  // status, reason and headers. Returning false ends the exchange with kAborted.
  std::function<bool(const HttpResponse& head, std::string_view chunk)> on_body;
  // Sees the final response's status, reason and headers as soon as they are in, before any
  // body byte (a watch that stays quiet still learns its status).
  std::function<void(const HttpResponse& head)> on_head;
  // Fills HttpResponse::peer_cert on an HTTPS exchange.
  bool want_peer_cert = false;
  // The request does what one does however often it is sent, whatever its method says (a
  // server-side apply PATCH): it is treated as GET, PUT and DELETE are (see reuse_connections).
  bool repeatable = false;
};

// A server's certificates as seen on a TLS connection.
struct PeerCert {
  std::string host;  // host of the request URL
  int port = 0;      // port of the request URL (default of its scheme when none)
  std::string der;   // the leaf
  std::string sha256_hex;  // lower-case hex of SHA-256 over der
  std::vector<std::string> chain_der;  // the chain as presented, leaf first (may be empty)
};

struct HttpResponse {
  long status = 0;
  std::string reason;               // of the status line ("Not Found"); empty when none was sent
  std::vector<HttpHeader> headers;  // in the order received
  std::string body;
  std::optional<PeerCert> peer_cert;  // when asked for and the exchange ran over TLS

  // First value of a header, name compared without case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct HttpError {
  enum class Kind {
    kInvalid,    // the request could not be built (URL, scheme)
    kConnect,    // no connection or TLS session was established; nothing was sent
    kTransport,  // the exchange failed after connecting (timeout, reset, bad answer)
    kStalled,    // no byte moved for the stall limit
    kCancelled,  // the request's CancelToken was cancelled
    kDeadline,   // the request's deadline passed
    kAborted,    // on_body asked to stop
  };
  Kind kind = Kind::kTransport;
  std::string message;  // "<METHOD> \"<url>\": <cause>"
  bool request_sent = false;  // some of the request reached the connection
};

enum class TraceKind { kRequestHead, kResponseHead };

struct HttpClientOptions {
  std::chrono::milliseconds timeout{15000};  // connect to last body byte; zero: no limit
  // Asked only when the chain does not verify against the roots; null rejects.
  std::function<bool(const PeerCert&)> accept_leaf;
  bool insecure = false;  // no verification of the server's certificate at all
  std::string roots_pem;  // when not empty: the only trusted roots (CERTIFICATE blocks)
  // Trusted beside the system's roots (ignored when roots_pem is set).
  std::string extra_roots_pem;
  // Follows up to this many redirects (to http and https only); zero: none. A redirect target's
  // certificate is checked against the first request's host name.
  int max_redirects = 0;
  // A client certificate (PEM) and its private key (PEM) presented to servers that ask.
  std::string client_cert_pem, client_key_pem;
  bool no_proxy = false;  // ignore the environment's proxy settings
  // A transport error when no byte moves (either way) for this long; zero: no limit.
  std::chrono::milliseconds stall_limit{0};
  // Keep connections open for later calls of this client. A request whose method is not
  // idempotent (POST, PATCH, ...; not marked repeatable) is never sent twice: it goes over a kept
  // connection only when that one answered within the last second and its peer has sent nothing
  // since (otherwise over a new one), and when the connection closes with no answer, libcurl's
  // own second send is stopped and the request fails with request_sent set. Other requests take
  // any kept connection whose peer has not spoken, and libcurl may send them again.
  bool reuse_connections = false;
  bool http11 = false;             // never negotiate HTTP/2
  // Sees each request head and each response head as sent and received (CR LF line ends, the
  // closing empty line included). Called on the calling thread.
  std::function<void(TraceKind, std::string_view head)> trace;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&);
  HttpClient& operator=(const HttpClient&);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Any status is a response; an error is a transfer that failed.
  std::expected<HttpResponse, HttpError> Send(const HttpRequest& request) const;
  // Send with the error as its text.
  std::expected<HttpResponse, std::string> Do(const HttpRequest& request) const;
  // Connects and completes the TLS handshake to the URL's host and port (verified as any
  // exchange), sends nothing, and answers the server's certificates.
  std::expected<PeerCert, HttpError> Handshake(const std::string& url) const;

  const HttpClientOptions& options() const;

  struct Impl;  // the options and the kept connections, shared by copies

 private:
  std::shared_ptr<Impl> impl_;
};

// application/x-www-form-urlencoded body of the pairs, in the given order.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// The standard reason phrase of an HTTP status ("Not Found"); empty for a code without one.
const char* StatusText(int status);

// Lower-case hex of bytes.
std::string HexLower(std::string_view bytes);

}  // namespace yub::httpclient
