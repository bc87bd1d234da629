/*
 * Runs the Pellory client's version choice, login, rights query and connection test against a fake
 * server, then checks both the results and the requests the fake recorded. The chosen Accept
 * header is cached outside any one client, so the fixture clears it before and after each test;
 * without that, one test's version would answer the next. Tests that count requests either clear
 * the journal first or compare with an earlier count.
 */
#include "keeper/service/plr.h"

#include <gtest/gtest.h>

#include "testing/pellory_fake.h"
#include "testing/test_certs.h"

namespace yub::keeper::service {
namespace {

using testsupport::PelloryFake;

// The client accepts just the fake's own certificate, matched by its SHA-256 fingerprint. The
// lambda holds a copy of fp because it outlives this function. The cast is valid because the fakes
// passed in aren't const objects.
httpclient::HttpClient PelloryClient(const PelloryFake& fake) {
  std::string fp = testsupport::FingerprintHex(
      const_cast<PelloryFake&>(fake).https().leaf().cert_pem);
  return httpclient::HttpClient(
      {.accept_leaf = [fp](const httpclient::PeerCert& p) { return p.sha256_hex == fp; }});
}

class PlrTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetPLRAcceptHeaders(); }
  void TearDown() override { ResetPLRAcceptHeaders(); }
  size_t VersionQueries() { return fake_.https().Requests("GET", "/api/versions").size(); }

  // Must stay above client_, whose initializer reads the certificate from it.
  PelloryFake fake_;
  httpclient::HttpClient client_ = PelloryClient(fake_);
};

TEST_F(PlrTest, AcceptHeaderIsTheHighestUndeprecatedVersion) {
  struct Case {
    std::vector<PelloryFake::Version> versions;
    std::string want;
  };
  // Versions compare as numbers: 38 beats 9.5, which would win as text, and "38" is sent as
  // "38.0". A deprecated 38.0 loses to 37.0. One entry that is no number spoils the whole list,
  // even next to a usable 37.0.
  std::vector<Case> cases = {
      {{{"36.0"}, {"37.0"}, {"38.0", true}}, "application/json;version=37.0"},
      {{{"38"}, {"9.5"}}, "application/json;version=38.0"},
      {{{"37.0", true}, {"38.0", true}}, kDefaultPLRAcceptHeader},
      {{{"37.0"}, {"thirty-eight"}}, kDefaultPLRAcceptHeader},
      {{}, kDefaultPLRAcceptHeader},
  };
  for (const auto& c : cases) {
    // Without the reset a version found by an earlier case would be returned from the cache.
    ResetPLRAcceptHeaders();
    fake_.SetVersions(c.versions);
    EXPECT_EQ(GetPLRAcceptHeaders(client_, fake_.BaseUrl()), c.want);
  }
  ResetPLRAcceptHeaders();
  fake_.SetVersionsReply(500, "<html>oops</html>");
  EXPECT_EQ(GetPLRAcceptHeaders(client_, fake_.BaseUrl()), kDefaultPLRAcceptHeader);
}

TEST_F(PlrTest, OnlyAFoundVersionIsCachedAndTheCacheIgnoresTheUrl) {
  fake_.SetVersions({{"37.0", true}});
  GetPLRAcceptHeaders(client_, fake_.BaseUrl());
  GetPLRAcceptHeaders(client_, fake_.BaseUrl());
  EXPECT_EQ(VersionQueries(), 2u);  // the default is not kept

  fake_.SetVersions({{"37.0"}});
  EXPECT_EQ(GetPLRAcceptHeaders(client_, fake_.BaseUrl()), "application/json;version=37.0");
  PelloryFake other;
  // A second server is asked for nothing: the cached header is returned although the URL differs.
  EXPECT_EQ(GetPLRAcceptHeaders(client_, other.BaseUrl()), "application/json;version=37.0");
  EXPECT_TRUE(other.https().Journal().empty());
  // Two queries came from the calls that found no usable version and one from the call that did.
  EXPECT_EQ(VersionQueries(), 3u);
}

TEST_F(PlrTest, ApiTokenWinsOverUserAndIsExchangedAsAForm) {
  fake_.AddApiToken("refresh me");
  fake_.AddUser("admin", "pw");
  EndpointConfig e{.url = fake_.BaseUrl(), .username = "admin", .password = "pw",
                   .token = "refresh me"};
  auto token = GetPLRToken(client_, e);
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, "access-1");
  auto sent = fake_.https().Requests("POST", "/oauth/provider/token");
  ASSERT_EQ(sent.size(), 1u);
  // The space in the token becomes "+", as form encoding requires.
  EXPECT_EQ(sent[0].body, "grant_type=refresh_token&refresh_token=refresh+me");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json;version=37.0");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(fake_.https().Requests("POST", "/cloudapi/1.0.0/sessions/provider").empty());

  e.token = "unknown";
  // The user name and password are still set, yet a refused API token isn't followed by a user
  // login.
  EXPECT_EQ(GetPLRToken(client_, e).error(), "can't get token from pLR with response code [400]");
  fake_.SetTokenReply(200, "this is not json");
  // A success status with an unreadable body gives an empty token, not an error.
  EXPECT_EQ(GetPLRToken(client_, e).value(), "");
}

