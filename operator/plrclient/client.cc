/*
 * Client construction, version negotiation, the sign-in paths and the HTTP exchange they share.
 * Client::New turns settings into one shared state, asks the server which API versions it offers
 * and settles on one. Login, LoginOAuth and Current send their requests through Internal::Send
 * with that version in the Accept header, and build a Session from the decoded answer. Login and
 * LoginOAuth also leave the session a closure that can repeat the sign-in for a later version.
 * Request and response heads reach the package logger with their sensitive values masked.
 */
#include "operator/plrclient/client.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/encoding/base64.h"
#include "common/goduration/goduration.h"
#include "common/semver/semver.h"
#include "operator/base/http.h"
#include "operator/plrclient/internal.h"

namespace yub::op::plrclient {

// Copies of a Client point at the same State, so a closure that holds a Client copy keeps it
// alive. Client::New fills the fields while it still holds a writable pointer; a Client sees them
// as const.
struct Client::State {
  httpclient::HttpClient http;
  std::string scheme, host;
  std::string apiVersion;
  bool fixedAPIVersion = false;
  Duration tokenExpiration{0};
  ExpString::ClockFn clock;
};

namespace {

// Guards the logger slot below, which has no lock of its own. SetLogger and PackageLogger take the
// mutex before touching it.
std::mutex logger_mu;
base::Logger& LoggerSlot() {
  static base::Logger logger;
  return logger;
}

// The header names whose values the trace hides; a name ending in one is hidden too.
constexpr std::string_view kSensitiveHeaders[] = {
    "authorization", "x-nebrix-authorization", "x-halvek-nebrix-access-token", "cookie",
    "set-cookie"};

// Matching on the end of the lowercased name catches prefixed variants: Proxy-Authorization is
// hidden because it ends in "authorization". The lambda takes unsigned char because std::tolower
// is undefined for negative char values.
bool Sensitive(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::ranges::any_of(kSensitiveHeaders,
                             [&](std::string_view s) { return lower.ends_with(s); });
}

void Trace(httpclient::TraceKind kind, std::string_view head) {
  base::Logger log = PackageLogger().V(2);
  // Leaves before any masking work is done when this verbosity is off, since the hook is installed
  // on the client whatever the log level.
  if (!log.Enabled()) return;
  if (kind == httpclient::TraceKind::kRequestHead) {
    log.Info("==> HTTP", {{"request", maskSensitiveHeaders(head)}});
  } else {
    log.Info("<== HTTP", {{"response", maskSensitiveHeaders(head)}});
  }
}

// Scheme and host (with port) of an absolute URI; the parse error otherwise.
Result<std::pair<std::string, std::string>> ParseAbsoluteURI(const std::string& url) {
  // Prefixes each reason with the quoted URL, so all failures here read alike.
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Errorf("parse \"{}\": {}", url, why));
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  auto colon = url.find(':');
  // The order of the tests matters: an empty URL has no colon, so url[0] is not reached. The first
  // character must be a letter, which is why the loop below starts at index 1.
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return fail("invalid URI for request");
  }
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = url[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return fail("invalid URI for request");
  }
  std::string scheme = url.substr(0, colon);
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string host;
  if (url.compare(colon + 1, 2, "//") == 0) {
    auto start = colon + 3;
    auto end = url.find_first_of("/?#", start);
    host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (host.find(' ') != std::string::npos) return fail("invalid character \" \" in host name");
  }
  return std::pair{scheme, host};
}

std::string BaseURL(const Client& c) { return Internal::Scheme(c) + "://" + Internal::Host(c); }

// Precedence of a listed version: the text with ".0" appended as Semantic Versioning.
bool VersionLess(const VersionInfo& a, const VersionInfo& b);

}  // namespace

// Works through the head one CRLF line at a time and copies whatever it does not mask byte for
// byte, line ends included. "Cookie: a=b" becomes "Cookie: ******", with the name in its original
// case. A start line without a colon passes through, and so does a header whose value is blank.
std::string maskSensitiveHeaders(std::string_view head) {
  std::string out;
  size_t pos = 0;
  while (pos < head.size()) {
    auto eol = head.find("\r\n", pos);
    size_t next = eol == std::string_view::npos ? head.size() : eol + 2;
    std::string_view line = head.substr(pos, (eol == std::string_view::npos ? head.size() : eol) - pos);
    auto colon = line.find(':');
    bool masked = false;
    if (colon != std::string_view::npos && colon > 0 && eol != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      bool has_value = value.find_first_not_of(" \t") != std::string_view::npos;
      if (has_value && Sensitive(line.substr(0, colon))) {
        out.append(line.substr(0, colon));
        out.append(": ******\r\n");
        masked = true;
      }
    }
    if (!masked) out.append(head.substr(pos, next - pos));
    pos = next;
  }
  return out;
}

