/*
 * Fixes the exact text produced by the URL, connection-string, TLS-name and slug helpers, and
 * exercises the HTTP helpers against an HTTPS fake. The pure helpers are driven mostly by tables
 * of inputs and expected strings. The client tests share a fixture that sets up the routes and
 * supplies the certificate authority and leaf signature, so each test can choose which kind of
 * trust to present.
 */
#include "operator/internal/common/utils.h"

#include <gtest/gtest.h>

#include "operator/internal/common/certs.h"
#include "testing/https_fake.h"
#include "testing/test_certs.h"

namespace yub::op::internal::common {
namespace {

// Success maps to an empty string, which lets the tables write "" for an accepted URL.
std::string ErrorText(const base::Status& s) { return s ? "" : s.error().Text(); }

TEST(UtilsTest, UrlChecks) {
  struct Case {
    std::string url, valid_error, https_error;
  };
  // The last two inputs fail in the parser, so both validators give the same text; the middle ones
  // parse and fail on the scheme. The first shows that an upper-case scheme is accepted.
  const Case cases[] = {
      {"HTTPS://Host:8443/x", "", ""},
      {"http://h", "", "http://h is not a HTTPS URL"},
      {"ftp://h", "ftp://h is not a valid URL", "ftp://h is not a HTTPS URL"},
      {"/abs/path", "/abs/path is not a valid URL", "/abs/path is not a HTTPS URL"},
      {"not a url", "parse \"not a url\": invalid URI for request",
       "parse \"not a url\": invalid URI for request"},
      {"", "parse \"\": empty url", "parse \"\": empty url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(ValidateUrl(c.url)), c.valid_error) << c.url;
    EXPECT_EQ(ErrorText(validateUrlHttps(c.url)), c.https_error) << c.url;
  }

  // User info, port and brackets are all dropped. A bare host name is not a request URI and gives
  // an empty result.
  EXPECT_EQ(ExtractHostname("https://[::1]:8443/x"), "::1");
  EXPECT_EQ(ExtractHostname("https://user@h.example:1/"), "h.example");
  EXPECT_EQ(ExtractHostname("h.example"), "");

  struct Endpoint {
    std::string url, scheme, endpoint;
  };
  // Covers both port sources, the URL and the default, with and without IPv6 brackets.
  const Endpoint endpoints[] = {
      {"https://h.example/x", "https", "h.example:443"},
      {"HTTP://h:8080", "http", "h:8080"},
      {"https://[::1]", "https", "[::1]:443"},
      {"https://[::1]:9443/", "https", "[::1]:9443"},
  };
  for (const auto& e : endpoints) {
    auto p = parseURL(e.url);
    ASSERT_TRUE(p) << e.url;
    EXPECT_EQ(p->scheme, e.scheme);
    EXPECT_EQ(p->endpoint, e.endpoint);
  }
  EXPECT_EQ(parseURL("http://h:port").error().Text(), "the URL http://h:port is not valid");
}

TEST(UtilsTest, DbConnInfo) {
  EXPECT_EQ(GetDbConnInfo("db", 5432, "yub", "u", "pw", "", "", false),
            "host=db port=5432 user=u password=pw dbname=yub sslmode=disable");
  // A mode of one space counts as blank, so without a root certificate it still becomes disable.
  EXPECT_EQ(GetDbConnInfo("db", 5432, "yub", "u", "pw", "", " ", true),
            "host=db port=5432 user=u password=******** dbname=yub sslmode=disable");
  // The empty user, the quote and backslash in the password and the spaces in names all force
  // quoting. The root certificate with no mode selects verify-full.
  EXPECT_EQ(GetDbConnInfo("db", 1, "my db", "", "it's \\x", "/tmp/ca dir/ca.pem", "", false),
            "host=db port=1 user='' password='it\\'s \\\\x' dbname='my db' sslmode=verify-full "
            "sslrootcert='/tmp/ca dir/ca.pem'");
  // An explicit mode wins over the verify-full that the certificate alone would select.
  EXPECT_EQ(GetDbConnInfo("db", 1, "d", "u", "p", "/ca.pem", "require", false),
            "host=db port=1 user=u password=p dbname=d sslmode=require sslrootcert=/ca.pem");
}

TEST(UtilsTest, TlsIssuerAndSecretNames) {
  struct Case {
    v1alpha1::TLS tls;
    std::string issuer, secret;
  };
  // An imported certificate ignores the issuer field, and source names are case-sensitive:
  // "selfsigned" matches nothing and gives two empty names.
  const Case cases[] = {
      {{.tlsSource = "SELFSIGNED"}, "yub-selfsigned-cluster-issuer", "plr-yub-s3-tls-selfsigned"},
      {{.tlsSource = "ISSUER", .tlsIssuer = "corp-ca"}, "corp-ca", "plr-yub-s3-tls-issuer-corp-ca"},
      {{.tlsSource = "IMPORT", .tlsIssuer = "ignored"}, "", "plr-yub-s3-tls-import"},
      {{.tlsSource = "selfsigned"}, "", ""},
  };
  for (const auto& c : cases) {
    auto [issuer, secret] = GetTlsIssuerAndSecretName(c.tls);
    EXPECT_EQ(issuer, c.issuer) << c.tls.tlsSource;
    EXPECT_EQ(secret, c.secret) << c.tls.tlsSource;
  }
}

TEST(UtilsTest, SlugifyTitle) {
  struct Case {
    std::string title, slug;
  };
  // The second title's literal is split after some hex escapes because a following "c" or "d"
  // would be read as another hex digit. The last two titles leave nothing but hyphens and so take
  // the Base64 fallback.
  const Case cases[] = {
      {"YUB Deployment Metrics", "yub-deployment-metrics"},
      {"\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9 Dashboard", "unicode-dashboard"},
      {"  Cats & Dogs @ Home  ", "cats-and-dogs-at-home"},
      {"--a__b--", "a__b"},
      {"S3 / IAM: errors (5xx)", "s3-iam-errors-5xx"},
      {"???", "Pz8_"},
      {"++", "Kys"},
  };
  for (const auto& c : cases) EXPECT_EQ(SlugifyTitle(c.title), c.slug) << c.title;
}

// Routes answer from the fixture's current state: token_status_ is read at each request, so a test
// can change the reply after SetUp.
class ValidationClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Route("GET", "/ok", [](const testsupport::FakeRequest&) { return testsupport::FakeReply{.body = "{}"}; });
    fake_.Route("GET", "/moved", [this](const testsupport::FakeRequest&) {
      return testsupport::FakeReply{.status = 302, .headers = {{"Location", fake_.BaseUrl() + "/ok"}}};
    });
    // The leading wildcard also admits the double slash that a base URL with a trailing slash
    // produces.
    fake_.Route("POST", ".*/oauth/provider/token", [this](const testsupport::FakeRequest&) {
      return testsupport::FakeReply{.status = token_status_, .body = "{}"};
    });
  }

