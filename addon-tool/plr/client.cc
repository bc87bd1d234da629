/*
 * Opens a connection to the API, derives copies with other settings or logins, and builds, sends
 * and judges requests. NewClient runs its steps in a fixed order, because the later ones send
 * through the chain and use the trust settings and API version prepared earlier. Get, Post, Put
 * and Delete turn their parameters into an HttpRequest and pass it to Do, which checks the
 * address, sends it down the chain in client_ and compares the status with the expected ones.
 * Derived clients start from Copy, change fields and then call configureTransport, since a copy
 * has no chain of its own. Token and session can change during requests, so they are accessed
 * under state_mu_.
 */
#include "addon-tool/plr/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "addon-tool/crypto/host_certificates.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/plr/pipeline.h"
#include "addon-tool/plr/readable.h"
#include "addon-tool/utils/json.h"
#include "addon-tool/utils/text.h"
#include "common/encoding/base64.h"
#include "common/encoding/quote.h"

namespace yub::addon::plr {
namespace {

constexpr const char* kTenantHeader = "X-HALVEK-NEBRIX-TENANT-CONTEXT";
constexpr int kProbeSeconds = 10;

// Strips only CR and LF, so spaces stay: "\r\nabc \n" becomes "abc ". The result is a view into
// the caller's text, which must outlive it; text made of newlines alone gives an empty view.
std::string_view TrimNewlines(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A TLS connection without verification, closed at once; nothing is sent.
bool IsHostAddressReachable(const std::string& host, int port, int seconds) {
  (void)seconds;  // the handshake reader's own dial limit is the probe's 10 s
  // The probe asks only whether something answers TLS at this address. A certificate that is not
  // trusted then shows up in NewClient's later handshake, with its own error, and not as an
  // unreachable endpoint.
  crypto::TlsSettings insecure{.InsecureSkipVerify = true};
  return crypto::GetHostCertificates(host, port, insecure).has_value();
}

// Joins the two with a colon before encoding: user "a" and password "b" give "Basic YTpi". The
// receiver splits at the first colon, so a user name cannot contain one.
std::string Basic(const std::string& user, const std::string& password) {
  return "Basic " + common::encoding::Base64Encode(user + ":" + password);
}

// An empty id leaves the header out altogether. Otherwise the id is reduced to its bare UUID, so
// callers may pass a URN.
void SetOrganizationScope(detail::HttpRequest& req, const std::string& organization_id) {
  if (!organization_id.empty()) req.header.Set(kTenantHeader, ExtractUUIDFromFqn(organization_id));
}

}  // namespace

// Either source failing to read or decode fails the whole load, so a client is not opened with
// part of its configured trust.
errors::Result<std::vector<crypto::Certificate>> ClientConfig::LoadCertificates() const {
  auto certs = crypto::DecodeCertificates(TrimNewlines(Certificate));
  if (!certs) return std::unexpected(errors::Wrap(certs.error()));
  if (!CertificateFile.empty()) {
    platform::Env& env = Env ? *Env : platform::Env::Default();
    auto text = env.ReadFile(CertificateFile);
    if (!text) return std::unexpected(errors::Wrap(text.error()));
    auto more = crypto::DecodeCertificates(TrimNewlines(*text));
    if (!more) return std::unexpected(errors::Wrap(more.error()));
    // Appends without looking for duplicates: a certificate given both inline and in the file
    // appears twice.
    certs->insert(certs->end(), more->begin(), more->end());
  }
  return certs;
}

Client::Client() = default;
Client::~Client() = default;

// Fields are copied by hand because the mutex cannot be copied. A field added to the class must be
// added here too, or copies silently get its default. client_ is left null on purpose, so callers
// must run configureTransport before the copy sends anything.
std::shared_ptr<Client> Client::Copy() const {
  std::shared_ptr<Client> c(new Client());
  c->host_ = host_;
  c->port_ = port_;
  c->organization_ = organization_;
  c->api_version_ = api_version_;
  c->username_ = username_;
  c->password_ = password_;
  c->refresh_token_ = refresh_token_;
  c->operation_id_ = operation_id_;
  c->product_version_ = product_version_;
  c->certificates_ = certificates_;
  c->thumbprint_ = thumbprint_;
  c->skip_logging_ = skip_logging_;
  c->tls_ = tls_;
  c->retry_count_ = retry_count_;
  c->request_time_limit_ = request_time_limit_;
  c->clock_ = clock_;
  c->env_ = env_;
  c->transport_ = transport_;
  // Locks the source only, since no other thread can see the copy yet. Taking these four fields
  // under one lock keeps token, ownership and session consistent with each other.
  std::lock_guard lock(state_mu_);
  c->access_token_ = access_token_;
  c->dorvik_id_ = dorvik_id_;
  c->has_access_token_ownership_ = has_access_token_ownership_;
  c->session_ = session_;
  return c;
}

errors::Result<ClientPtr> NewClient(ClientConfig config) {
  const int port = config.Port == 0 ? 443 : config.Port;
  if (!IsHostAddressReachable(config.Host, port, kProbeSeconds)) {
    return std::unexpected(errors::Newf("pellory endpoint is not reachable: {}:{}", config.Host, port));
  }

  // The private constructor rules out make_shared. The client must be owned by a shared_ptr from
  // the start, because WithLogging calls shared_from_this.
  ClientPtr c(new Client());
  c->host_ = config.Host;
  c->port_ = port;
  c->organization_ = config.Organization;
  c->api_version_ = config.ApiVersion;
  c->username_ = config.Username;
  c->password_ = config.Password;
  c->operation_id_ = config.OperationId;
  c->retry_count_ = config.RetryCount;
  c->request_time_limit_ = config.RequestTimeLimit;
  c->clock_ = config.Clock;
  c->env_ = config.Env;
  if (!config.AuthToken.empty()) {
    // The form of the token decides its role: a JWT is used as the access token directly, anything
    // else is kept as a refresh token. An empty AuthToken sets neither.
    if (IsJwtToken(config.AuthToken)) {
      c->access_token_ = config.AuthToken;
    } else {
      c->refresh_token_ = config.AuthToken;
    }
  }
  if (c->organization_.empty()) c->organization_ = "system";

  auto tls = std::make_shared<crypto::TlsSettings>();
  tls->InsecureSkipVerify = config.Insecure;
  auto certs = config.LoadCertificates();
  if (!certs) return std::unexpected(certs.error());
  if (!certs->empty()) {
    auto pem = crypto::EncodeCertificates(*certs);
    if (!pem) return std::unexpected(errors::Wrap(pem.error()));
    // Stores the certificates of both sources re-encoded as one PEM text, which configureTransport
    // passes on as the trusted roots. With none configured, it stays empty.
    c->certificates_ = std::string(TrimNewlines(*pem));
    tls->RootCAs = *certs;
  }
  c->tls_ = tls;

  auto chain = crypto::GetHostCertificates(config.Host, config.Port, *tls);
  if (!chain) return std::unexpected(errors::Wrap(chain.error()));
  if (chain->empty()) {
    return std::unexpected(errors::Newf("{}:{} presented no certificate", config.Host, port));
  }
  // A TLS server sends its own certificate first, so the front of the chain is the endpoint's. The
  // emptiness check above is what makes front() valid.
  c->thumbprint_ = crypto::GetCertificateThumbprint(chain->front());

  c->configureTransport();
  // The Accept headers embed the API version, so it has to be known before the login and the
  // product version are requested. A configured version skips the negotiation.
  if (c->api_version_.empty()) {
    if (auto s = c->loadApiVersion(); !s) return std::unexpected(s.error());
  }
  if (auto s = c->ensureAuthenticated(); !s) return std::unexpected(s.error());
  if (auto s = c->loadProductVersion(); !s) return std::unexpected(s.error());
  return c;
}

void Client::configureTransport() {
  // A copy's chain goes over the source's transport: a new one per copy paid a new connection and
  // TLS handshake for every session read and poll made through a copy.
  const bool insecure = tls_ && tls_->InsecureSkipVerify;
  if (!transport_) transport_ = detail::NewHttpsTransport(insecure, certificates_, request_time_limit_);
  // The chain is given this very client and the field values of the moment, so each client builds
  // its own, after its fields have been changed.
  client_ = detail::BuildChain(*this, {.retry_count = retry_count_,
                                       .skip_logging = skip_logging_,
                                       .insecure = insecure,
                                       .roots_pem = certificates_,
                                       .operation_id = operation_id_,
                                       .clock = clock_,
                                       .transport = transport_});
}

std::shared_ptr<Client> Client::WithLogging(bool on) {
  // The stored flag is the opposite of the argument: with skip_logging_ false, WithLogging(true)
  // compares false with false and returns this client. Otherwise the copy keeps the current token
  // and session, and no new login takes place here.
  if (skip_logging_ == !on) return shared_from_this();
  auto c = Copy();
  c->skip_logging_ = !on;
  c->configureTransport();
  return c;
}

errors::Result<std::shared_ptr<Client>> Client::WithCredentials(const std::string& username,
                                                                const std::string& password,
                                                                const std::string& organization) {
  auto c = Copy();
  c->username_ = username;
  c->password_ = password;
  c->organization_ = organization.empty() ? "system" : organization;
  // The copy starts with the source's refresh token, access token and session. All three are
  // dropped before ensureAuthenticated, so that the new user name and password decide the login.
  // The source client keeps its own.
  c->refresh_token_.clear();
  c->ClearTokenAndSession();
  c->configureTransport();
  if (auto s = c->ensureAuthenticated(); !s) return std::unexpected(s.error());
  return c;
}

errors::Result<std::shared_ptr<Client>> Client::WithRefreshToken(const std::string& refresh_token,
                                                                 const std::string& organization) {
  auto c = Copy();
  c->refresh_token_ = refresh_token;
  c->organization_ = organization.empty() ? "system" : organization;
  // Without this, the copy would still hold the source's access token and session when
  // ensureAuthenticated runs.
  c->ClearTokenAndSession();
  c->configureTransport();
  if (auto s = c->ensureAuthenticated(); !s) return std::unexpected(s.error());
  return c;
}

// Returns a copy made under the lock; a reference would let the caller read the string while
// another thread replaces it. The other state getters do the same.
std::string Client::DorvikId() const {
  std::lock_guard lock(state_mu_);
  return dorvik_id_;
}

void Client::SetDorvikId(std::string id) {
  std::lock_guard lock(state_mu_);
  if (dorvik_id_ != id) dorvik_id_ = std::move(id);
}

std::string Client::AccessToken() const {
  std::lock_guard lock(state_mu_);
  return access_token_;
}

bool Client::HasAccessTokenOwnership() const {
  std::lock_guard lock(state_mu_);
  return has_access_token_ownership_;
}

std::optional<Session> Client::CurrentSession() const {
  std::lock_guard lock(state_mu_);
  return session_;
}

bool Client::HasSession() const {
  std::lock_guard lock(state_mu_);
  return session_.has_value();
}

void Client::SetSession(std::optional<Session> session) {
  std::lock_guard lock(state_mu_);
  session_ = std::move(session);
}

void Client::ClearTokenAndSession() {
  std::lock_guard lock(state_mu_);
  access_token_.clear();
  session_.reset();
}

// Keeps a late caller from throwing away a newer login. If two threads fail with token A and the
// first has already replaced it with B, the second one's call still names A, no longer matches,
// and leaves B and its session alone.
void Client::ClearTokenAndSession(const std::string& token) {
  std::lock_guard lock(state_mu_);
  if (access_token_ != token) return;
  access_token_.clear();
  session_.reset();
}

errors::Result<Session> Client::CurrentSessionOrFail() const {
  // Works on one snapshot, so a session cleared by another thread between the test and the return
  // makes no difference.
  auto session = CurrentSession();
  if (!session) return std::unexpected(errors::New("not authenticated with pellory"));
  return *session;
}

Session Client::CurrentSessionOrPanic() const {
  auto session = CurrentSession();
  if (!session) throw errors::Fault("not authenticated with pellory");
  return *session;
}

bool Client::SupportsSolutionsOrganization() const {
  static const utils::SemVersion minimum = *utils::ParseSemVersion("10.4.1.0");
  return !(product_version_ < minimum);
}

std::string Client::Url(std::string_view path) const { return PlatformUrl(host_, port_, path); }

errors::Status Client::CheckOrigin(std::string_view address) const {
  auto refuse = [&] {
    return std::unexpected(errors::Newf("address {} is not on Pellory's origin https://{}:{}: the session's "
                                        "credentials are not sent there",
                                        common::encoding::GoQuote(address), host_, port_));
  };
  auto url = utils::ParseUrl(address);
  if (!url) return refuse();
  const std::string port = url->Port();
  const bool same_port = port.empty() ? port_ == 443 : port == std::to_string(port_);
  if (utils::ToLower(url->scheme) != "https" || !utils::EqualFold(url->Hostname(), host_) || !same_port ||
      url->has_user) {
    return refuse();
  }
  return {};
}

ResponseResult Client::Get(const GetRequestParams& params) {
  detail::HttpRequest req{.method = "GET"};
  req.header.Set("Accept", params.Accept.empty() ? HeaderJSONAccept() : params.Accept);
  SetOrganizationScope(req, params.OrganizationId);
  auto url = AddQueries(Url(params.Url), params.Queries);
  if (!url) return {.error = url.error()};
  req.url = std::move(*url);
  return Do(std::move(req), params.ExpectedStatusCodes);
}

namespace {

// The request of a Post, Put or Delete: a Put has no form and a Post alone may carry basic
// credentials. Encoding failures come back before anything is sent.
template <class P>
errors::Result<detail::HttpRequest> BuildWrite(const Client& client, std::string method, const P& p) {
  detail::HttpRequest req{.method = std::move(method)};
  const Form* values = nullptr;
  // Decided at compile time by whether the parameter type has a Values member; for one without it
  // the pointer stays null and the JSON body is used.
  if constexpr (requires { p.Values; }) values = &p.Values;
  // A form with entries wins over Body, while an empty form falls through to the JSON encoding.
  if (values && !values->empty()) {
    req.body = std::make_shared<const std::string>(EncodeForm(*values));
  } else {
    auto json = p.Body.Encode();
    if (!json) return std::unexpected(json.error());
    req.body = std::make_shared<const std::string>(std::move(*json));
  }
  auto url = AddQueries(client.Url(p.Url), p.Queries);
  if (!url) return std::unexpected(url.error());
  req.url = std::move(*url);
  if constexpr (requires { p.Username; }) {
    // Both parts are needed; with only one of them set, no Authorization header is added here.
    if (!p.Username.empty() && !p.Password.empty()) {
      req.header.Set("Authorization", Basic(p.Username, p.Password));
    }
  }
  // Makes the write conditional: under HTTP rules the server refuses it when the entity's current
  // tag no longer matches.
  if (!p.ETag.empty()) req.header.Set("If-Match", p.ETag);
  req.header.Set("Accept", p.Accept.empty() ? client.HeaderJSONAccept() : p.Accept);
  // An explicit content type wins; the JSON default applies only when there is a JSON value.
  if (!p.ContentType.empty()) {
    req.header.Set("Content-Type", p.ContentType);
  } else if (p.Body.has_value()) {
    req.header.Set("Content-Type", Client::HeaderJSONContentType());
  }
  if (!p.OrgUrn.empty()) req.header.Set("authHeader", p.OrgUrn);
  SetOrganizationScope(req, p.OrganizationId);
  return req;
}

}  // namespace

ResponseResult Client::Post(const PostRequestParams& params) {
  auto req = BuildWrite(*this, "POST", params);
  if (!req) return {.error = req.error()};
  return Do(std::move(*req), params.ExpectedStatusCodes);
}

ResponseResult Client::Put(const PutRequestParams& params) {
  auto req = BuildWrite(*this, "PUT", params);
  if (!req) return {.error = req.error()};
  return Do(std::move(*req), params.ExpectedStatusCodes);
}

ResponseResult Client::Delete(const DeleteRequestParams& params) {
  auto req = BuildWrite(*this, "DELETE", params);
  if (!req) return {.error = req.error()};
  const std::vector<int>& expected = params.ExpectedStatusCodes;
  ResponseResult out = Do(std::move(*req), expected);
  // A DELETE repeated after its first sending went unanswered (or met a passing fault) finds
  // the object gone: that is the first sending's success, not a missing object.
  if (out.StatusCode() == 404 && (out.response->Attempts > 1 || params.GoneIsDone) && !expected.empty() &&
      std::find(expected.begin(), expected.end(), 404) == expected.end()) {
    logging::WithFields({{"url", out.url}, {"attempts", std::to_string(out.response->Attempts)}})
        .Debug("The object of the DELETE is gone");
    Response& r = *out.response;
    const bool no_content = std::find(expected.begin(), expected.end(), 204) != expected.end();
    // Picks a status the caller already accepts. With {202, 204} expected, a 404 on the second
    // attempt becomes "204 (gone)"; with {202} alone it becomes 202. A 404 on the first attempt
    // without GoneIsDone keeps its error.
    r.StatusCode = no_content ? 204 : expected.front();
    r.Status = std::to_string(r.StatusCode) + " (gone)";
    // Body and headers describe the 404, so they are dropped along with the error Do had set.
    r.Body.clear();
    r.Header = Headers();
    out.error = errors::Error();
  }
  return out;
}

ResponseResult Client::Do(detail::HttpRequest request, const std::vector<int>& expected) {
  // Kept apart from the request handed to the chain, so that errors name the method and address as
  // they were asked for.
  const std::string method = request.method;
  const std::string url = request.url;
  // Has to come before the chain, because its layers deal with the session's credentials. Absolute
  // addresses can get this far, as Url leaves them unchanged.
  if (auto s = CheckOrigin(url); !s) return {.error = s.error()};
  auto answer = client_->RoundTrip(request);
  if (!answer) {
    std::string name = method;
    // Lowers every letter but the first, so "DELETE" reads "Delete" in the message; 32 is the
    // distance between upper and lower case in ASCII.
    for (std::size_t i = 1; i < name.size(); ++i) {
      if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] + 32);
    }
    return {.error = errors::Wrapf(answer.error(), "{} {}", name, common::encoding::GoQuote(url))};
  }
  ResponseResult out{.response = std::move(*answer)};
  const Response& r = *out.response;
  // An empty list accepts any status. On a mismatch the answer is returned together with the
  // error, which lets Delete examine a 404 afterwards.
  if (!expected.empty() && std::find(expected.begin(), expected.end(), r.StatusCode) == expected.end()) {
    out.error = NewStatusError(method, url, r);
    if (!r.Body.empty()) {
      logging::WithFields({{"url", url}, {"method", method}, {"status", r.Status}, {"body", r.Body}})
          .Debug("Unexpected answer");
    }
  }
  // Recorded for the decoding step, whose errors name the request they belong to.
  out.method = method;
  out.url = url;
  return out;
}

