#include "common/httpclient/http_client.h"

#include <gtest/gtest.h>

#include "testing/https_fake.h"
#include "testing/silent_listener.h"
#include "testing/test_certs.h"

namespace yub::httpclient {
namespace {

using testsupport::FakeReply;
using testsupport::FakeRequest;
using testsupport::HttpsFake;

TEST(HttpClientTest, UnknownCaIsRejectedUnlessTheHookAcceptsTheLeaf) {
  HttpsFake fake;
  fake.Route("GET", "/x", [](const FakeRequest&) { return FakeReply{.body = "hi"}; });

  auto refused = HttpClient().Do({.url = fake.BaseUrl() + "/x"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("SSL certificate problem"), std::string::npos) << refused.error();
  EXPECT_TRUE(fake.Journal().empty());

  std::vector<PeerCert> seen;
  std::string want = testsupport::FingerprintHex(fake.leaf().cert_pem);
  HttpClient pinned({.accept_leaf = [&](const PeerCert& p) {
    seen.push_back(p);
    return p.sha256_hex == want;
  }});
  auto ok = pinned.Do({.url = fake.BaseUrl() + "/x"});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hi");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].host, "127.0.0.1");
  EXPECT_EQ(seen[0].port, fake.port());

  HttpClient other({.accept_leaf = [](const PeerCert&) { return false; }});
  EXPECT_FALSE(other.Do({.url = fake.BaseUrl() + "/x"}).has_value());
}

TEST(HttpClientTest, SendsExactlyTheGivenHeadersBodyAndCredentials) {
  HttpsFake fake;
  fake.Route("POST", "/p", [](const FakeRequest&) {
    return FakeReply{.status = 201, .body = "", .headers = {{"X-Token", "abc"}}};
  });
  HttpClient client({.accept_leaf = [](const PeerCert&) { return true; }});
  auto r = client.Do({.method = "POST",
                      .url = fake.BaseUrl() + "/p?a=1&b=2",
                      .headers = {{"Accept", "application/json;version=37.0"}},
                      .basic_auth = std::pair<std::string, std::string>{"admin@System", "p:w"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->Header("x-token"), "abc");
  auto got = fake.Requests("POST", "/p");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Accept"), "application/json;version=37.0");
  EXPECT_EQ(got[0].Header("Content-Type"), "");  // nothing sent, nothing typed
  EXPECT_EQ(got[0].Header("Authorization"), "Basic YWRtaW5AU3lzdGVtOnA6dw==");
  EXPECT_EQ(got[0].raw_query, "a=1&b=2");

  auto form = client.Do({.method = "POST",
                         .url = fake.BaseUrl() + "/p",
                         .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                         .body = FormEncode({{"grant_type", "refresh_token"},
                                             {"refresh_token", "a b&c=d"}})});
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(fake.Requests("POST", "/p").back().body, "grant_type=refresh_token&refresh_token=a+b%26c%3Dd");
}

TEST(HttpClientTest, TransferFailuresAreErrors) {
  testsupport::SilentListener silent;
  HttpClient client({.timeout = std::chrono::milliseconds(300)});
  auto hung = client.Do({.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/"});
  ASSERT_FALSE(hung.has_value());
  // libcurl names the step that ran out of time ("Connection timed out", "SSL connection timeout").
  EXPECT_TRUE(hung.error().find("timed out") != std::string::npos ||
              hung.error().find("timeout") != std::string::npos)
      << hung.error();
  EXPECT_FALSE(client.Do({.url = "not a url"}).has_value());
  EXPECT_FALSE(client.Do({.url = "ftp://127.0.0.1/x"}).has_value());
}

}  // namespace
}  // namespace yub::httpclient
