/*
 * Checks the fetching, recording and confirming of endpoint certificates, and how the SSL client
 * uses what was recorded. The tests handshake with local HTTPS fakes and compare the results with
 * values computed from the fake's own leaf. A free local port stands for an endpoint that is down,
 * and a fresh StoreForTest in each test that needs one keeps recorded keys apart. Within a test
 * the order of steps matters, because later checks build on what earlier ones recorded or showed.
 */
#include "keeper/service/tpc.h"

#include <gtest/gtest.h>

#include "keeper/service/endpoint.h"
#include "keeper/service/ssl_client.h"
#include "keeper/service/store_stand.h"
#include "testing/https_fake.h"
#include "testing/ports.h"
#include "testing/test_certs.h"

namespace yub::keeper::service {
namespace {

// The error text of a result, "<ok>" when it succeeded.
template <class R>
std::string ErrorOf(const R& r) {
  // The marker lets one EXPECT_EQ check both that a call failed and with which text.
  return r ? "<ok>" : r.error();
}

// The "/tenant" path must make no difference, since only host and port are used for the handshake.
TEST(TpcTest, FetchRecordsTheLeafAndSummarisesItsSubject) {
  testsupport::HttpsFake fake({.common_name = "pellory.example",
                               .organizational_units = {"A", "B"},
                               .organizations = {"Halvek"},
                               .countries = {"US"}});
  auto got = NewThirdPartyCert(kPlrEndpoint, fake.BaseUrl() + "/tenant");
  ASSERT_TRUE(got.record);
  EXPECT_FALSE(got.error) << *got.error;
  const TPC& r = *got.record;
  EXPECT_EQ(r.Fingerprint, testsupport::FingerprintHex(fake.leaf().cert_pem));
  EXPECT_EQ(r.Signature, testsupport::SignatureHex(fake.leaf().cert_pem));
  EXPECT_EQ(r.Kind.SignatureName, "wyx.plr-endpoint.ssl-signature");
  EXPECT_EQ(r.Kind.FingerprintName, "wyx.plr-endpoint.ssl-fingerprint");
  // Compared as a whole to pin the padding and the order of the lines. No locality is configured,
  // which shows how an empty list prints.
  EXPECT_EQ(r.Certificate,
            "[CommonName]                   : pellory.example\n"
            "[OrganizationalUnit]           : [A B]\n"
            "[Organization]                 : [Halvek]\n"
            "[Country]                      : [US]\n"
            "[Locality]                     : []\n"
            "[Fingerprint]                  : " + r.Fingerprint + "\n");
  EXPECT_TRUE(fake.Journal().empty());  // nothing but the handshake
}

// Separates the two kinds of failure: an endpoint that can't be dialled still gives a record with
// placeholders, while a bad type, scheme or URL gives none.
TEST(TpcTest, FetchFailuresWithAndWithoutARecord) {
  // The test counts on nobody listening on this port, so the dial fails.
  int port = testsupport::FreePort();
  auto down = NewThirdPartyCert(kCloudianAdmin, "https://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(down.record);
  EXPECT_EQ(down.record->Fingerprint, "bypass-fingerprint");
  EXPECT_EQ(down.record->Signature, "bypass-signature");
  EXPECT_EQ(down.record->Certificate, "");
  ASSERT_TRUE(down.error);
  // rfind with position 0 is a "starts with" test; the system's own error text after the prefix is
  // left open.
  EXPECT_EQ(down.error->rfind("dial endpoint 127.0.0.1:" + std::to_string(port) + ", ERROR: ", 0),
            0u)
      << *down.error;

  struct Case {
    int type;
    std::string url, error;
  };
  // All of these fail before any dial, so the host names are never looked up. The upper-case
  // scheme checks that it is lowered before the comparison and in the message.
  std::vector<Case> cases = {
      {kDbEndpoint, "https://h", "get endpoint kind, ERROR: this is unknow type"},
      {kYubEndpoint, "https://h", "get endpoint kind, ERROR: this is unknow type"},
      {12, "https://h", "get endpoint kind, ERROR: this is unknow type"},
      {kEcsConsole, "http://ecs:9020", "protocol http is not https"},
      {kEcsConsole, "HTTP://ecs:9020", "protocol http is not https"},
      {kPlrEndpoint, "::not a url", "parse URL, ERROR: the URL ::not a url is not valid"},
  };
  for (const auto& c : cases) {
    auto got = NewThirdPartyCert(c.type, c.url);
    EXPECT_FALSE(got.record) << c.url;
    EXPECT_EQ(got.error.value_or(""), c.error);
  }
}

TEST(TpcTest, ParseUrlDefaultsToPort443) {
  EXPECT_EQ(ParseURL("https://plr.example/x").value().address, "plr.example:443");
  EXPECT_EQ(ParseURL("https://plr.example:8443").value().address, "plr.example:8443");
  // The brackets must survive in the address, or the port could not be told from the IPv6 groups.
  EXPECT_EQ(ParseURL("https://[::1]:9/").value().address, "[::1]:9");
}

// Walks one key through its states: absent, placeholders, fetched certificate, and a later outage
// that must change nothing.
TEST(TpcTest, RecordsKeepAnAcceptedFingerprintThroughAnOutage) {
  StoreForTest store;
  ConfigService& config = *store.config;
  testsupport::HttpsFake fake;
  auto fetched = NewThirdPartyCert(kPlrEndpoint, fake.BaseUrl());
  ASSERT_TRUE(fetched.record);
  EXPECT_FALSE(fetched.record->IsSameWithPrevious(config));  // nothing recorded yet

  // Used twice below, first on an empty store and then after a certificate was recorded; only the
  // store's state makes the outcomes differ.
  auto down = NewThirdPartyCert(kPlrEndpoint,
                                "https://127.0.0.1:" + std::to_string(testsupport::FreePort()));
  // Nothing recorded: the placeholders go in, and then compare as the same.
  EXPECT_TRUE(RecordFetched(config, down));
  EXPECT_EQ(config.GetConfigValue("wyx.plr-endpoint.ssl-fingerprint"), "bypass-fingerprint");
  EXPECT_TRUE(down.record->IsSameWithPrevious(config));

  // A fetch without an error replaces the placeholders, so an endpoint that was down at first gets
  // its real record later.
  EXPECT_TRUE(RecordFetched(config, fetched));
  EXPECT_EQ(config.GetConfigValue("wyx.plr-endpoint.ssl-signature"), fetched.record->Signature);
  EXPECT_TRUE(fetched.record->IsSameWithPrevious(config));

  // An outage afterwards leaves the accepted record alone.
  EXPECT_FALSE(RecordFetched(config, down));
  EXPECT_EQ(config.GetConfigValue("wyx.plr-endpoint.ssl-fingerprint"), fetched.record->Fingerprint);
  // Plain HTTP gives no record at all, so nothing is written whatever the store holds.
  EXPECT_FALSE(RecordFetched(config, NewThirdPartyCert(kPlrEndpoint, "http://h")));
}

TEST(TpcTest, OnlyAShownOrRecordedCertificateIsConfirmed) {
  StoreForTest store;
  ConfigService& config = *store.config;
  // A hand-driven clock: the lambda below reads this variable by reference, so adding to it moves
  // time for shown.
  auto now = std::chrono::steady_clock::time_point{};
  ShownCertificates shown([&] { return now; });
  testsupport::HttpsFake fake;
  std::string url = fake.BaseUrl();
  auto fetch = [&] { return NewThirdPartyCert(kPlrEndpoint, url); };
  std::string changed =
      "the certificate of " + url + " changed after it was shown; run the command again";

  EXPECT_EQ(ErrorOf(ConfirmShown(config, shown, fetch(), url)), changed);  // never shown
  // Remembered with a slash and looked up without one, so this also covers the URL normalising.
  shown.Remember(url + "/", fetch().record->Fingerprint);
  EXPECT_TRUE(ConfirmShown(config, shown, fetch(), url));
  // Same server and same leaf, but a path makes it another URL, and what was shown for one URL
  // doesn't count for another.
  EXPECT_FALSE(ConfirmShown(config, shown, NewThirdPartyCert(kPlrEndpoint, fake.BaseUrl() + "/x"),
                            fake.BaseUrl() + "/x"));  // shown for another URL

  // Swapped after it was shown.
  fake.SwitchLeaf();
  // Only the old leaf's fingerprint was shown and nothing is recorded, so the new leaf has neither
  // ground to pass.
  EXPECT_EQ(ErrorOf(ConfirmShown(config, shown, fetch(), url + "/")), changed);
  // What was shown stays confirmable for ten minutes.
  std::string b = fetch().record->Fingerprint;
  shown.Remember(url, b);
  // Lands exactly on the limit, which still counts; the extra second further down is the first
  // step past it.
  now += ShownCertificates::kKeep;
  EXPECT_TRUE(shown.WasShown(url, b));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(shown.WasShown(url, b));
  // The same leaf passed the WasShown check before the clock moved on; expired and unrecorded, it
  // is refused.
  EXPECT_FALSE(ConfirmShown(config, shown, fetch(), url));
  // The recorded one needs no showing; Forget drops what was shown.
  fetch().record->Record(config);
  EXPECT_TRUE(ConfirmShown(config, shown, fetch(), url));
  shown.Remember(url, "aa");
  // Remembered without the slash and forgotten with it, so Forget must normalise as Remember does.
  shown.Forget(url + "/");
  EXPECT_FALSE(shown.WasShown(url, "aa"));

  // Nothing to confirm without a leaf: plain HTTP, an endpoint that can't be reached.
  EXPECT_TRUE(ConfirmShown(config, shown, NewThirdPartyCert(kEcsConsole, "http://h:9020"), "http://h:9020"));
  // Here the fetch returns a record together with an error, and it is the error that lets
  // ConfirmShown pass.
  std::string down = "https://127.0.0.1:" + std::to_string(testsupport::FreePort());
  EXPECT_TRUE(ConfirmShown(config, shown, NewThirdPartyCert(kPlrEndpoint, down), down));
}

// Stores URLs for three endpoints, one of them ECS, and expects only the Pellory and Cloudian ones
// to be recorded.
TEST(TpcTest, AddTpcsRecordsEveryStoredPelloryAndCloudianEndpoint) {
  StoreForTest store;
  ConfigService& config = *store.config;
  testsupport::HttpsFake plr, s3;
  (void)config.SetConfigValue("wyx.plr-endpoint.url", plr.BaseUrl());
  (void)config.SetConfigValue("wyx.client.cloudian.s3.endpoint", s3.BaseUrl());
  (void)config.SetConfigValue("wyx.client.ecs.s3.endpoint", s3.BaseUrl());
  AddTPCs(config);
  EXPECT_EQ(config.GetConfigValue("wyx.plr-endpoint.ssl-fingerprint"),
            testsupport::FingerprintHex(plr.leaf().cert_pem));
  EXPECT_EQ(config.GetConfigValue("wyx.client.cloudian.s3.ssl-fingerprint"),
            testsupport::FingerprintHex(s3.leaf().cert_pem));
  // No URL stored: nothing to fetch, nothing recorded.
  EXPECT_EQ(config.GetConfigValue("wyx.client.cloudian.admin.ssl-fingerprint"), "");
  // The ECS endpoint has a URL and its server is up, yet the key must be absent, not just empty:
  // its kind is not in ThirdPartyURLNames.
  EXPECT_FALSE(config.GetConfigValueWithCheck("wyx.client.ecs.s3.ssl-fingerprint"));
}

// Changes one thing at a time, the endpoint's URL or its fingerprint, and repeats the same request
// after each change.
TEST(TpcTest, SslClientTrustsARecordedLeafOnlyForItsOwnEndpoint) {
  StoreForTest store;
  ConfigService& config = *store.config;
  testsupport::HttpsFake fake;
  fake.Route("GET", "/ping", [](const testsupport::FakeRequest&) {
    return testsupport::FakeReply{.body = "pong"};
  });
  std::string fp = testsupport::FingerprintHex(fake.leaf().cert_pem);
  // True when the request went through. With a null configuration only the certificates in extra
  // can make the client accept the server.
  auto get = [&](ConfigService* c, std::vector<std::string> extra = {}) {
    return GetSSLClient(c, std::move(extra)).Do({.url = fake.BaseUrl() + "/ping"}).has_value();
  };
  EXPECT_FALSE(get(&config));

  // Recorded for an endpoint elsewhere: not trusted here.
  (void)config.SetConfigValue("wyx.client.cloudian.admin.endpoint", "https://127.0.0.1:1");
  (void)config.SetConfigValue("wyx.client.cloudian.admin.ssl-fingerprint", fp);
  EXPECT_FALSE(get(&config));

  (void)config.SetConfigValue("wyx.plr-endpoint.url", fake.BaseUrl() + "/");
  (void)config.SetConfigValue("wyx.plr-endpoint.ssl-fingerprint", "bypass-fingerprint");
  // The URL now matches, but the placeholder is no digest of a certificate and so must not open
  // the connection.
  EXPECT_FALSE(get(&config));
  (void)config.SetConfigValue("wyx.plr-endpoint.ssl-fingerprint", fp);
  // The stored URL ends in a slash and the requested one goes on with "/ping"; the two must still
  // count as the same endpoint.
  EXPECT_TRUE(get(&config));
  (void)config.SetConfigValue("wyx.plr-endpoint.url", "http" + fake.BaseUrl().substr(5));
  // substr(5) cuts "https", so the stored URL keeps host and port but says http; such an endpoint
  // must not lend its fingerprint to an HTTPS request.
  EXPECT_FALSE(get(&config));

  // A certificate the caller hands in.
  EXPECT_TRUE(get(nullptr, {testsupport::CertDer(fake.leaf().cert_pem)}));
  // The fake's CA certificate is not enough: the certificate handed in has to be the leaf itself.
  EXPECT_FALSE(get(nullptr, {testsupport::CertDer(fake.ca().cert_pem)}));
}

}  // namespace
}  // namespace yub::keeper::service
