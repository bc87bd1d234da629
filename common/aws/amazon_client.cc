/*
 * Turns calls to Amazon services into signed HTTP exchanges. A named call such as ListUsers goes
 * through one of three request shapes (form POST, JSON POST, GET), and all three end in Send,
 * which checks the region, picks the endpoint, signs, sends once and sorts the outcome into a
 * reply body or an AwsError. Signing must come after the host and path are final, because the
 * signature covers them. A reply outside 200 to 299 goes through ParseErrorReply, which always
 * leaves a code and a message. Each call builds its own request and HTTP client, so calls share
 * only the client's unchanging members.
 */
#include "common/aws/amazon_client.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <cstdlib>
#include <map>

#include "common/encoding/percent.h"
#include "common/httpclient/http_client.h"

namespace yub::aws {

using common::encoding::PercentEncode;

namespace {

struct ServiceFacts {
  const char* signing_name;  // the service in the credential scope
  const char* env_suffix;    // AWS_ENDPOINT_URL_<suffix>
  bool global;               // one endpoint in us-east-1 for every region
  const char* global_host;  // the host of a global service
};

// The table is static, so the returned reference stays valid after the call. at() throws for a
// service without a row, so a new AwsService value needs one here.
const ServiceFacts& FactsOf(AwsService s) {
  static const std::map<AwsService, ServiceFacts> facts{
      {AwsService::kIAM, {"iam", "IAM", true, "iam.amazonaws.com"}},
      {AwsService::kS3, {"s3", "S3", false, ""}},
      {AwsService::kSTS, {"sts", "STS", false, ""}},
      {AwsService::kOrganizations, {"organizations", "ORGANIZATIONS", true, "organizations.us-east-1.amazonaws.com"}},
  };
  return facts.at(s);
}

std::optional<std::string> RealGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // A variable set to nothing counts as unset, so an empty override falls through to the next name
  // or to Amazon's own host.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// "scheme://authority/path" split; empty scheme when the text is no such URL.
struct BaseParts {
  std::string scheme, authority, path;
};
BaseParts SplitBase(const std::string& url) {
  BaseParts p;
  auto sep = url.find("://");
  if (sep == std::string::npos) return p;
  std::string scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return p;
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  p.authority = rest.substr(0, slash);
  // Trailing slashes go because Send appends a request path that starts with one; keeping them
  // would give "//".
  if (slash != std::string::npos) p.path = rest.substr(slash);
  while (!p.path.empty() && p.path.back() == '/') p.path.pop_back();
  // A '?' or '#' here would turn the path appended later into a query or fragment, and '@' would
  // bring in user info. The cast keeps bytes from 0x80 up from being negative and so passing for
  // control characters.
  for (char c : p.authority + p.path)
    if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#' || c == '@') return {};
  if (p.authority.empty()) return {};
  p.scheme = scheme;
  return p;
}

std::string StatusCode(long status) {
  static const std::map<long, std::string> names{
      {400, "BadRequest"},  {401, "Unauthorized"},      {403, "Forbidden"},         {404, "NotFound"},
      {405, "MethodNotAllowed"}, {409, "Conflict"},     {500, "InternalServerError"}, {502, "BadGateway"},
      {503, "ServiceUnavailable"}, {504, "GatewayTimeout"}};
  auto it = names.find(status);
  return it == names.end() ? "UnknownError" : it->second;
}

// "com.amazon.coral#AccessDeniedException:http://..." -> "AccessDeniedException".
std::string CleanType(std::string type) {
  auto hash = type.rfind('#');
  if (hash != std::string::npos) type = type.substr(hash + 1);
  auto colon = type.find(':');
  if (colon != std::string::npos) type = type.substr(0, colon);
  return type;
}

}  // namespace

// The region becomes part of a host name in EndpointOf, so a '.' or '/' must not pass: either
// could change which host the URL names.
bool IsRegionName(const std::string& region) {
  if (region.empty()) return false;
  for (char c : region)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The first non-blank byte chooses the format: '<' for XML, '{' for JSON. A body that fits neither
// or does not parse leaves the fields empty for the fallbacks at the end. A 404 with an empty body
// and no header thus gives "NotFound" and "status code: 404".
AwsError ParseErrorReply(long status, const std::optional<std::string>& error_type_header, const std::string& body) {
  AwsError e{.status = status};
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && body[first] == '<') {
    pugi::xml_document doc;
    if (doc.load_string(body.c_str())) {
      // <ErrorResponse><Error><Code> (IAM, STS) or <Error><Code> (S3).
      auto err = doc.select_node("//Error").node();
      if (err) {
        e.code = err.child("Code").text().as_string();
        e.message = err.child("Message").text().as_string();
      }
    }
  } else if (first != std::string::npos && body[first] == '{') {
    // Parsing without exceptions gives a discarded value for broken JSON; that is not an object,
    // so it reaches the fallbacks.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object()) {
      // The first key that holds a string wins; one of another type is passed over.
      for (const char* k : {"__type", "code", "Code"})
        if (j.contains(k) && j[k].is_string()) {
          e.code = CleanType(j[k].get<std::string>());
          break;
        }
      for (const char* k : {"message", "Message"})
        if (j.contains(k) && j[k].is_string()) {
          e.message = j[k].get<std::string>();
          break;
        }
    }
  }
  // The header counts only when the body gave no code, and the status only when the header gave
  // none either.
  if (e.code.empty() && error_type_header && !error_type_header->empty()) e.code = CleanType(*error_type_header);
  if (e.code.empty()) e.code = StatusCode(status);
  if (e.message.empty()) e.message = "status code: " + std::to_string(status);
  return e;
}