errors::Status Client::DecodeInto(ResponseResult result, const utils::TypeInfo& type, void* target,
                                  bool add_stack) {
  // A failed request passes its own error through and its body is not decoded.
  if (!result.ok()) return std::unexpected(result.error);
  auto s = utils::ParseJsonInto(std::string_view(result.response->Body), type, target);
  if (s) return s;
  errors::Error err = NewDecodeError(result.method, result.url, *result.response, s.error());
  // GetEntity is the caller that asks for the stack; that path also logs the unreadable body. The
  // write variants return the plain decode error.
  if (!add_stack) return std::unexpected(err);
  logging::WithFields({{"url", result.url}, {"status", result.response->Status}, {"body", result.response->Body}})
      .Debug("Unreadable answer");
  return std::unexpected(errors::Wrap(err));
}

// For callers that already hold the result of a request. Unlike DecodeInto it wraps every decode
// failure with a stack and logs nothing.
errors::Status DecodeResponse(const ResponseResult& result, const utils::TypeInfo& type, void* target) {
  if (!result.ok()) return std::unexpected(result.error);
  if (auto s = utils::ParseJsonInto(std::string_view(result.response->Body), type, target); !s)
    return std::unexpected(errors::Wrap(NewDecodeError(result.method, result.url, *result.response, s.error())));
  return {};
}

}  // namespace yub::addon::plr