  // The leaf's signature as a user would paste it: upper case, colon pairs.
  std::string PastedSignature() const {
    std::string hex = testsupport::SignatureHex(fake_.leaf().cert_pem), out;
    // Takes two hex digits at a time, so "ab12" becomes "AB:12"; the digit count must be even.
    for (size_t i = 0; i < hex.size(); i += 2) {
      if (i) out += ':';
      out += static_cast<char>(std::toupper(hex[i]));
      out += static_cast<char>(std::toupper(hex[i + 1]));
    }
    return out;
  }

  testsupport::HttpsFake fake_;
  int token_status_ = 200;
};

TEST_F(ValidationClientTest, ClientTrustsBundleOrPinnedSignature) {
  // A transport failure becomes -1, which no HTTP status can equal, so a refused handshake is told
  // apart from an error reply.
  auto get = [&](const httpclient::HttpClient& client) {
    auto r = client.Send({.url = fake_.BaseUrl() + "/ok"});
    return r ? static_cast<int>(r->status) : -1;
  };
  // Either the bundle or the signature is enough alone. With neither, or with an unrelated
  // authority and a wrong signature, the connection fails.
  EXPECT_EQ(get(GetClient(fake_.ca().cert_pem, "")), 200);
  EXPECT_EQ(get(GetClient("", PastedSignature())), 200);
  EXPECT_EQ(get(GetClient("", "")), -1);
  EXPECT_EQ(get(GetClient(testsupport::MakeCa({.common_name = "other"}).cert_pem, "AB:CD")), -1);
}

TEST_F(ValidationClientTest, Reachability) {
  EXPECT_TRUE(CheckUrlReachability(fake_.BaseUrl() + "/ok", fake_.ca().cert_pem, ""));
  // The redirect is followed with the signature as the only trust, which shows that the pin
  // survives the rebuilt client.
  EXPECT_TRUE(CheckUrlReachability(fake_.BaseUrl() + "/moved", "", PastedSignature()));
  EXPECT_EQ(ErrorText(CheckUrlReachability(fake_.BaseUrl() + "/missing", fake_.ca().cert_pem, "")),
            "the URL is not reachable with status code 404");
  EXPECT_FALSE(CheckUrlReachability(fake_.BaseUrl() + "/ok", "", ""));
  // The port is not a number, so the parser's message is returned and no request is sent.
  EXPECT_EQ(ErrorText(CheckUrlReachability("http://h:port/", "", "")),
            "new request for url http://h:port/, ERROR: parse \"http://h:port/\": invalid port \":port\" after host");
}

TEST_F(ValidationClientTest, ApiTokenProbe) {
  // The trailing slash is deliberate input: the request is then looked up under a path with two
  // slashes.
  std::string url = fake_.BaseUrl() + "/";
  EXPECT_TRUE(verifyApiToken(url, "tok&en", fake_.ca().cert_pem, ""));
  auto posts = fake_.Requests("POST", "//oauth/provider/token");
  ASSERT_EQ(posts.size(), 1u);
  // The ampersand must be escaped, or the server would read the token as two form fields.
  EXPECT_EQ(posts[0].body, "grant_type=refresh_token&refresh_token=tok%26en");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The same route now refuses the grant, and the error names the base URL and not the token.
  token_status_ = 400;
  EXPECT_EQ(ErrorText(verifyApiToken(fake_.BaseUrl(), "t", fake_.ca().cert_pem, "")),
            "failed to get API token for PLR " + fake_.BaseUrl() + " with refresh token");
}

}  // namespace
}  // namespace yub::op::internal::common