void SetLogger(base::Logger logger) {
  std::lock_guard lock(logger_mu);
  LoggerSlot() = std::move(logger);
}

// Hands out a copy made under the lock, so callers write their log lines without holding the
// mutex.
base::Logger PackageLogger() {
  std::lock_guard lock(logger_mu);
  return LoggerSlot();
}

std::string Internal::Scheme(const Client& c) { return c.s_->scheme; }
std::string Internal::Host(const Client& c) { return c.s_->host; }
const httpclient::HttpClient& Internal::Http(const Client& c) { return c.s_->http; }

// Runs one exchange and returns the response with its body collected. A status such as 404 is
// still a successful result here; callers judge it through the response handlers.
Result<httpclient::HttpResponse> Internal::Send(const Context& ctx, const Client& c,
                                                httpclient::HttpRequest req) {
  // The body is taken here, up to the bound: a larger answer ends the exchange.
  // The exchange ends within Send: the callback may hold these by reference.
  std::string body;
  bool too_large = false;
  req.on_body = [&body, &too_large](const httpclient::HttpResponse&, std::string_view chunk) {
    // The subtraction cannot wrap, because body grows only by chunks that passed this test and so
    // stays within the bound. Comparing against the remaining room also avoids overflow in a sum.
    // The return expression sets the flag and yields false, which ends the transfer.
    if (chunk.size() > kMaxAnswerBytes - body.size()) return !(too_large = true);
    body.append(chunk);
    return true;
  };
  // Copied first because req is moved into the send, and the size error still needs both texts.
  const std::string method = req.method, url = req.url;
  auto resp = base::Send(ctx, c.s_->http, std::move(req));
  // Ending the transfer from the callback surfaces as a failed send, so the flag tells that case
  // apart and replaces the general error with one that names the limit.
  if (!resp && too_large) {
    return base::Fail(base::Errorf("{} \"{}\": the answer is larger than {} bytes", method, url, kMaxAnswerBytes));
  }
  if (!resp) return resp;
  resp->body = std::move(body);
  return resp;
}

// The Accept header carries no version, since this request is what finds out which versions exist.
// It needs just the scheme, host and HTTP client of the state, so New can call it before a version
// is chosen.
Result<SupportedVersions> Internal::getAPIVersions(const Context& ctx, const Client& c) {
  httpclient::HttpRequest req;
  req.url = BaseURL(c) + "/api/versions";
  req.headers = {{"Accept", "application/*+json"}};
  auto resp = Send(ctx, c, std::move(req));
  if (!resp) return base::Fail(resp.error());
  SupportedVersions out;
  if (auto st = handleJSONResponse(*resp, &out); !st) return base::Fail(st.error());
  return out;
}

// With alpha set, a named alpha version wins outright, without being compared to the listed ones.
// Otherwise the highest listed version is returned, and the sort being stable, the last listed
// among equals. An empty list gives no value.
std::optional<VersionInfo> SupportedVersions::Latest(bool alpha) const {
  if (alpha && !alphaVersion.version.empty()) return alphaVersion;
  if (versionInfo.empty()) return std::nullopt;
  std::vector<VersionInfo> sorted = versionInfo;
  std::ranges::stable_sort(sorted, VersionLess);
  return sorted.back();
}

// Turns a response into an error and has no success path, so callers must have ruled out a good
// status first. A body that does not decode is quoted in the error together with the status line.
Status handleJSONResponseText(const httpclient::HttpResponse& resp) {
  Error record;
  if (!resp.body.empty() && !Decode(resp.body, &record)) {
        std::string status = fmt::format("{} {}", resp.status, resp.reason);
    while (!status.empty() && status.back() == ' ') status.pop_back();
    return base::Fail(base::Errorf("bad status {}, details {}", status, resp.body));
  }
  // An empty body, or a record without a code, takes the HTTP status instead: a bare 404 yields
  // MajorErrorCode 404.
  if (record.MajorErrorCode == 0) record.MajorErrorCode = resp.status;
  return base::Fail(MakeError(std::move(record)));
}

Result<std::string> handleRawResponse(const httpclient::HttpResponse& resp) {
  if (resp.status < 200 || resp.status > 299) return base::Fail(handleJSONResponseText(resp).error());
  return resp.body;
}

