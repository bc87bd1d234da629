/*
 * Builds the chain of layers that a request passes through on its way to the transport and that
 * its answer passes back through in reverse. From the outside in, the order is auth, Dorvik id,
 * operation id, retry, logging, transport. The layers change one shared HttpRequest in place, so a
 * header set further out is present on each attempt made further in. The free functions below hold
 * the decisions on login, retry and delay, and work from the method, path, status and error alone.
 * Layers keep references to the client, and the retry layer to its clock, so both must outlive the
 * chain.
 */
#include "addon-tool/plr/pipeline.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "addon-tool/logging/logging.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/readable.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::plr::detail {
namespace {

constexpr const char* kDorvikHeader = "X-HALVEK-NEBRIX-DORVIK-ID";
constexpr const char* kClientRequestIdHeader = "X-HALVEK-NEBRIX-CLIENT-REQUEST-ID";
constexpr const char* kRequestIdHeader = "X-HALVEK-NEBRIX-REQUEST-ID";

// Changes ASCII letters only and keeps other bytes as they are, whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The requests that need no login, as lower-case "method:path" patterns searched for in a
// request's pattern: "." stands for any character, "x*" for any run of x, a final "$" for the
// end. Matched by hand: a regular expression library's search cost more than the rest of the
// request's own work, and it runs on every request.
constexpr std::string_view kNoLoginPatterns[] = {
    "get:/api/versions$",
    "post:/cloudapi/1.0.0/sessions$",
    "post:/cloudapi/1.0.0/sessions/provider$",
    "post:/oauth/provider/token$",
    "post:/oauth/tenant/.*/token",
};

// Declared ahead because MatchStar and MatchHere call each other.
bool MatchHere(std::string_view re, std::string_view text);

bool MatchStar(char c, std::string_view re, std::string_view text) {
  for (;;) {
    if (MatchHere(re, text)) return true;
    if (text.empty() || (c != '.' && text.front() != c)) return false;
    text.remove_prefix(1);
  }
}

// Matches at the start of text only. A used-up pattern is a match even with text left over, so a
// pattern without a final "$" also accepts longer paths.
bool MatchHere(std::string_view re, std::string_view text) {
  for (;;) {
    if (re.empty()) return true;
    // Must come before the literal comparison, which would otherwise take the x of "x*" as a
    // character that has to be there.
    if (re.size() > 1 && re[1] == '*') return MatchStar(re[0], re.substr(2), text);
    // Must precede the empty-text check below, or "$" would fail at the very end it stands for.
    if (re == "$") return text.empty();
    if (text.empty() || (re[0] != '.' && re[0] != text[0])) return false;
    re.remove_prefix(1);
    text.remove_prefix(1);
  }
}

bool Search(std::string_view re, std::string_view text) {
  for (;; text.remove_prefix(1)) {
    // Tried before the check for empty text, so that the end of the text is a starting point as
    // well.
    if (MatchHere(re, text)) return true;
    if (text.empty()) return false;
  }
}

}  // namespace

// Adds the bearer token, logging in first when there is none, and replays a request at most once
// after a 401. A second 401 goes to the caller.
class AuthLayer final : public RoundTripper {
 public:
  AuthLayer(Client& client, std::shared_ptr<RoundTripper> next)
      : client_(client), next_(std::move(next)) {}

  errors::Result<Response> RoundTrip(HttpRequest& request) override {
    if (!ShouldLoginOnRequest(request.method, request.url)) return Pass(request);
    if (client_.AccessToken().empty()) {
      if (auto s = client_.login(); !s) return std::unexpected(errors::Wrap(s.error()));
    }
    // Kept as a copy so that the clearing below names the token this request really carried, even
    // if another task has replaced the client's token meanwhile.
    const std::string sent = client_.AccessToken();
    request.header.Set("Authorization", "Bearer " + sent);
    auto answer = Pass(request);
    if (!answer || answer->StatusCode != 401 || !client_.CanRenewAccessToken()) return answer;

    logging::Debug("Session was closed or access token has expired. Acquiring a new access token.");
    // A task that met the same 401 may have renewed the token already: that one is kept.
    client_.ClearTokenAndSession(sent);
    if (auto s = client_.login(); !s) return std::unexpected(s.error());
    request.header.Set("Authorization", "Bearer " + client_.AccessToken());
    return Pass(request);
  }

 private:
  errors::Result<Response> Pass(HttpRequest& request) {
    auto answer = next_->RoundTrip(request);
    if (!answer) return std::unexpected(errors::Wrap(answer.error()));
    return answer;
  }

  Client& client_;
  std::shared_ptr<RoundTripper> next_;
};

// Sits outside the retries, so it sees only the answer that ended them, whatever its status. A
// failure without an answer leaves the client's id untouched.
class DorvikLayer final : public RoundTripper {
 public:
  DorvikLayer(Client& client, std::shared_ptr<RoundTripper> next)
      : client_(client), next_(std::move(next)) {}

  errors::Result<Response> RoundTrip(HttpRequest& request) override {
    auto answer = next_->RoundTrip(request);
    if (answer) client_.SetDorvikId(answer->Header.Get(kDorvikHeader));
    return answer;
  }

 private:
  Client& client_;
  std::shared_ptr<RoundTripper> next_;
};

namespace {

// Sits outside the retries, so all attempts of one request carry the same id. An empty id leaves
// the header unset.
class OperationLayer final : public RoundTripper {
 public:
  OperationLayer(std::string operation_id, std::shared_ptr<RoundTripper> next)
      : operation_id_(std::move(operation_id)), next_(std::move(next)) {}

  errors::Result<Response> RoundTrip(HttpRequest& request) override {
    if (!operation_id_.empty()) request.header.Set(kClientRequestIdHeader, operation_id_);
    return next_->RoundTrip(request);
  }

