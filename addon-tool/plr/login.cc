// Version negotiation, the two logins, the session and product version reads, and logout.
#include <algorithm>

#include <fmt/format.h>

#include "addon-tool/logging/logging.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::plr {
namespace {

// A password login finds its token in this response header; loginRefreshToken reads it from the
// JSON body instead.
constexpr const char* kAccessTokenHeader = "X-HALVEK-NEBRIX-ACCESS-TOKEN";

struct VersionInfo {
  std::string Version;
  static void Describe(utils::RecordBuilder<VersionInfo>& r) {
    r.Field("Version", &VersionInfo::Version, R"(json:"version")");
  }
};

// Mirrors an answer such as {"versionInfo":[{"version":"10.0.0"}]}; the tags give the server's
// spelling of the keys, so a changed tag leaves its member unfilled.
struct ApiVersionsResult {
  std::vector<VersionInfo> VersionInfo_;
  static void Describe(utils::RecordBuilder<ApiVersionsResult>& r) {
    r.Field("VersionInfo", &ApiVersionsResult::VersionInfo_, R"(json:"versionInfo")");
  }
};

struct Cell {
  std::string ProductVersion;
  static void Describe(utils::RecordBuilder<Cell>& r) {
    r.Field("ProductVersion", &Cell::ProductVersion, R"(json:"productVersion")");
  }
};

struct CellsResult {
  std::vector<Cell> Values;
  static void Describe(utils::RecordBuilder<CellsResult>& r) {
    r.Field("Values", &CellsResult::Values, R"(json:"values")");
  }
};

// EqualFold ignores letter case, so "System" and "SYSTEM" also select the provider endpoints in
// both logins.
bool IsProvider(const std::string& organization) { return utils::EqualFold(organization, "system"); }

}  // namespace

// Keeps the highest version the server lists. The comparison is by semantic version, not by text:
// of 9.0.0 and 10.0.0 it picks 10.0.0, which a string comparison would rank lower.
errors::Status Client::loadApiVersion() {
  ApiVersionsResult result;
  auto s = GetEntity({.Url = "/api/versions", .Accept = "application/*+json", .ExpectedStatusCodes = {200}},
                     &result);
  if (!s) return s;
  // An entry that is no semantic version takes no part in the choice.
  std::optional<std::pair<utils::SemVersion, std::string>> best;
  for (const auto& entry : result.VersionInfo_) {
    auto v = utils::ParseSemVersion(entry.Version);
    if (!v) continue;
    // The strict comparison keeps the first of two equal versions. The original text is held
    // beside the parsed value because api_version_ takes the server's own spelling.
    if (!best || best->first < *v) best.emplace(*v, entry.Version);
  }
  // Reached when the list is empty or when no entry parses; api_version_ then keeps its former
  // value.
  if (!best) return std::unexpected(errors::New("unable to get Pellory API versions"));
  api_version_ = best->second;
  return {};
}

// Must accept the same credentials as login(): a refresh token alone is enough, while a username
// needs its password.
bool Client::CanRenewAccessToken() const {
  return !refresh_token_.empty() || (!username_.empty() && !password_.empty());
}

// A token already held ends the call at once, so a renewal has to clear it first. The refresh
// token takes precedence, and if it is refused the password is not tried.
errors::Status Client::login() {
  if (!AccessToken().empty()) return {};
  if (!refresh_token_.empty()) return loginRefreshToken();
  if (!username_.empty() && !password_.empty()) return loginPassword();
  return std::unexpected(errors::New("Pellory refresh token or username/password must be provided"));
}

errors::Status Client::loginPassword() {
  logging::Debug("Authenticating with Pellory using username and password");
  const char* path = IsProvider(organization_) ? "/cloudapi/1.0.0/sessions/provider"
                                               : "/cloudapi/1.0.0/sessions";
  auto r = Post({.Url = path,
                 .Accept = HeaderJSONAccept(),
                 .ContentType = HeaderJSONAccept(),
                 .Username = username_ + "@" + organization_,
                 .Password = password_,
                 .ExpectedStatusCodes = {200}});
  if (!r.ok()) return std::unexpected(r.error);
  std::string token = r.response->Header.Get(kAccessTokenHeader);
  // Without a token every later request would log in again, without end.
  if (token.empty()) return std::unexpected(errors::New("Pellory login answered no access token"));
  {
    // The block ends the lock before loadCurrentSession sends its request, so state_mu_ is not
    // held over a network call. Token and ownership flag change together under it.
    std::lock_guard lock(state_mu_);
    access_token_ = std::move(token);
    has_access_token_ownership_ = true;
  }
  return loadCurrentSession();
}

