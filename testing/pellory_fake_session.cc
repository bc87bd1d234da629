// Logins, grants, the current session, its DELETE and the cells of the Pellory fake, and the
// token store every family checks.
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "testing/pellory_fake.h"
#include "testing/pellory_fake_pages.h"

namespace yub::testsupport {
namespace {

using json = nlohmann::json;

// EVP_DecodeBlock turns four characters into three bytes and counts the padding as zero bytes, so
// the trailing "=" signs are counted and cut off again: "YTo=" decodes to three bytes and comes
// back as the two of "a:". Input that is not valid base64 gives "", which Login then refuses
// because it has no colon.
std::string Base64Decode(const std::string& in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return "";
  size_t pad = 0;
  for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it) ++pad;
  // The min keeps the unsigned subtraction from wrapping when there are more "=" signs than
  // decoded bytes.
  out.resize(static_cast<size_t>(n) - std::min<size_t>(pad, n));
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool SameOrg(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// "name@org" split at the last "@".
std::pair<std::string, std::string> SplitUser(const std::string& user_at_org) {
  size_t at = user_at_org.rfind('@');
  if (at == std::string::npos) return {user_at_org, ""};
  return {user_at_org.substr(0, at), user_at_org.substr(at + 1)};
}

FakeReply Unauthorized() {
  return PelloryFake::ErrorReply(401, "UNAUTHORIZED", "This operation is denied.");
}

}  // namespace

void PelloryFake::AddApiToken(const std::string& refresh_token, const std::string& org,
                              const std::string& user) {
  std::lock_guard lock(mu_);
  api_tokens_.push_back({refresh_token, org, user});
}

void PelloryFake::AddUser(const std::string& user, const std::string& password) {
  std::lock_guard lock(mu_);
  users_.emplace_back(user, password);
}

// Opens a session for a token the test chose. It goes round Issue, so the token is not in
// IssuedTokens() and does not shift the numbers of later ones. Adding a token again points it at a
// new session.
void PelloryFake::AddAccessToken(const std::string& token, const std::string& user_at_org) {
  std::lock_guard lock(mu_);
  auto [name, org] = SplitUser(user_at_org);
  OpenSession(name, org, token);
}

// The reply stays in force for later exchanges at both token paths, whatever they send; only a
// grant with its own handler is answered before it.
void PelloryFake::SetTokenReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  token_reply_ = {status, std::move(body)};
}

void PelloryFake::SetGrantHandler(const std::string& grant_type, FakeHandler handler) {
  std::lock_guard lock(mu_);
  grant_handlers_[grant_type] = std::move(handler);
}

void PelloryFake::OmitLoginTokenHeader(bool omit) {
  std::lock_guard lock(mu_);
  omit_login_header_ = omit;
}

void PelloryFake::ExpireTokens() {
  std::lock_guard lock(mu_);
  // Marks just the tokens that exist now; the sessions stay undeleted, and a token issued later
  // works.
  for (auto& [token, t] : tokens_) t.expired = true;
}

std::vector<std::string> PelloryFake::IssuedTokens() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::vector<PelloryFake::Session> PelloryFake::Sessions() const {
  std::lock_guard lock(mu_);
  std::vector<Session> out;
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

std::optional<FakeReply> PelloryFake::RequireToken(const FakeRequest& req) const {
  std::lock_guard lock(mu_);
  if (SessionOf(req) != nullptr) return std::nullopt;
  return Unauthorized();
}

std::optional<FakeReply> PelloryFake::RequireAccept(const FakeRequest& req, const std::string& media) {
  std::string want = media + ";version=";
  std::string accept = req.Header("Accept");
  // The header must begin with the media type and have at least one character after "version=":
  // for "application/json", "application/json;version=38.0" passes and "application/json;version="
  // gets the 406.
  if (accept.size() > want.size() && accept.rfind(want, 0) == 0) return std::nullopt;
  return ErrorReply(406, "NOT_ACCEPTABLE", "The request has invalid accept header: " + accept);
}

// Returns a copy, since the pointer from SessionOf is into sessions_ and may be used only while
// mu_ is held.
std::optional<PelloryFake::Session> PelloryFake::SessionFor(const FakeRequest& req) const {
  std::lock_guard lock(mu_);
  const Session* s = SessionOf(req);
  if (s == nullptr) return std::nullopt;
  return *s;
}

// Takes no lock: the caller holds mu_ and keeps it for as long as it uses the pointer. A null
// result covers a missing or non-Bearer header, an unknown or expired token and a deleted session
// alike, so the caller cannot tell them apart.
const PelloryFake::Session* PelloryFake::SessionOf(const FakeRequest& req) const {
  std::string auth = req.Header("Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return nullptr;
  auto t = tokens_.find(auth.substr(7));
  if (t == tokens_.end() || t->second.expired) return nullptr;
  auto s = sessions_.find(t->second.session_id);
  if (s == sessions_.end() || s->second.deleted) return nullptr;
  return &s->second;
}

std::string PelloryFake::NewUuid() {
  char text[40];
  std::snprintf(text, sizeof text, "5eed0000-0000-4000-8000-%012d", ++uuid_serial_);
  return text;
}

std::string PelloryFake::SessionRoleId(const std::string& role_name) {
  std::lock_guard lock(mu_);
  return "urn:nebrix:role:" + StableUuid("role:" + role_name);
}

// Gives a key the same id for the life of the fake, minting it at the first call. Callers prefix
// their keys ("org:", "user:", "role:", "cell:") because they share one map. The caller holds mu_.
std::string PelloryFake::StableUuid(const std::string& key) {
  auto it = org_ids_.find(key);
  if (it == org_ids_.end()) it = org_ids_.emplace(key, NewUuid()).first;
  return it->second;
}

// The caller holds mu_. The token leads to the session by id, so expiry is kept on the token and
// deletion on the session, and SessionOf checks both.
std::string PelloryFake::OpenSession(const std::string& user, const std::string& org,
                                     const std::string& token) {
  Session s{.id = NewUuid(), .user = user, .org = org, .token = token};
  tokens_[token] = Token{.session_id = s.id};
  sessions_[s.id] = s;
  return s.id;
}

void PelloryFake::SetJwtAccessTokens(bool on) {
  std::lock_guard lock(mu_);
  jwt_tokens_ = on;
}

std::string PelloryFake::Issue(const std::string& user, const std::string& org) {
  // Counts from the tokens issued before, so the first is "access-1". The push to issued_ must
  // come after both uses of its size.
  std::string token = "access-" + std::to_string(issued_.size() + 1);
  if (jwt_tokens_) {
    // {"alg":"none"} and {"n":N}, base64url without padding.
    auto url = [](const std::string& text) {
      // EVP_EncodeBlock also writes a terminating zero, hence the extra byte: 14 characters of
      // input need 20 plus 1, and the one "=" is then dropped, leaving 19.
      std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
      const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      out.resize(static_cast<std::size_t>(n));
      while (!out.empty() && out.back() == '=') out.pop_back();
      for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
      return out;
    };
    token = url(R"({"alg":"none"})") + "." + url(R"({"n":)" + std::to_string(issued_.size() + 1) + "}") + ".fake";
  }
  issued_.push_back(token);
  OpenSession(user, org, token);
  return token;
}

void PelloryFake::RouteSessions() {
  https_.Route("POST", "/oauth/provider/token", [this](const FakeRequest& r) { return TokenExchange(r); });
  https_.Route("POST", "/oauth/tenant/[^/]+/token", [this](const FakeRequest& r) { return TokenExchange(r); });
  https_.Route("POST", "/cloudapi/1\\.0\\.0/sessions", [this](const FakeRequest& r) { return Login(r); });
  https_.Route("POST", "/cloudapi/1\\.0\\.0/sessions/provider", [this](const FakeRequest& r) { return Login(r); });
  https_.Route("GET", "/cloudapi/1\\.0\\.0/sessions/current",
               [this](const FakeRequest& r) { return CurrentSession(r); });
  https_.Route("DELETE", "/cloudapi/1\\.0\\.0/sessions/[^/]+",
               [this](const FakeRequest& r) { return DeleteSession(r); });
  https_.Route("GET", "/cloudapi/1\\.0\\.0/cells", [this](const FakeRequest& r) { return Cells(r); });
}

// Grants at /oauth/provider/token (organization "System") and /oauth/tenant/<org>/token.
FakeReply PelloryFake::TokenExchange(const FakeRequest& req) {
  if (req.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    httplib::Params sent;
    httplib::detail::parse_query_text(req.body, sent);
    FakeHandler handler;
    if (auto grant = sent.find("grant_type"); grant != sent.end()) {
      std::lock_guard lock(mu_);
      if (auto it = grant_handlers_.find(grant->second); it != grant_handlers_.end()) handler = it->second;
    }
    // Called after the lock's scope has ended, on a copy of the handler, so that it can itself
    // call methods that lock mu_, such as AddAccessToken.
    if (handler) return handler(req);
  }
  std::lock_guard lock(mu_);
  if (token_reply_) return {.status = token_reply_->first, .body = token_reply_->second};
  if (req.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
    return {.status = 400, .body = R"({"error":"invalid_request"})"};
  std::string org = "System";
  if (req.path.rfind("/oauth/tenant/", 0) == 0) {
    org = req.path.substr(sizeof "/oauth/tenant/" - 1);
    org = org.substr(0, org.find('/'));
  }
  httplib::Params form;
  httplib::detail::parse_query_text(req.body, form);
  auto grant = form.find("grant_type");
  auto refresh = form.find("refresh_token");
  if (grant == form.end() || grant->second != "refresh_token" || refresh == form.end())
    return {.status = 400, .body = R"({"error":"invalid_grant"})"};
  // The refresh token must match exactly and belong to the organization of the path, whose case is
  // ignored. The entry is not removed, so the same refresh token can be exchanged again.
  auto known = std::find_if(api_tokens_.begin(), api_tokens_.end(), [&](const ApiToken& t) {
    return t.refresh == refresh->second && SameOrg(t.org, org);
  });
  if (known == api_tokens_.end()) return {.status = 400, .body = R"({"error":"invalid_grant"})"};
  // The session gets the organization as registered, so a grant at /oauth/tenant/acme/token can
  // open one for "Acme".
  std::string token = Issue(known->user, known->org);
  return {.status = 200,
          .body = R"({"access_token":")" + token +
                  R"(","token_type":"Bearer","expires_in":2592000,"refresh_token":null})"};
}

// Basic "name@org:password"; the provider path only for the organization "System".
FakeReply PelloryFake::Login(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string auth = req.Header("Authorization");
  if (req.Header("Accept").find(";version=") == std::string::npos || auth.rfind("Basic ", 0) != 0)
    return Unauthorized();
  std::string decoded = Base64Decode(auth.substr(6));
  // Split at the first colon, so a password may contain more of them.
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return Unauthorized();
  std::string sent = decoded.substr(0, colon);
  std::string password = decoded.substr(colon + 1);
  auto [name, org] = SplitUser(sent);
  bool provider = req.path.ends_with("/provider");
  if (provider && !org.empty() && !SameOrg(org, "System")) return Unauthorized();
  // An account registered without "@org" is a provider account taken as sent.
  auto known = std::find_if(users_.begin(), users_.end(), [&](const auto& u) {
    if (u.second != password) return false;
    // An exact match suffices when an organization was sent; a bare name such as "admin" is taken
    // at the provider path alone.
    if (u.first == sent) return provider || !org.empty();
    auto [n, o] = SplitUser(u.first);
    // Here the name must match in case and the organization need not: "admin@SYSTEM" finds
    // "admin@System", while a bare "admin" does not.
    return !org.empty() && n == name && SameOrg(o, org);
  });
  if (known == users_.end()) return Unauthorized();
  std::string registered_org = SplitUser(known->first).second;
  std::string token = Issue(name, registered_org.empty() ? "System" : registered_org);
  FakeReply reply{.status = 200, .body = SessionJson(sessions_.at(tokens_.at(token).session_id))};
  // The token is issued and its session open even when the headers are left out.
  if (!omit_login_header_) {
    reply.headers.emplace_back("X-HALVEK-NEBRIX-ACCESS-TOKEN", token);
    reply.headers.emplace_back("X-HALVEK-NEBRIX-TOKEN-TYPE", "Bearer");
  }
  return reply;
}

// The caller holds mu_, since StableUuid may add to its map. The document depends on the session
// and on ids that stay the same, so a login and a later read of the current session give the same
// text.
std::string PelloryFake::SessionJson(const Session& s) {
  bool system = SameOrg(s.org, "System");
  std::string role = system ? "System Administrator" : "Organization Administrator";
  // Keyed by the lower-case name, so "acme" and "Acme" share an id.
  json org = {{"name", s.org}, {"id", "urn:nebrix:org:" + StableUuid("org:" + Lower(s.org))}};
  json doc = {
      {"id", s.id},
      {"user", {{"name", s.user}, {"id", "urn:nebrix:user:" + StableUuid("user:" + s.user + "@" + Lower(s.org))}}},
      {"org", org},
      {"operatingOrg", org},
      {"location", "cell-1"},
      {"roles", {role}},
      {"roleRefs", {{{"name", role}, {"id", "urn:nebrix:role:" + StableUuid("role:" + role)}}}},
      {"sessionIdleTimeoutMinutes", 30}};
  return doc.dump();
}

FakeReply PelloryFake::CurrentSession(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  const Session* s = SessionOf(req);
  if (s == nullptr) return Unauthorized();
  return {.status = 200, .body = SessionJson(*s)};
}

FakeReply PelloryFake::DeleteSession(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  const Session* s = SessionOf(req);
  if (s == nullptr) return Unauthorized();
  std::string id = req.path.substr(req.path.rfind('/') + 1);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.deleted)
    return ErrorReply(404, "RESOURCE_NOT_FOUND", "No session " + id);
  if (it->second.id != s->id) return ErrorReply(403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "Not your session");
  // Marked, not erased: SessionOf refuses its token from now on, and Sessions() still lists it.
  it->second.deleted = true;
  return {.status = 204, .content_type = "", .body = ""};
}

FakeReply PelloryFake::Cells(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  if (SessionOf(req) == nullptr) return Unauthorized();
  std::vector<json> cells;
  // Without a product version the page is empty rather than an error.
  if (product_version_)
    cells.push_back({{"id", "urn:nebrix:cell:" + StableUuid("cell:1")},
                     {"name", "cell-1"},
                     {"productVersion", *product_version_},
                     {"isActive", true},
                     {"primaryIp", "127.0.0.1"}});
  return PageReply(req, cells);
}

}  // namespace yub::testsupport