 private:
  std::string operation_id_;
  std::shared_ptr<RoundTripper> next_;
};

// retry_count counts the repeats, not the sends: with 2, a request goes out at most three times,
// with waits of 2 and 4 seconds between.
class RetryLayer final : public RoundTripper {
 public:
  RetryLayer(int retry_count, retry::Clock& clock, std::shared_ptr<RoundTripper> next)
      : retry_count_(retry_count), clock_(clock), next_(std::move(next)) {}

  errors::Result<Response> RoundTrip(HttpRequest& request) override {
    for (int attempt = 0;; ++attempt) {
      auto answer = next_->RoundTrip(request);
      // Status 0 stands for no answer; ShouldRetry then goes by the error.
      int status = answer ? answer->StatusCode : 0;
      errors::Error err = answer ? errors::Error() : answer.error();
      // The count is checked before any wait, so the last outcome is returned without a delay.
      if (attempt >= retry_count_ || !ShouldRetry(request.method, request.url, status, err)) {
        if (answer) answer->Attempts = attempt + 1;
        return answer;
      }
      clock_.SleepUntil(clock_.Now() + RetryDelay(attempt));
    }
  }

 private:
  int retry_count_;
  retry::Clock& clock_;
  std::shared_ptr<RoundTripper> next_;
};

}  // namespace

// Sits inside the retries, so each attempt gets its own trace record.
class LoggingLayer final : public RoundTripper {
 public:
  LoggingLayer(Client& client, std::shared_ptr<RoundTripper> next)
      : client_(client), next_(std::move(next)) {}

  errors::Result<Response> RoundTrip(HttpRequest& request) override {
    auto answer = next_->RoundTrip(request);
    // Checked after the send, so that the fields are built only when they will be written.
    if (logging::Level() < logging::LogLevel::kTrace) return answer;
    logging::Fields fields{{"url", request.url}, {"method", request.method}};
    if (auto session = client_.CurrentSession()) fields["user"] = session->UserNameWithOrg();
    if (answer) {
      fields["status"] = answer->Status;
      if (std::string id = answer->Header.Get(kRequestIdHeader); !id.empty()) {
        fields["requestId"] = id;
      }
      logging::WithFields(fields).Trace("HTTP request");
    } else {
      fields["err"] = answer.error();
      logging::WithFields(fields).Trace("HTTP request failed");
    }
    return answer;
  }

 private:
  Client& client_;
  std::shared_ptr<RoundTripper> next_;
};

errors::Error NewTransportError(std::string text, bool sent) {
  return errors::Error(std::make_shared<TransportError>(std::move(text), sent));
}

// An error of another type gives false, which means the request may have gone out.
bool FailedBeforeSending(const errors::Error& err) {
  auto* transport = dynamic_cast<const TransportError*>(err.value().get());
  return transport != nullptr && !transport->sent();
}

// Drops the query and fragment, so that patterns ending in "$" still match: GET with
// "/api/versions?x=1" becomes "get:/api/versions".
std::string RequestPattern(std::string_view method, std::string_view url) {
  std::string path(url);
  if (auto parsed = utils::ParseUrl(url)) {
    path = parsed->path;
  } else {
    path = path.substr(0, path.find_first_of("?#"));
  }
  return Lower(method) + ":" + Lower(path);
}

bool ShouldLoginOnRequest(std::string_view method, std::string_view url) {
  const std::string pattern = RequestPattern(method, url);
  return std::none_of(std::begin(kNoLoginPatterns), std::end(kNoLoginPatterns),
                      [&](std::string_view re) { return Search(re, pattern); });
}

// A POST that needs no login, such as opening a session, is repeated like a GET. Any other POST
// answered with 503 is not.
bool ShouldRetry(std::string_view method, std::string_view url, int status,
                 const errors::Error& err) {
  // POST and PATCH may act twice when sent twice; PUT and DELETE do what one request does.
  const std::string m = Lower(method);
  const bool effectful_post = (m == "post" || m == "patch") && ShouldLoginOnRequest(method, url);
  // Once such a request went out, any answer or failure may follow an effect: a busy node or
  // a proxy answers 503 or 429 after forwarding it too. The caller looks the object up instead.
  if (effectful_post) return err && FailedBeforeSending(err);
  if (err) return true;
  return PassingFaultStatus(status);
}

// Doubles from 2 seconds: attempts 0, 1 and 2 give 2, 4 and 8. The cap at 30 bounds the shift, and
// the largest result, 2147483648, needs the 64-bit operand. Attempt must not be negative.
std::chrono::seconds RetryDelay(int attempt) {
  return std::chrono::seconds(std::int64_t{2} << std::min(attempt, 30));
}

// Wraps from the inside out, so the layer made last runs first. A transport given in the settings
// is used as it is, and the TLS roots and time limit then play no part.
std::shared_ptr<RoundTripper> BuildChain(Client& client, const ChainSettings& settings) {
  std::shared_ptr<RoundTripper> chain =
      settings.transport ? settings.transport
                         : NewHttpsTransport(settings.insecure, settings.roots_pem, settings.time_limit);
  if (!settings.skip_logging) chain = std::make_shared<LoggingLayer>(client, std::move(chain));
  if (settings.retry_count > 0) {
    retry::Clock& clock = settings.clock ? *settings.clock : retry::Clock::Default();
    chain = std::make_shared<RetryLayer>(settings.retry_count, clock, std::move(chain));
  }
  chain = std::make_shared<OperationLayer>(settings.operation_id, std::move(chain));
  chain = std::make_shared<DorvikLayer>(client, std::move(chain));
  return std::make_shared<AuthLayer>(client, std::move(chain));
}

}  // namespace yub::addon::plr::detail