// Trades the refresh token for an access token with a form-encoded OAuth request. For an
// organization "org1" the path is /oauth/tenant/org1/token; the provider's path names no
// organization.
errors::Status Client::loginRefreshToken() {
  logging::Info("Using API token authentication for Pellory");
  std::string path = IsProvider(organization_)
                         ? std::string("/oauth/provider/token")
                         : fmt::format("/oauth/tenant/{}/token", PathSegment(organization_));
  OAuthToken token;
  auto s = PostEntity({.Url = path,
                       .Accept = "application/json",
                       .ContentType = "application/x-www-form-urlencoded",
                       .Values = {{"grant_type", {"refresh_token"}}, {"refresh_token", {refresh_token_}}},
                       .ExpectedStatusCodes = {200}},
                      &token);
  if (!s) return std::unexpected(errors::Wrap(s.error()));
  // A 200 status alone does not prove a login: storing an empty token would leave the client
  // looking logged out while this call reported success.
  if (token.AccessToken.empty()) {
    return std::unexpected(errors::New("Pellory token answer holds no access token"));
  }
  {
    std::lock_guard lock(state_mu_);
    access_token_ = std::move(token.AccessToken);
    has_access_token_ownership_ = true;
  }
  return loadCurrentSession();
}

// Brings the client to the state where it holds both a token and a session. A token without a
// session, as after a login whose session read failed, needs only the read and no second login.
errors::Status Client::ensureAuthenticated() {
  if (AccessToken().empty()) {
    if (auto s = login(); !s) return s;
  }
  if (!HasSession()) return loadCurrentSession();
  return {};
}

// A session already held is returned as success without a request, so a caller that wants a fresh
// read must clear it first, as ValidateSession does.
errors::Status Client::loadCurrentSession() {
  if (HasSession()) return {};
  // The session read never gives a trace line.
  auto quiet = WithLogging(false);
  Session session;
  auto s = quiet->GetEntity({.Url = "/cloudapi/1.0.0/sessions/current",
                             .Accept = HeaderJSONAccept(),
                             .ExpectedStatusCodes = {200}},
                            &session);
  if (!s) return s;
  // The read went through the quiet client, but the session is stored on this one, where
  // HasSession and logout look for it.
  SetSession(std::move(session));
  return {};
}

// Asks for a single cell and takes its version as the product's. product_version_ changes only
// after the parse succeeds.
errors::Status Client::loadProductVersion() {
  CellsResult cells;
  auto s = GetEntity({.Url = "/cloudapi/1.0.0/cells?pageSize=1",
                      .Accept = HeaderJSONAccept(),
                      .ExpectedStatusCodes = {200}},
                     &cells);
  if (!s) return s;
  // Guards the front() below, which is undefined on an empty vector.
  if (cells.Values.empty()) return std::unexpected(errors::New("Pellory reported no product version"));
  auto v = utils::ParseSemVersion(cells.Values.front().ProductVersion);
  if (!v) return std::unexpected(errors::Wrap(v.error()));
  product_version_ = *v;
  return {};
}

// Having no token counts as already logged out. With a token, the session must be loaded too,
// because its id is part of the DELETE path.
errors::Status Client::logout() {
  if (AccessToken().empty()) return {};
  auto session = CurrentSession();
  if (!session) return std::unexpected(errors::New("not authenticated with pellory"));
  auto r = Delete({.Url = "/cloudapi/1.0.0/sessions/" + PathSegment(session->Id()),
                   .Accept = HeaderJSONAccept(),
                   .ExpectedStatusCodes = {204}});
  if (!r.ok()) return std::unexpected(r.error);
  // Cleared only after the server has confirmed with 204; on a failed request both token and
  // session stay.
  ClearTokenAndSession();
  return {};
}

errors::Status Client::CloseSession() {
  if (AccessToken().empty()) return {};
  return logout();
}

// Unlike CloseSession, leaves a token alone unless the ownership flag is set, which both logins do
// when they store one.
errors::Status Client::CloseMySession() {
  if (!HasAccessTokenOwnership() || AccessToken().empty()) return {};
  return logout();
}

// The first value tells whether a login was attempted, the second holds its error and is empty on
// success. Without credentials the present token is left as it is.
std::pair<bool, errors::Error> Client::InvalidateAccessToken() {
  if (!CanRenewAccessToken()) return {false, {}};
  if (!AccessToken().empty()) (void)logout();  // a failed logout keeps the token; login then keeps it
  auto s = login();
  return {true, s ? errors::Error() : s.error()};
}

errors::Status Client::ValidateSession() {
  // Dropping the stored session forces a real request below. If that fails, the session stays
  // empty while this function leaves the token in place.
  SetSession(std::nullopt);
  auto s = loadCurrentSession();
  if (!s) return std::unexpected(errors::Wrap(s.error(), "session has expired or was closed"));
  return {};
}

}  // namespace yub::addon::plr
