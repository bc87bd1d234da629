/*
 * Turns the steps of the device sign-in into POST requests and maps their JSON records.
 * Registration and approval send JSON bodies, while the authorization and token requests are
 * URL-encoded forms that share PostForm. The steps feed one another: of the two codes from
 * RequestDeviceAuthorization, UserCode goes to GrantDevice and DeviceCode to
 * RetrieveTokenByDeviceCode, which yields a token once the grant has been made.
 */
#include "addon-tool/plr/oauth/oauth.h"

#include "addon-tool/plr/collection.h"

namespace yub::addon::plr::oauth {
namespace {

constexpr const char* kFormContentType = "application/x-www-form-urlencoded";
// Sent without a version, unlike the client's HeaderJSONAccept().
constexpr const char* kPlainJsonAccept = "application/json";

// The body of the approval request. Its key is "userCode", whereas the authorization answer spells
// the same code "user_code".
struct DeviceGrant {
  std::string UserCode;
  static void Describe(utils::RecordBuilder<DeviceGrant>& r) {
    r.Field("UserCode", &DeviceGrant::UserCode, R"(json:"userCode")");
  }
};

// A form POST to one of the OAuth endpoints, answered 200, decoded into target.
template <class T>
errors::Status PostForm(plr::Client& client, const char* path, Form form, T* target) {
  return client.PostEntity(PostRequestParams{.Url = path,
                                             .Accept = kPlainJsonAccept,
                                             .ContentType = kFormContentType,
                                             .Values = std::move(form),
                                             .ExpectedStatusCodes = {200}},
                           target);
}

}  // namespace

// One mapping serves the request and the answer. A fresh registration has an empty ClientId, so
// "client_id" is left out of the body and then filled from the answer; a record used again would
// send the old id.
void Client::Describe(utils::RecordBuilder<Client>& r) {
  r.Field("ClientId", &Client::ClientId, R"(json:"client_id,omitempty")");
  r.Field("ClientName", &Client::ClientName, R"(json:"client_name")");
  r.Field("GrantTypes", &Client::GrantTypes, R"(json:"grant_types,omitempty")");
  r.Field("TokenEndpointAuthMethod", &Client::TokenEndpointAuthMethod, R"(json:"token_endpoint_auth_method,omitempty")");
  r.Field("ClientUri", &Client::ClientUri, R"(json:"client_uri,omitempty")");
  r.Field("SoftwareId", &Client::SoftwareId, R"(json:"software_id")");
  r.Field("SoftwareVersion", &Client::SoftwareVersion, R"(json:"software_version,omitempty")");
  r.Field("Scope", &Client::Scope, R"(json:"scope")");
}

void DeviceAuthorization::Describe(utils::RecordBuilder<DeviceAuthorization>& r) {
  r.Field("DeviceCode", &DeviceAuthorization::DeviceCode, R"(json:"device_code")");
  r.Field("UserCode", &DeviceAuthorization::UserCode, R"(json:"user_code")");
  r.Field("VerificationUri", &DeviceAuthorization::VerificationUri, R"(json:"verification_uri")");
  r.Field("ExpiresIn", &DeviceAuthorization::ExpiresIn, R"(json:"expires_in")");
  r.Field("Interval", &DeviceAuthorization::Interval, R"(json:"interval")");
}

// Both form requests pass their id through here, so a caller may hand over either the service
// account's URN or the bare client id.
std::string ClientIdOf(std::string_view account_id) { return ExtractUUIDFromFqn(account_id); }

// The record is both the body and the target of the answer, so fields present in the answer
// replace the caller's values.
errors::Status RegisterClient(plr::Client& client, Client& registration) {
  return client.PostEntity(PostRequestParams{.Url = "/oauth/provider/register",
                                             .Accept = client.HeaderJSONAccept(),
                                             .ContentType = plr::Client::HeaderJSONContentType(),
                                             .Body = registration,
                                             .ExpectedStatusCodes = {200}},
                           &registration);
}

errors::Result<DeviceAuthorization> RequestDeviceAuthorization(plr::Client& client, const std::string& client_id) {
  DeviceAuthorization out;
  // The record is returned only after a 200 answer that decoded; otherwise the caller gets the
  // error alone.
  auto s = PostForm(client, "/oauth/provider/device_authorization", {{"client_id", {ClientIdOf(client_id)}}}, &out);
  if (!s) return std::unexpected(s.error());
  return out;
}

errors::Status GrantDevice(plr::Client& client, const std::string& user_code) {
  // Success is a 204, which has no body to decode, so the response is reduced to its status. Even
  // a 200 counts as a failure here.
  return StatusOf(client.Post(PostRequestParams{.Url = "/cloudapi/1.0.0/deviceLookup/grant",
                                                .Accept = client.HeaderJSONAccept(),
                                                .ContentType = plr::Client::HeaderJSONContentType(),
                                                .Body = DeviceGrant{.UserCode = user_code},
                                                .ExpectedStatusCodes = {204}}));
}

errors::Result<Token> RetrieveTokenByDeviceCode(plr::Client& client, const std::string& client_id,
                                                const std::string& device_code) {
  Token out;
  // The grant type is the fixed URN that RFC 8628 defines for device codes. In the encoded form
  // its colons become "%3A".
  auto s = PostForm(client, "/oauth/provider/token",
                    {{"client_id", {ClientIdOf(client_id)}},
                     {"device_code", {device_code}},
                     {"grant_type", {"urn:ietf:params:oauth:grant-type:device_code"}}},
                    &out);
  if (!s) return std::unexpected(s.error());
  return out;
}

}  // namespace yub::addon::plr::oauth
