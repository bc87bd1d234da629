// The device-flow sign-in of a service account against the Pellory fake.
#include "addon-tool/plr/oauth/oauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "addon-tool/plr/test_client_stand.h"
#include "addon-tool/plr/serviceaccount/serviceaccount.h"
#include "addon-tool/plr/trace_stand.h"
#include "testing/pellory_accounts.h"

namespace yub::addon::plr::oauth {
namespace {

using nlohmann::json;
using testsupport::FakeRequest;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test a signed-in client, the fake it talks to and the fake's account store. The stand
// t_ is declared first because the other two members are built from it.
class OAuthTest : public ::testing::Test {
 protected:
  // The latest request of this method and path. When there is none, the test is marked as failed
  // and an empty request is returned, so back() is never called on an empty list and the later
  // checks can still run.
  FakeRequest Last(const std::string& method, const std::string& path) {
    auto sent = t_.pellory.https().Requests(method, path);
    EXPECT_FALSE(sent.empty()) << path;
    return sent.empty() ? FakeRequest{} : sent.back();
  }

  testsupport::PelloryTestClient t_;
  testsupport::PelloryAccounts accounts_{t_.pellory};
  plr::Client& client_ = t_.client();
};

TEST_F(OAuthTest, DeviceFlowInOrder) {
  // Started before the first call, so that the search for secrets at the end covers the whole
  // flow.
  testsupport::TraceCapture trace;
  // Four fields are set, and the body must hold exactly their four keys: the empty ones,
  // "client_id" among them, are left out.
  Client registration{.ClientName = "sa-widget",
                      .SoftwareId = "f1e2d3c4-b5a6-4978-8a9b-0c1d2e3f4a5b",
                      .SoftwareVersion = "1.0.0",
                      .Scope = "urn:nebrix:role:Widget%20User"};
  ASSERT_TRUE(RegisterClient(client_, registration));
  FakeRequest reg = Last("POST", "/oauth/provider/register");
  EXPECT_EQ(json::parse(reg.body), (json{{"client_name", "sa-widget"},
                                         {"software_id", "f1e2d3c4-b5a6-4978-8a9b-0c1d2e3f4a5b"},
                                         {"software_version", "1.0.0"},
                                         {"scope", "urn:nebrix:role:Widget%20User"}}));
  EXPECT_EQ(reg.Header("Accept"), client_.HeaderJSONAccept());
  EXPECT_EQ(reg.Header("Content-Type"), "application/json");
  EXPECT_EQ(reg.Header("Authorization"), "Bearer " + client_.AccessToken());

  auto account = serviceaccount::FindByName(client_, "sa-widget", "");
  // Two layers are checked: the call succeeded, and it found an account. Registering the client
  // was enough to create it.
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->Status, "CREATED");
  // The "%20" in the scope was URL encoding; the role's name has a plain space.
  EXPECT_EQ((*account)->Role.Name, "Widget User");
  // This equality lets the later steps take either the account's id or the client id.
  EXPECT_EQ(registration.ClientId, ClientIdOf((*account)->Id));

