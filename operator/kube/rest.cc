/*
 * Turns a RestRequest into one HTTP exchange with the API server and the answer into a
 * RestResponse. Plain and streamed requests share a single path, Exchange, which adds the headers
 * and credentials, sends, and sorts failures into real errors and orderly ends of a stream. The
 * HTTP client is configured once, at construction, while the bearer token is looked up again for
 * each request. The factory at the end checks the configuration before a client is built.
 */
#include "operator/kube/rest.h"

#include <fstream>
#include <sstream>

#include "common/encoding/base64.h"
#include "common/httpclient/http_client.h"
#include "operator/base/http.h"

namespace yub::op::kube {

namespace {

using httpclient::HttpClient;
using httpclient::HttpRequest;
using httpclient::HttpResponse;

// Trace lines never show credentials.
std::string MaskCredentials(std::string_view head) {
  // Works line by line and keeps the line ends, so the trace looks like the head that was sent.
  // "Authorization: Bearer abc" becomes "Authorization: ******", with the name in its original
  // case; names are compared in lower case because HTTP header names ignore case.
  std::string out;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    size_t end = eol == std::string_view::npos ? head.size() : eol;
    std::string_view line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    // A line without a colon, such as the blank one ending the head, gets an empty name and passes
    // through unchanged.
    std::string name(line.substr(0, colon == std::string_view::npos ? 0 : colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "authorization" || name == "proxy-authorization")
      out += std::string(line.substr(0, colon)) + ": ******";
    else
      out += line;
    if (eol != std::string_view::npos) out += "\r\n";
    pos = eol == std::string_view::npos ? head.size() : eol + 2;
  }
  return out;
}

class HttpRestClient : public RestClient {
 public:
  HttpRestClient(RestConfig config, base::Logger log)
      : config_(std::move(config)), log_(std::move(log)), http_(Options()) {
    while (!config_.host.empty() && config_.host.back() == '/') config_.host.pop_back();
  }

  const RestConfig& Config() const override { return config_; }

  base::Result<RestResponse> Do(const base::Context& ctx, const RestRequest& request) override {
    return Exchange(ctx, request, nullptr, nullptr);
  }

  base::Result<RestResponse> Stream(const base::Context& ctx, const RestRequest& request,
                                    const std::function<void(int)>& on_status,
                                    const std::function<bool(std::string_view)>& on_data) override {
    return Exchange(ctx, request, &on_status, &on_data);
  }

 private:
  httpclient::HttpClientOptions Options() const {
    httpclient::HttpClientOptions o;
    o.timeout = config_.timeout;
    o.insecure = config_.insecure;
    o.roots_pem = config_.ca_pem;
    o.client_cert_pem = config_.client_cert_pem;
    o.client_key_pem = config_.client_key_pem;
    o.reuse_connections = true;
    o.http11 = true;
    // Verbosity is tested once, here: without level 2 at construction no trace hook is installed,
    // and raising it later has no effect on this client. The hook holds its own copy of the
    // logger.
    base::Logger trace = log_.V(2);
    if (trace.Enabled())
      o.trace = [trace](httpclient::TraceKind kind, std::string_view head) {
        if (kind == httpclient::TraceKind::kRequestHead)
          trace.Info("==> HTTP", {{"request", MaskCredentials(head)}});
        else
          trace.Info("<== HTTP", {{"response", MaskCredentials(head)}});
      };
    return o;
  }

  // The file is read at every call, so a token replaced on disk is used from the next request on.
  // Line ends at its end are dropped, as they would corrupt the header; a missing or empty file
  // falls back to the configured token.
  std::string Token() const {
    if (!config_.bearer_token_file.empty()) {
      std::ifstream in(config_.bearer_token_file);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string t = ss.str();
      while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
      if (!t.empty()) return t;
    }
    return config_.bearer_token;
  }

  // The two callbacks are both null (Do) or both set (Stream), so testing on_data is enough before
  // using on_status.
  base::Result<RestResponse> Exchange(const base::Context& ctx, const RestRequest& request,
                                      const std::function<void(int)>* on_status,
                                      const std::function<bool(std::string_view)>* on_data) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    HttpRequest r;
    r.method = request.method;
    r.url = config_.host + request.path;
    r.headers.push_back({"Accept", "application/json"});
    r.headers.push_back({"User-Agent", config_.user_agent});
    if (!request.content_type.empty()) r.headers.push_back({"Content-Type", request.content_type});
    std::string token = Token();
    // A bearer token wins; the user name and password are used only when there is none.
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    else if (!config_.username.empty()) r.basic_auth = {config_.username, config_.password};
    r.body = request.body;
    // A server-side apply states the whole intent: sent twice, it does what it does once.
    r.repeatable = request.method == "PATCH" && request.content_type == "application/apply-patch+yaml";
    // Guards on_status so that it runs once per exchange, whichever of the three places below
    // learns the status first.
    bool told = false;
    std::string error_body;
    if (on_data) {
      r.on_head = [&](const HttpResponse& head) {
        if (!told) {
          told = true;
          (*on_status)(static_cast<int>(head.status));
        }
      };
      r.on_body = [&](const HttpResponse& head, std::string_view chunk) {
        if (!told) {
          told = true;
          (*on_status)(static_cast<int>(head.status));
        }
        // An error answer is collected for the caller instead of being passed to on_data, whose
        // reader expects watch data; answering true keeps the rest of it coming.
        if (head.status != 200) {
          error_body.append(chunk);
          return true;
        }
        return (*on_data)(chunk);
      };
    }
    auto sent = base::Send(ctx, http_, std::move(r));
    if (!sent) {
      // The reader or the context ended a stream that had started: an orderly end.
      const auto* failure = sent.error().As<base::HttpFailure>();
      bool ended = sent.error().Is(base::Canceled()) ||
                   (failure && failure->kind == httpclient::HttpError::Kind::kAborted);
      // Before the status has been reported, a cancellation is still an error, as it always is for
      // Do.
      if (on_data && told && ended) return RestResponse{200, ""};
      return base::Fail(sent.error());
    }
    // Covers an answer for which neither hook was called, so that the caller of Stream still hears
    // the status.
    if (on_data && !told) (*on_status)(static_cast<int>(sent->status));
    RestResponse out{static_cast<int>(sent->status), on_data ? error_body : std::move(sent->body)};
    return out;
  }

  RestConfig config_;
  base::Logger log_;
  HttpClient http_;
};

}  // namespace

base::Result<std::shared_ptr<RestClient>> RestClient::New(const RestConfig& config, base::Logger log) {
  if (!config.host.starts_with("http://") && !config.host.starts_with("https://"))
    return base::Fail(base::Errorf("host must be a URL with http or https: \"{}\"", config.host));
  // The two sides differ when exactly one of certificate and key is given; both or neither is
  // accepted.
  if (config.client_cert_pem.empty() != config.client_key_pem.empty())
    return base::Fail(base::Error::New("a client certificate needs its key, and a key its certificate"));
  return std::shared_ptr<RestClient>(std::make_shared<HttpRestClient>(config, std::move(log)));
}

}  // namespace yub::op::kube