Result<Client> Client::New(const Config& config) {
  httpclient::HttpClientOptions opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.timeout);
  // The cast to milliseconds truncates, so 500 microseconds would become zero, which stands for no
  // limit.
  if (config.timeout > Duration::zero() && opts.timeout == std::chrono::milliseconds::zero()) {
    opts.timeout = std::chrono::milliseconds(1);  // below a millisecond is still a limit
  }
  opts.insecure = config.insecure;
  opts.reuse_connections = true;
  opts.trace = Trace;
  auto s = std::make_shared<State>(State{httpclient::HttpClient(std::move(opts))});
  auto parts = ParseAbsoluteURI(config.url);
  if (!parts) return base::Fail(parts.error());
  s->scheme = parts->first;
  s->host = parts->second;
  s->tokenExpiration = config.tokenExpiration;
  s->clock = config.clock;
  // The client shares the state that s still points at, so the version fields written below show
  // up in c as well. Scheme and host must be set by now, because the version request reads them.
  Client c(s);

  auto versions = Internal::getAPIVersions(Context::Background(), c);
  if (!versions) return base::Fail(versions.error());
  if (!config.apiVersion.empty()) {
    // A pinned version has to equal the String() form of the alpha version or of a listed one
    // exactly; nothing is rounded to a near match.
    bool offered = !versions->alphaVersion.version.empty() &&
                   versions->alphaVersion.String() == config.apiVersion;
    for (const auto& v : versions->versionInfo) offered = offered || v.String() == config.apiVersion;
    if (!offered) return base::Fail(base::Errorf("not supported API version {}", config.apiVersion));
    s->apiVersion = config.apiVersion;
    s->fixedAPIVersion = true;
  } else {
    // Without a pin, an offered alpha version is preferred to the listed ones.
    auto latest = versions->Latest(true);
    if (!latest) return base::Fail(base::Error::New("Pellory offers no API version"));
    s->apiVersion = latest->String();
  }
  PackageLogger().Info("use API version",
                       {{"version", s->apiVersion}, {"fixed", s->fixedAPIVersion}});
  return c;
}

Result<Config> ParseConfig(const JsonValue& object) {
  const json& j = object.get();
  if (!j.is_object()) return base::Fail(base::Errorf("Pellory settings are not an object: {}", j.dump()));
  Config c;
  // An absent key and a JSON null both leave the default in place; another type is an error that
  // names the key.
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Fail(base::Errorf("Pellory setting {} is not a text", key));
    out = it->get<std::string>();
    return {};
  };
  auto duration = [&](const char* key, Duration& out) -> Status {
    std::string t;
    // One return serves two cases: a failed lookup passes its error on, while an absent or empty
    // text returns success and leaves the duration at its default.
    if (auto st = text(key, t); !st || t.empty()) return st;
    auto d = goduration::Parse(t);
    if (!d) return base::Fail(base::Errorf("Pellory setting {}: {}", key, d.error()));
    out = *d;
    return {};
  };
  if (auto it = j.find("insecure"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(base::Error::New("Pellory setting insecure is not a boolean"));
    c.insecure = it->get<bool>();
  }
  // The four calls run in the order written, before the loop starts, so with several bad settings
  // the earliest in this list is the one reported.
  for (Status st : {text("url", c.url), text("apiVersion", c.apiVersion),
                    duration("timeout", c.timeout), duration("tokenExpiration", c.tokenExpiration)}) {
    if (!st) return base::Fail(st.error());
  }
  return c;
}

const std::string& Client::apiVersion() const { return s_->apiVersion; }
bool Client::fixedAPIVersion() const { return s_->fixedAPIVersion; }