  auto authorization = RequestDeviceAuthorization(client_, (*account)->Id);
  ASSERT_TRUE(authorization) << authorization.error().Plain();
  FakeRequest auth = Last("POST", "/oauth/provider/device_authorization");
  // The whole account id was passed in, but only its last 36 characters are sent.
  EXPECT_EQ(auth.body, "client_id=" + ClientIdOf((*account)->Id));
  EXPECT_EQ(auth.Header("Accept"), "application/json");
  EXPECT_EQ(auth.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(auth.Header("Authorization"), "Bearer " + client_.AccessToken());
  EXPECT_FALSE(authorization->DeviceCode.empty());
  EXPECT_EQ(authorization->ExpiresIn, 600);

  // Before the grant the token endpoint answers "pending": that is the error, not retried.
  auto early = RetrieveTokenByDeviceCode(client_, registration.ClientId, authorization->DeviceCode);
  ASSERT_FALSE(early);
  EXPECT_THAT(early.error().Plain(), HasSubstr("authorization_pending"));
  // A single request shows that the pending answer led to no polling.
  EXPECT_EQ(t_.pellory.https().Requests("POST", "/oauth/provider/token").size(), 1u);

  ASSERT_TRUE(GrantDevice(client_, authorization->UserCode));
  FakeRequest grant = Last("POST", "/cloudapi/1.0.0/deviceLookup/grant");
  EXPECT_EQ(json::parse(grant.body), (json{{"userCode", authorization->UserCode}}));
  EXPECT_EQ(grant.Header("Accept"), client_.HeaderJSONAccept());
  // The approval alone moves the account from CREATED to GRANTED, before a token is fetched.
  EXPECT_EQ((*serviceaccount::Get(client_, (*account)->Id, "")).Status, "GRANTED");

  // The same device code works now, so the earlier pending answer did not use it up.
  auto token = RetrieveTokenByDeviceCode(client_, registration.ClientId, authorization->DeviceCode);
  ASSERT_TRUE(token) << token.error().Plain();
  FakeRequest exchange = Last("POST", "/oauth/provider/token");
  // The comparison fixes the order of the form's keys as well as the percent-encoding of the grant
  // type.
  EXPECT_EQ(exchange.body, "client_id=" + registration.ClientId + "&device_code=" + authorization->DeviceCode +
                               "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  EXPECT_EQ(exchange.Header("Authorization"), "");  // although signed in
  EXPECT_EQ(exchange.Header("Accept"), "application/json");
  EXPECT_EQ(exchange.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE((*serviceaccount::Get(client_, (*account)->Id, "")).IsActiveOrGranted());

  // The refresh token signs the account in.
  auto as_account = client_.WithRefreshToken(token->RefreshToken, "");
  ASSERT_TRUE(as_account) << as_account.error().Plain();
  // The new client has a session of its own under the service account's name, which is closed
  // separately from client_.
  EXPECT_EQ((*as_account)->CurrentSession()->User().Name, "sa-widget");
  (void)(*as_account)->CloseMySession();

  // The device code and both tokens must not appear in any trace text.
  for (const std::string& secret : {authorization->DeviceCode, token->AccessToken, token->RefreshToken}) {
    EXPECT_THAT(trace.All(), Not(HasSubstr(secret)));
  }
  // Without this check an empty trace would pass the loop above; it shows that the token request
  // was traced.
  EXPECT_THAT(trace.All(), HasSubstr("/oauth/provider/token"));
}

TEST_F(OAuthTest, GrantDeviceAcceptsOnly204) {
  // The account is put straight into the fake, so no registration is needed before the
  // authorization.
  std::string id = accounts_.AddServiceAccount({{"name", "sa"}, {"status", "CREATED"}});
  auto authorization = RequestDeviceAuthorization(client_, id);
  ASSERT_TRUE(authorization) << authorization.error().Plain();
  // The path is given as a regular expression, hence the escaped dots.
  t_.pellory.SetReplyStatus("POST", "/cloudapi/1\\.0\\.0/deviceLookup/grant", 200);
  auto granted = GrantDevice(client_, authorization->UserCode);
  ASSERT_FALSE(granted);
  EXPECT_THAT(granted.error().Plain(), HasSubstr("returned unexpected status: 200"));
  EXPECT_FALSE(GrantDevice(client_, "UNKNOWN"));
  // This id has 30 characters, fewer than 36, so ClientIdOf sends it whole, and the fake knows no
  // such client.
  EXPECT_FALSE(RequestDeviceAuthorization(client_, "urn:nebrix:serviceAccount:none"));
}

TEST(ClientIdOf, TheLast36Characters) {
  // The prefix of 26 characters is dropped from an id of 62.
  EXPECT_EQ(ClientIdOf("urn:nebrix:serviceAccount:0b1c2d3e-4f50-4617-a829-3a4b5c6d7e8f"),
            "0b1c2d3e-4f50-4617-a829-3a4b5c6d7e8f");
  // Exactly 36 characters is the boundary: nothing is cut.
  EXPECT_EQ(ClientIdOf("0b1c2d3e-4f50-4617-a829-3a4b5c6d7e8f"), "0b1c2d3e-4f50-4617-a829-3a4b5c6d7e8f");
  // An id of 8 characters comes back whole and causes no out-of-range access.
  EXPECT_EQ(ClientIdOf("short-id"), "short-id");
}

}  // namespace
}  // namespace yub::addon::plr::oauth
