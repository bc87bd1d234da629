#include "testing/pellory_fake.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>

namespace yub::testsupport {
namespace {

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// "application/*;version=37.0" style: the keeper must always name a version.
bool HasVersion(const FakeRequest& req) {
  return req.Header("Accept").find(";version=") != std::string::npos;
}

std::string Base64Decode(const std::string& in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return "";
  size_t pad = 0;
  for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<size_t>(n) - std::min<size_t>(pad, n));
  return out;
}

}  // namespace

PelloryFake::PelloryFake()
    : versions_{{"36.0", false}, {"37.0", false}, {"38.0", true}},
      rights_{"General: Administrator View", "Provider vDC: View", "Organization: View",
              "UI Plugins: View",             "Right: View",        "Organization vDC: View",
              "Catalog: View",                "vApp: Use Console"} {
  https_.Route("GET", "/api/versions", [this](const FakeRequest& r) { return Versions(r); });
  https_.Route("POST", "/oauth/provider/token",
               [this](const FakeRequest& r) { return TokenExchange(r); });
  https_.Route("POST", "/cloudapi/1\\.0\\.0/sessions/provider",
               [this](const FakeRequest& r) { return Login(r); });
  https_.Route("GET", "/api/admin/rights/query", [this](const FakeRequest& r) { return Rights(r); });
  RouteUiExtensions();
}

void PelloryFake::SetVersions(std::vector<Version> versions) {
  std::lock_guard lock(mu_);
  versions_ = std::move(versions);
  versions_reply_.reset();
}

void PelloryFake::SetVersionsReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  versions_reply_ = {status, std::move(body)};
}

void PelloryFake::AddApiToken(const std::string& refresh_token) {
  std::lock_guard lock(mu_);
  api_tokens_.push_back(refresh_token);
}

void PelloryFake::AddUser(const std::string& user, const std::string& password) {
  std::lock_guard lock(mu_);
  users_.emplace_back(user, password);
}

void PelloryFake::SetTokenReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  token_reply_ = {status, std::move(body)};
}

void PelloryFake::OmitLoginTokenHeader(bool omit) {
  std::lock_guard lock(mu_);
  omit_login_header_ = omit;
}

void PelloryFake::SetRights(std::vector<std::string> rights) {
  std::lock_guard lock(mu_);
  rights_ = std::move(rights);
}

void PelloryFake::SetReportedTotal(std::optional<int> total) {
  std::lock_guard lock(mu_);
  reported_total_ = total;
}

std::vector<std::string> PelloryFake::IssuedTokens() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::string PelloryFake::Issue() {
  std::string token = "access-" + std::to_string(issued_.size() + 1);
  issued_.push_back(token);
  return token;
}

FakeReply PelloryFake::Versions(const FakeRequest&) {
  std::lock_guard lock(mu_);
  if (versions_reply_)
    return {.status = versions_reply_->first, .content_type = "application/xml",
            .body = versions_reply_->second};
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SupportedVersions>\n";
  for (const auto& v : versions_)
    body += "  <VersionInfo deprecated=\"" + std::string(v.deprecated ? "true" : "false") +
            "\">\n    <Version>" + XmlEscape(v.number) +
            "</Version>\n    <LoginUrl>/api/sessions</LoginUrl>\n  </VersionInfo>\n";
  body += "</SupportedVersions>\n";
  return {.status = 200, .content_type = "application/xml", .body = body};
}

FakeReply PelloryFake::TokenExchange(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  if (token_reply_) return {.status = token_reply_->first, .body = token_reply_->second};
  if (!HasVersion(req) ||
      req.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
    return {.status = 400, .body = R"({"error":"invalid_request"})"};
  httplib::Params form;
  httplib::detail::parse_query_text(req.body, form);
  auto grant = form.find("grant_type");
  auto refresh = form.find("refresh_token");
  if (grant == form.end() || grant->second != "refresh_token" || refresh == form.end() ||
      std::find(api_tokens_.begin(), api_tokens_.end(), refresh->second) == api_tokens_.end())
    return {.status = 400, .body = R"({"error":"invalid_grant"})"};
  std::string token = Issue();
  return {.status = 200,
          .body = R"({"access_token":")" + token +
                  R"(","token_type":"Bearer","expires_in":2592000,"refresh_token":null})"};
}

FakeReply PelloryFake::Login(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string auth = req.Header("Authorization");
  if (!HasVersion(req) || auth.rfind("Basic ", 0) != 0)
    return {.status = 401, .body = R"({"message":"unauthorized"})"};
  std::string decoded = Base64Decode(auth.substr(6));
  size_t colon = decoded.find(':');
  std::pair<std::string, std::string> cred{decoded.substr(0, colon),
                                           colon == std::string::npos ? "" : decoded.substr(colon + 1)};
  if (std::find(users_.begin(), users_.end(), cred) == users_.end())
    return {.status = 401, .body = R"({"message":"unauthorized"})"};
  FakeReply reply{.status = 200, .body = R"({"user":{"name":")" + cred.first + R"("}})"};
  if (!omit_login_header_) reply.headers.emplace_back("X-Halvek-Nebrix-Access-Token", Issue());
  return reply;
}

FakeReply PelloryFake::Rights(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string auth = req.Header("Authorization");
  if (auth.rfind("Bearer ", 0) != 0 ||
      std::find(issued_.begin(), issued_.end(), auth.substr(7)) == issued_.end())
    return {.status = 401, .content_type = "application/xml", .body = "<Error/>"};
  if (!HasVersion(req)) return {.status = 406, .content_type = "application/xml", .body = "<Error/>"};
  int page = std::max(1, std::atoi(req.Query("page").c_str()));
  int size = std::max(1, std::atoi(req.Query("pageSize").c_str()));
  int total = reported_total_.value_or(static_cast<int>(rights_.size()));
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QueryResultRecords page=\"" +
                     std::to_string(page) + "\" pageSize=\"" + std::to_string(size) +
                     "\" total=\"" + std::to_string(total) + "\" name=\"right\">\n";
  size_t first = static_cast<size_t>(page - 1) * size;
  for (size_t i = first; i < rights_.size() && i < first + size; ++i)
    body += "  <RightRecord name=\"" + XmlEscape(rights_[i]) + "\" category=\"c\"/>\n";
  body += "</QueryResultRecords>\n";
  return {.status = 200, .content_type = "application/vnd.halvek.query.records+xml", .body = body};
}

}  // namespace yub::testsupport