TEST_F(PlrTest, UserLoginTakesTheTokenFromTheHeader) {
  // An empty user name is a login like any other, used below by the endpoint that sets only a
  // password.
  fake_.AddUser("", "pw");
  fake_.AddUser("admin@System", "pw");
  EndpointConfig e{.url = fake_.BaseUrl(), .username = "admin@System", .password = "pw"};
  EXPECT_EQ(GetPLRToken(client_, e).value(), "access-1");
  auto sent = fake_.https().Requests("POST", "/cloudapi/1.0.0/sessions/provider");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Accept"), "application/json;version=37.0");
  // The credentials don't travel in the body.
  EXPECT_EQ(sent[0].body, "");

  EXPECT_EQ(GetPLRToken(client_, {.url = fake_.BaseUrl(), .password = "pw"}).value(), "access-2");
  e.password = "wrong";
  EXPECT_EQ(GetPLRToken(client_, e).error(), "can't login with user admin@System");
  e.password = "pw";
  fake_.OmitLoginTokenHeader(true);
  EXPECT_EQ(GetPLRToken(client_, e).error(), "failed to get token value from response header");
}

TEST_F(PlrTest, RightsArePagedUpToTheTotal) {
  fake_.AddApiToken("t");
  std::string token = GetPLRToken(client_, {.url = fake_.BaseUrl(), .token = "t"}).value();
  std::vector<std::string> many;
  // 150 rights at 128 a page take two requests, 128 and then 22, after which the total is reached
  // and no third page is asked for.
  for (int i = 0; i < 150; ++i) many.push_back("Right " + std::to_string(i));
  fake_.SetRights(many);
  // Drops the token and version requests, leaving just the pages to look at.
  fake_.https().ClearJournal();
  auto rights = GetPLRProviderRightsByToken(client_, fake_.BaseUrl(), token);
  ASSERT_TRUE(rights) << rights.error();
  EXPECT_EQ(*rights, many);
  auto pages = fake_.https().Requests("GET", "/api/admin/rights/query");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].raw_query, "page=1&pageSize=128");
  EXPECT_EQ(pages[1].raw_query, "page=2&pageSize=128");
  EXPECT_EQ(pages[0].Header("Accept"), "application/*;version=37.0");
  EXPECT_EQ(pages[0].Header("Authorization"), "Bearer " + token);

  fake_.SetRights({});
  fake_.https().ClearJournal();
  EXPECT_TRUE(GetPLRProviderRightsByToken(client_, fake_.BaseUrl(), token).value().empty());
  EXPECT_EQ(fake_.https().Requests("GET", "/api/admin/rights/query").size(), 1u);

  // A total that never fills up ends at the first empty page.
  fake_.SetRights({"a"});
  fake_.SetReportedTotal(1000);
  fake_.https().ClearJournal();
  EXPECT_EQ(GetPLRProviderRightsByToken(client_, fake_.BaseUrl(), token).value().size(), 1u);
  EXPECT_EQ(fake_.https().Requests("GET", "/api/admin/rights/query").size(), 2u);

  EXPECT_EQ(GetPLRProviderRightsByToken(client_, fake_.BaseUrl(), "bogus").error(),
            "can't get rights from pLR with response code [401]");
}

TEST_F(PlrTest, TestPLRNamesTheAbsentRightsAndSelectsTheVersionAnew) {
  fake_.AddApiToken("t");
  // TestPLR works from the endpoint it is given, so no configuration is needed here.
  PLRServiceObject plr(nullptr, "/tmp", [this] { return PelloryClient(fake_); });
  EndpointConfig e{.url = fake_.BaseUrl(), .token = "t"};
  EXPECT_TRUE(plr.TestPLR(e));
  EXPECT_TRUE(plr.TestPLR(e));
  // Two runs make two version queries: each run ignores the cached header, so a connection test
  // reflects what the server offers now.
  EXPECT_EQ(VersionQueries(), 2u);

  fake_.SetRights({"General: Administrator View", "Provider vDC: View", "Organization: View",
                   "Organization vDC: View"});
  // All absent rights are named in one message, so an administrator can grant them in one go.
  EXPECT_EQ(plr.TestPLR(e).error(), "the required rights [UI Plugins: View],[Right: View] are absent");

  e.token = "expired";
  EXPECT_EQ(plr.TestPLR(e).error(), "can't get token from pLR with response code [400]");

  // Without a trusted certificate the transfer itself fails.
  PLRServiceObject strict(nullptr, "/tmp", [] { return httpclient::HttpClient(); });
  // This client has no accept_leaf hook, so the fake's certificate is refused before any reply
  // arrives.
  auto refused = strict.TestPLR({.url = fake_.BaseUrl(), .token = "t"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("SSL certificate problem"), std::string::npos);

  // No Pellory configured: said so, and nothing is asked.
  const size_t before = VersionQueries();
  EXPECT_EQ(plr.TestPLR({.username = "admin", .password = "pw"}).error(), "Pellory URL is empty");
  EXPECT_EQ(VersionQueries(), before);
}

}  // namespace
}  // namespace yub::keeper::service