AmazonClient::AmazonClient(std::string region, Credentials credentials, AmazonClientOptions options)
    : region_(std::move(region)), credentials_(std::move(credentials)), options_(std::move(options)) {
  // Filled in here so that EndpointOf can call it unchecked; calling an empty std::function
  // throws.
  if (!options_.getenv) options_.getenv = RealGetenv;
}

// An override replaces the URL but not the signing region. For a client in eu-west-1, IAM is still
// signed for us-east-1 and STS for eu-west-1, wherever the request is sent.
AmazonClient::Endpoint AmazonClient::EndpointOf(AwsService service) const {
  const auto& f = FactsOf(service);
  std::string signing_region = f.global ? "us-east-1" : region_;
  for (const std::string& name : {std::string("AWS_ENDPOINT_URL_") + f.env_suffix, std::string("AWS_ENDPOINT_URL")})
    if (auto v = options_.getenv(name)) return {*v, signing_region};
  if (f.global) return {std::string("https://") + f.global_host, signing_region};
  return {std::string("https://") + f.signing_name + "." + region_ + ".amazonaws.com", signing_region};
}

AwsResult<std::string> AmazonClient::Send(AwsService service, SignedRequest request, bool content_sha256) const {
  // Checked for global services too, although their URL does not contain the region.
  if (!IsRegionName(region_))
    return std::unexpected(AwsError{.message = "the region name \"" + region_ + "\" is not valid"});
  auto endpoint = EndpointOf(service);
  auto base = SplitBase(endpoint.base_url);
  if (base.scheme.empty())
    return std::unexpected(AwsError{.message = "the endpoint URL \"" + endpoint.base_url + "\" is not valid"});
  // The authority keeps its port, and the same text is signed and sent as the Host header; if the
  // two differed, the signature would not match.
  request.host = base.authority;
  // QueryCall and JsonCall leave the path empty, so a base path of "/aws" becomes "/aws/" for
  // them.
  request.path = base.path + (request.path.empty() ? "/" : request.path);
  Sign(request, credentials_, {endpoint.signing_region, FactsOf(service).signing_name},
       std::chrono::system_clock::now(), content_sha256);

  httpclient::HttpRequest http;
  http.method = request.method;
  http.url = base.scheme + "://" + base.authority + PercentEncode(request.path, true);
  if (!request.query.empty()) http.url += "?" + CanonicalQuery(request.query);
  http.headers.push_back({"Host", request.host});
  for (const auto& [k, v] : request.headers) http.headers.push_back({k, v});
  http.body = request.payload;

  // A deadline rather than the transfer timeout, so a time-out is told apart from other failures
  // by its kind and not by reading the clock afterwards.
  httpclient::HttpClient client({.timeout = std::chrono::milliseconds(0)});
  // The limit starts to run here, after signing. A timeout of zero or less sets no deadline.
  if (options_.timeout.count() > 0) http.deadline = std::chrono::steady_clock::now() + options_.timeout;
  auto reply = client.Send(http);
  if (!reply) {
    // Only a time-out gets a code, so IsServiceError() is true for it although no service
    // answered; its status stays 0. Other transport failures carry a message alone.
    if (reply.error().kind == httpclient::HttpError::Kind::kDeadline)
      return std::unexpected(AwsError{.code = kRequestCanceled,
                                      .message = "request context canceled, caused by: " + reply.error().message});
    return std::unexpected(AwsError{.message = reply.error().message});
  }
  if (reply->status >= 200 && reply->status < 300) return std::move(reply->body);
  return std::unexpected(ParseErrorReply(reply->status, reply->Header("x-amzn-ErrorType"), reply->body));
}