namespace {

// The length test comes first because std::equal is given no end for the literal. Letter case is
// ignored, so "System" and "SYSTEM" also match.
bool IsSystem(std::string_view org) {
  return org.size() == 6 && std::equal(org.begin(), org.end(), "system", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

using TokenFn = std::function<Result<ExpString>(const Context&, const std::string&)>;

}  // namespace

// Signs in with name, password and organisation, then keeps the same closure as the session's way
// to get a new token. The system organisation has its own endpoint.
Result<std::shared_ptr<Session>> Client::Login(const Context& ctx, const std::string& name,
                                               const std::string& pass,
                                               const std::string& org) const {
  std::string url = BaseURL(*this) + (IsSystem(org) ? "/cloudapi/1.0.0/sessions/provider"
                                                     : "/cloudapi/1.0.0/sessions");
  Client c = *this;
  std::string basic = "Basic " + common::encoding::Base64Encode(name + "@" + org + ":" + pass);
  // Everything is captured by value, since the closure outlives this call inside the session. The
  // version is a parameter rather than a capture, so a renewal can use a different one from the
  // first sign-in.
  auto login = [c, url, basic](const Context& ctx,
                               const std::string& version) -> Result<std::pair<ExpString, SessionRecord>> {
    httpclient::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Accept", fmt::format("application/json;version={}", version)},
                   {"Authorization", basic}};
    auto resp = Internal::Send(ctx, c, std::move(req));
    if (!resp) return base::Fail(resp.error());
    SessionRecord rec;
    if (auto st = handleJSONResponse(*resp, &rec); !st) return base::Fail(st.error());
    // The token comes from two response headers, type first, and is stored as one text in the form
    // of an Authorization value.
    std::string token = resp->Header("X-HALVEK-NEBRIX-TOKEN-TYPE").value_or("") + " " +
                        resp->Header("X-HALVEK-NEBRIX-ACCESS-TOKEN").value_or("");
    return std::pair{ExpString::NewExpString(token, c.s_->tokenExpiration, c.s_->clock), rec};
  };
  auto first = login(ctx, s_->apiVersion);
  if (!first) return base::Fail(first.error());
  // A renewal needs just the token, so the user and organisation in the repeated answer are
  // dropped.
  TokenFn refresher = [login](const Context& ctx, const std::string& version) -> Result<ExpString> {
    auto r = login(ctx, version);
    if (!r) return base::Fail(r.error());
    return std::move(r->first);
  };
  return std::make_shared<Session>(*this, first->second.user, first->second.org,
                                   std::move(first->first), std::move(refresher));
}

// Trades the refresh token for an access token, then lets Current look up whose session it is. The
// form body is captured, so each renewal sends the same refresh token again.
Result<std::shared_ptr<Session>> Client::LoginOAuth(const Context& ctx,
                                                    const std::string& refreshToken,
                                                    const std::string& org) const {
  std::string url = BaseURL(*this) +
                    (IsSystem(org) ? std::string("/oauth/provider/token") : "/oauth/tenant/" + Seg(org) + "/token");
  std::string body =
      httpclient::FormEncode({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
  Client c = *this;
  TokenFn grant = [c, url, body](const Context& ctx, const std::string& version) -> Result<ExpString> {
    httpclient::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = body;
    // Token endpoints take a form; Pellory refuses a grant without its content type.
    req.headers = {{"Accept", fmt::format("application/json;version={}", version)},
                   {"Content-Type", "application/x-www-form-urlencoded"}};
    auto resp = Internal::Send(ctx, c, std::move(req));
    if (!resp) return base::Fail(resp.error());
    OAuthToken tok;
    if (auto st = handleJSONResponse(*resp, &tok); !st) return base::Fail(st.error());
    return ExpString::NewExpString(tok.token_type + " " + tok.access_token,
                                   c.s_->tokenExpiration, c.s_->clock);
  };
  auto first = grant(ctx, s_->apiVersion);
  if (!first) return base::Fail(first.error());
  const std::string& text = first->V();
  // The grant's text is the type, a blank and the token. Current adds its own "Bearer " prefix, so
  // just the second word is passed on: "Bearer abc" gives "abc".
  auto blank = text.find(' ');
  std::string access = blank == std::string::npos ? std::string() : text.substr(blank + 1);
  if (auto again = access.find(' '); again != std::string::npos) access.resize(again);
  auto sess = Current(ctx, access);
  if (!sess) return base::Fail(sess.error());
  (*sess)->tokenRefresher_ = std::move(grant);
  return sess;
}

// Opens a session for a token obtained elsewhere, taking user and organisation from the server's
// answer. No refresher is passed, since nothing here could obtain another token; LoginOAuth
// installs its own afterwards.
Result<std::shared_ptr<Session>> Client::Current(const Context& ctx,
                                                 const std::string& token) const {
  httpclient::HttpRequest req;
  req.url = BaseURL(*this) + "/cloudapi/1.0.0/sessions/current";
  req.headers = {{"Accept", fmt::format("application/json;version={}", s_->apiVersion)},
                 {"Authorization", "Bearer " + token}};
  auto resp = Internal::Send(ctx, *this, std::move(req));
  if (!resp) return base::Fail(resp.error());
  SessionRecord rec;
  if (auto st = handleJSONResponse(*resp, &rec); !st) return base::Fail(st.error());
  return std::make_shared<Session>(
      *this, rec.user, rec.org,
      ExpString::NewExpString("Bearer " + token, s_->tokenExpiration, s_->clock), nullptr);
}

namespace {

// The added ".0" makes a two-part version parse: "9.1" becomes "9.1.0". Comparing parsed numbers
// puts "9.0" below "10.0", which a text comparison would reverse. Two invalid texts count as
// equal, which keeps the ordering consistent for the sort.
bool VersionLess(const VersionInfo& a, const VersionInfo& b) {
  auto va = semver::Parse(a.version + ".0");
  auto vb = semver::Parse(b.version + ".0");
  if (!va || !vb) return !va && vb;  // an invalid text ranks below every valid one
  return semver::Compare(*va, *vb) < 0;
}

}  // namespace

}  // namespace yub::op::plrclient