// Joins the pairs in the order given, encoding names and values separately so that an '&' or '='
// inside a value cannot split it.
AwsResult<std::string> AmazonClient::QueryCall(AwsService service,
                                               std::vector<std::pair<std::string, std::string>> params) const {
  SignedRequest r{.method = "POST"};
  std::string body;
  for (const auto& [k, v] : params) {
    if (!body.empty()) body += '&';
    body += PercentEncode(k) + "=" + PercentEncode(v);
  }
  r.payload = std::move(body);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  return Send(service, std::move(r), false);
}

AwsResult<std::string> AmazonClient::JsonCall(AwsService service, const std::string& target,
                                              const std::string& body) const {
  SignedRequest r{.method = "POST", .payload = body};
  r.headers.emplace_back("Content-Type", "application/x-amz-json-1.1");
  r.headers.emplace_back("X-Amz-Target", target);
  return Send(service, std::move(r), false);
}

// The path is passed unencoded, since Send encodes it. The final true asks for the payload hash
// header, which S3 requires even for an empty body.
AwsResult<std::string> AmazonClient::RestGet(AwsService service, const std::string& path,
                                             std::vector<std::pair<std::string, std::string>> query) const {
  SignedRequest r{.method = "GET", .path = path, .query = std::move(query)};
  return Send(service, std::move(r), true);
}

// The reply body is dropped: success only tells that the service accepted the call.
AwsResult<void> AmazonClient::ListUsers(int max_items) const {
  auto r = QueryCall(AwsService::kIAM,
                     {{"Action", "ListUsers"}, {"Version", "2010-05-08"}, {"MaxItems", std::to_string(max_items)}});
  if (!r) return std::unexpected(r.error());
  return {};
}

AwsResult<void> AmazonClient::ListBuckets() const {
  auto r = RestGet(AwsService::kS3, "/", {});
  if (!r) return std::unexpected(r.error());
  return {};
}

AwsResult<std::string> AmazonClient::GetAccessKeyInfo(const std::string& access_key_id) const {
  auto r = QueryCall(AwsService::kSTS,
                     {{"Action", "GetAccessKeyInfo"}, {"Version", "2011-06-15"}, {"AccessKeyId", access_key_id}});
  if (!r) return std::unexpected(r.error());
  pugi::xml_document doc;
  doc.load_string(r->c_str());
  // Finds Account at any depth. A successful reply without one gives an empty string, not an
  // error, so callers must check for that.
  return std::string(doc.select_node("//Account").node().text().as_string());
}

AwsResult<void> AmazonClient::ListAccounts(int max_results) const {
  auto r = JsonCall(AwsService::kOrganizations, "AWSOrganizationsV20161128.ListAccounts",
                    nlohmann::json{{"MaxResults", max_results}}.dump());
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace yub::aws
