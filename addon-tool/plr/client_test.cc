// The client against the Pellory fake: construction, trust, logins, the pipeline and requests.
#include "addon-tool/plr/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "addon-tool/crypto/certificate.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/plr/client_stand.h"
#include "addon-tool/plr/readable.h"
#include "addon-tool/plr/trace_stand.h"
#include "addon-tool/retry/virtual_clock.h"
#include "common/encoding/base64.h"
#include "testing/pellory_fake.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::plr {
namespace {

using testsupport::FakeReply;
using testsupport::FakeRequest;
using testsupport::PelloryFake;

// The expected digest is computed from the PEM the fake serves, so no test holds a fixed value
// that would break when the certificate changes. The PEM must hold exactly one certificate.
std::string Thumbprint(const std::string& pem) {
  auto certs = crypto::DecodeCertificates(pem);
  EXPECT_TRUE(certs && certs->size() == 1);
  return crypto::GetCertificateThumbprint(certs->front());
}

// Each TEST_F gets a new fixture, so the fake's journal, routes and faults and the clock's list of
// waits start empty. Within one test they add up: a count taken from the journal includes all
// earlier requests unless ClearJournal was called. Clients hold a pointer to clock_ and are locals
// of the tests, so they go before it.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    fake_.AddUser("admin@system", "secret-pw");
    // The highest version stands in the middle, so a client that simply took the first or the last
    // entry would not end up with 38.0.
    fake_.SetVersions({{"36.0"}, {"38.0"}, {"37.0"}});
  }

  // Returns a new copy per call, so a test can change one field and call Config() again to get
  // back to a working setup. The operation id is set so that tests can look for it in the request
  // headers.
  ClientConfig Config() {
    ClientConfig config = FakeClientConfig(fake_, &clock_);
    config.OperationId = "op-7";
    return config;
  }

  // A failure is recorded but does not stop the test, since a fatal assertion cannot be used in a
  // function that returns a value. The result is then null, which is why callers check it with
  // ASSERT_TRUE before using it.
  ClientPtr Make(ClientConfig config) {
    auto c = NewClient(std::move(config));
    EXPECT_TRUE(c) << c.error().Plain();
    return c ? *c : nullptr;
  }

  // The path is the plain one, while Route and InjectFault take a pattern, hence the escaped dots
  // there and not here.
  std::vector<FakeRequest> Requests(const std::string& method, const std::string& path) {
    return fake_.https().Requests(method, path);
  }

  // The full URL as the client's error messages quote it. The port is known only at run time.
  std::string Address(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(fake_.https().port()) + path;
  }

  PelloryFake fake_;
  retry::VirtualClock clock_;
};

TEST_F(ClientTest, PasswordLoginNegotiatesAndReadsTheSession) {
  // An empty organization and "SYSTEM" both lead to the provider login. Only the user name
  // differs: the first becomes admin@system, the second keeps the given case as admin@SYSTEM.
  for (std::string org : {"", "SYSTEM"}) {
    // The second pass must count only its own four requests, not those of the first pass and its
    // closing DELETE.
    fake_.https().ClearJournal();
    auto config = Config();
    config.Organization = org;
    auto c = Make(config);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ApiVersion(), "38.0");
    EXPECT_EQ(c->Port(), fake_.https().port());
    // The client got this token through its own login, so it owns the session and CloseMySession
    // below really deletes it.
    EXPECT_TRUE(c->HasAccessTokenOwnership());
    ASSERT_TRUE(c->CurrentSession());
    EXPECT_FALSE(c->ProductVersion().String().empty());

    // The order matters: the version must be agreed first because the login already names it in
    // its Content-Type, and the two later reads need the token that the login returns.
    auto journal = fake_.https().Journal();
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0].method, "GET");
    EXPECT_EQ(journal[0].path, "/api/versions");
    // No version is agreed and no token exists yet, so the Accept value names no version and
    // Authorization is absent.
    EXPECT_EQ(journal[0].Header("Accept"), "application/*+json");
    EXPECT_EQ(journal[0].Header("Authorization"), "");
    EXPECT_EQ(journal[1].method, "POST");
    EXPECT_EQ(journal[1].path, "/cloudapi/1.0.0/sessions/provider");
    std::string user = org.empty() ? "admin@system" : "admin@SYSTEM";
    EXPECT_EQ(journal[1].Header("Authorization"),
              "Basic " + common::encoding::Base64Encode(user + ":secret-pw"));
    EXPECT_EQ(journal[1].Header("Content-Type"), "application/json;version=38.0");
    EXPECT_EQ(journal[2].path, "/cloudapi/1.0.0/sessions/current");
    EXPECT_EQ(journal[3].path, "/cloudapi/1.0.0/cells");
    EXPECT_EQ(journal[3].raw_query, "pageSize=1");
    // Starts at 2 because the first two requests go out before there is a bearer token.
    for (std::size_t i = 2; i < 4; ++i) {
      EXPECT_EQ(journal[i].Header("Accept"), "application/json;version=38.0");
      EXPECT_TRUE(journal[i].Header("Authorization").starts_with("Bearer ")) << journal[i].path;
    }
    // The operation id goes on every request of the construction, including the version read that
    // comes before the login.
    for (const auto& r : journal) EXPECT_EQ(r.Header("X-HALVEK-NEBRIX-CLIENT-REQUEST-ID"), "op-7");

    // The id is saved first because CurrentSession is empty once the session is closed.
    const std::string session_id = c->CurrentSession()->Id();
    ASSERT_TRUE(c->CloseMySession());
    auto deletes = Requests("DELETE", "/cloudapi/1.0.0/sessions/" + session_id);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_FALSE(c->CurrentSession());
    EXPECT_EQ(c->AccessToken(), "");
  }
}

TEST_F(ClientTest, RefreshTokenLogins) {
  fake_.AddApiToken("refresh-1");
  // The same token is registered for the provider and for the tenant Acme, so only the
  // organization in the config decides which of the two paths is used.
  fake_.AddApiToken("refresh-1", "Acme");
  struct Case {
    std::string org, path;
  };
  for (const Case& k : {Case{"", "/oauth/provider/token"}, Case{"Acme", "/oauth/tenant/Acme/token"}}) {
    fake_.https().ClearJournal();
    auto config = Config();
    // Without a user name and password the login can come only from the token. AuthToken carries
    // both kinds: this plain string is exchanged for an access token, while the three-part JWT in
    // the next test is used as it stands.
    config.Username = config.Password = "";
    config.AuthToken = "refresh-1";
    config.Organization = k.org;
    auto c = Make(config);
    ASSERT_TRUE(c) << k.org;
    auto posts = Requests("POST", k.path);
    ASSERT_EQ(posts.size(), 1u) << k.path;
    EXPECT_EQ(posts[0].body, "grant_type=refresh_token&refresh_token=refresh-1");
    EXPECT_EQ(posts[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(posts[0].Header("Accept"), "application/json");
    EXPECT_TRUE(c->HasAccessTokenOwnership());
    EXPECT_TRUE(c->CloseMySession());
  }
}

TEST_F(ClientTest, GivenAccessTokenMakesNoLoginAndKeepsTheSession) {
  // {"alg":"none"} . {"sub":"admin"} . x
  const std::string jwt = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJhZG1pbiJ9.x";
  // Registering the token with the fake makes it valid as a bearer token without any login
  // request.
  fake_.AddAccessToken(jwt, "admin@System");
  fake_.https().ClearJournal();
  auto config = Config();
  config.Username = config.Password = "";
  config.AuthToken = jwt;
  auto c = Make(config);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->HasAccessTokenOwnership());
  EXPECT_EQ(c->AccessToken(), jwt);
  // The login is skipped, yet the session is still read once, with the given token in the header.
  EXPECT_TRUE(Requests("POST", "/cloudapi/1.0.0/sessions/provider").empty());
  ASSERT_EQ(Requests("GET", "/cloudapi/1.0.0/sessions/current").size(), 1u);
  EXPECT_EQ(Requests("GET", "/cloudapi/1.0.0/sessions/current")[0].Header("Authorization"),
            "Bearer " + jwt);
  // With an empty journal, the last check proves that neither call sends anything. Closing still
  // reports success, because the session belongs to whoever supplied the token, and invalidating
  // reports false in the first part of its result.
  fake_.https().ClearJournal();
  EXPECT_TRUE(c->CloseMySession());
  EXPECT_FALSE(c->InvalidateAccessToken().first);
  EXPECT_TRUE(fake_.https().Journal().empty());
}

TEST_F(ClientTest, ConstructionFailures) {
  // Nothing listens on this port, so the connection itself fails and the message names the host
  // and port.
  int closed = testsupport::FreePort();
  auto config = Config();
  config.Port = closed;
  auto r = NewClient(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Plain(), "pellory endpoint is not reachable: 127.0.0.1:" + std::to_string(closed));

  // Starts again from a working config, since the old one still holds the closed port. The
  // password stays set, which shows that half of the pair is not enough.
  config = Config();
  config.Username = "";
  r = NewClient(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Plain(), "Pellory refresh token or username/password must be provided");

  // A list with no readable version and an empty list end in the same error, as neither leaves a
  // version to choose.
  fake_.SetVersions({{"not-a-version"}});
  r = NewClient(Config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Plain(), "unable to get Pellory API versions");
  fake_.SetVersions({});
  r = NewClient(Config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Plain(), "unable to get Pellory API versions");
  // One unreadable entry does not spoil the list: 38.x is skipped and 36.0, the only readable one,
  // is chosen.
  fake_.SetVersions({{"36.0"}, {"38.x"}});
  auto c = Make(Config());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ApiVersion(), "36.0");

  // The version list is usable from here on, so the failures now come from the product version:
  // first none at all, then one that is not a number.
  fake_.SetProductVersion(std::nullopt);
  r = NewClient(Config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Plain(), "Pellory reported no product version");
  fake_.SetProductVersion("ten");
  EXPECT_FALSE(NewClient(Config()));
  fake_.SetProductVersion("10.4.0");
  EXPECT_FALSE(Make(Config())->SupportsSolutionsOrganization());
  fake_.SetProductVersion("10.4.1.0");
  EXPECT_TRUE(Make(Config())->SupportsSolutionsOrganization());
}

TEST_F(ClientTest, TrustAndThumbprint) {
  auto config = Config();
  config.Certificate = "";
  auto r = NewClient(config);
  ASSERT_FALSE(r);  // the test CA is not among the system's roots
  // The TLS handshake fails before any HTTP request is sent, so the credentials do not leave the
  // client.
  EXPECT_TRUE(fake_.https().Journal().empty());

  testsupport::TempDir dir;
  std::string file = dir / "ca.pem";
  // The blank lines around the PEM must be trimmed. Certificates() returns the text without its
  // final newline, so the comparison below adds one back.
  testsupport::WriteFile(file, "\n\n" + fake_.https().ca().cert_pem + "\n\n");
  config.CertificateFile = file;
  auto c = Make(config);
  ASSERT_TRUE(c);
  // The thumbprint is that of the server's own certificate, not of the CA that was given for
  // trust.
  EXPECT_EQ(c->Thumbprint(), Thumbprint(fake_.https().leaf().cert_pem));
  EXPECT_EQ(c->Certificates() + "\n", fake_.https().ca().cert_pem);

  config.CertificateFile = dir / "missing.pem";
  EXPECT_FALSE(NewClient(config));
  config = Config();
  // The CA is cleared as well, so the success can come only from Insecure.
  config.Certificate = "";
  config.Insecure = true;
  EXPECT_TRUE(Make(config));
}

TEST_F(ClientTest, UnexpectedStatuses) {
  auto config = Config();
  // With no retries, a 500 to a GET is final after one request, which the journal count below
  // confirms.
  config.RetryCount = 0;
  auto c = Make(config);
  ASSERT_TRUE(c);
  fake_.https().Route("GET", "/cloudapi/1\\.0\\.0/broken", [](const FakeRequest&) {
    // The reply has no body, so the error text has to be built from the method, the address and
    // the status.
    return FakeReply{.status = 500, .content_type = "text/plain"};
  });
  auto r = c->Get({.Url = "/cloudapi/1.0.0/broken", .ExpectedStatusCodes = {200}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.Plain(), "GET request to '" + Address("/cloudapi/1.0.0/broken") +
                                 "' returned unexpected status: 500 Internal Server Error");
  EXPECT_EQ(r.StatusCode(), 500);
  EXPECT_EQ(Requests("GET", "/cloudapi/1.0.0/broken").size(), 1u);

  // This reply has a body, and the error's text is then that document unchanged, while the status
  // is still available from StatusCode.
  const std::string doc = R"({"minorErrorCode":"NOT_FOUND","message":"no such thing"})";
  fake_.https().Route("GET", "/cloudapi/1\\.0\\.0/gone", [&](const FakeRequest&) {
    return FakeReply{.status = 404, .body = doc};
  });
  r = c->Get({.Url = "/cloudapi/1.0.0/gone", .ExpectedStatusCodes = {200}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.Plain(), doc);
  EXPECT_EQ(r.StatusCode(), 404);
  // No expected statuses: every status is an answer.
  EXPECT_TRUE(c->Get({.Url = "/cloudapi/1.0.0/gone"}).ok());
}

TEST_F(ClientTest, RetriesWaitTwoToThirtyTwoSecondsAndResendTheBody) {
  auto c = Make(Config());
  ASSERT_TRUE(c);
  const std::string path = "/cloudapi/1.0.0/entities/e1";
  for (std::string method : {"PUT", "POST"}) {
    fake_.https().Route(method, path, [](const FakeRequest&) { return FakeReply{.body = R"({"ok":true})"}; });
  }
  // Five faults match the default of five retries, so the sixth and last permitted attempt is the
  // first to reach the route and succeed.
  fake_.InjectFault("PUT", path, 5, {.status = 503});
  testsupport::TraceCapture trace;
  auto r = c->Put({.Url = path, .Body = nlohmann::json{{"name", "x"}}, .ExpectedStatusCodes = {200}});
  ASSERT_TRUE(r.ok()) << r.error.Plain();
  EXPECT_EQ(r.response->Body, R"({"ok":true})");
  auto sent = Requests("PUT", path);
  ASSERT_EQ(sent.size(), 6u);
  // Every attempt must carry the whole body, not an empty rest left over from the one before.
  for (const auto& q : sent) EXPECT_EQ(q.body, R"({"name":"x"})");
  using std::chrono::seconds;
  // The wait doubles from 2 seconds, giving five waits between six attempts, 62 seconds in all.
  // The list also shows that building the client caused no wait.
  EXPECT_EQ(clock_.Waits(), (std::vector<std::chrono::nanoseconds>{seconds(2), seconds(4), seconds(8),
                                                                  seconds(16), seconds(32)}));
  auto lines = trace.Lines(path);
  // There is one trace line per attempt, not per call, so the five refusals are visible as well as
  // the final 200.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find("\"status\":\"503 Service Unavailable\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[5].find("\"status\":\"200 OK\""), std::string::npos) << lines[5];
  EXPECT_NE(lines[5].find("\"user\":\"admin@system\""), std::string::npos) << lines[5];
  EXPECT_NE(lines[5].find("\"requestId\":\""), std::string::npos) << lines[5];
  for (const auto& l : trace.Lines("")) {
    EXPECT_EQ(l.find("secret-pw"), std::string::npos) << l;
    EXPECT_EQ(l.find(c->AccessToken()), std::string::npos) << l;
  }
  // The session read gives no trace line.
  EXPECT_TRUE(trace.Lines("sessions/current").empty());

  // A copy without trace logging writes none; its source still does.
  auto quiet = c->WithLogging(false);
  EXPECT_NE(quiet, c);
  // Asking for the setting a client already has returns the same object and makes no copy.
  EXPECT_EQ(c->WithLogging(true), c);
  ASSERT_TRUE(quiet->Post({.Url = path}).ok());
  // Still the six lines of the PUT, so the copy's POST added none. The source's POST then brings
  // the count to seven.
  EXPECT_EQ(trace.Lines(path).size(), 6u);
  ASSERT_TRUE(c->Post({.Url = path}).ok());
  EXPECT_EQ(trace.Lines(path).size(), 7u);
  ASSERT_EQ(Requests("POST", path).size(), 2u);
  // The copy goes over the connection its source keeps: no new handshake per copy. (A POST takes
  // a kept connection only when it was answered just now, as here.)
  (void)c->Get({.Url = path});
  (void)quiet->Get({.Url = path});
  (void)c->Get({.Url = path});
  auto got = Requests("GET", path);
  ASSERT_EQ(got.size(), 3u);
  // The remote port is the client's end of the connection as the fake sees it, so equal ports mean
  // the same connection was used. The three reads alternate between source and copy to prove
  // sharing in both directions.
  EXPECT_EQ(got[1].remote_port, got[0].remote_port);
  EXPECT_EQ(got[2].remote_port, got[0].remote_port);
  sent = Requests("POST", path);
  EXPECT_EQ(sent[1].remote_port, sent[0].remote_port);
}

TEST_F(ClientTest, PostsThatMayHaveTakenEffectAreNotRepeated) {
  auto c = Make(Config());
  ASSERT_TRUE(c);
  for (std::string method : {"GET", "POST"}) {
    for (std::string path : {"/cloudapi/1.0.0/users", "/cloudapi/1.0.0/dropped"}) {
      fake_.https().Route(method, path, [](const FakeRequest&) { return FakeReply{.body = "{}"}; });
    }
  }
  // The journal is not cleared between statuses, so the expected count grows by one per pass: 408
  // gives 1 in total, 429 gives 2. A repeated POST would push it ahead.
  std::size_t posts = 0;
  // Each status a busy node or a proxy may give after carrying the request out: one attempt,
  // and the error tells the caller to look for the object.
  for (int status : {408, 429, 500, 502, 503, 504}) {
    fake_.InjectFault("*", "/cloudapi/1\\.0\\.0/users", -1, {.status = status});
    auto r = c->Post({.Url = "/cloudapi/1.0.0/users", .ExpectedStatusCodes = {201}});
    EXPECT_EQ(r.StatusCode(), status);
    EXPECT_EQ(Requests("POST", "/cloudapi/1.0.0/users").size(), ++posts) << status;
    EXPECT_TRUE(MayHaveTakenEffect(r.error)) << status;
    // The status must still be found after the error is wrapped, since callers add their own
    // context before anyone examines it.
    EXPECT_EQ(RefusedStatus(errors::Wrap(r.error, "creating")), status);
    fake_.ClearFaults();
  }
  // A 400 is a plain refusal: nothing was carried out, so the caller need not look for the object.
  fake_.InjectFault("*", "/cloudapi/1\\.0\\.0/users", 1, {.status = 400});
  auto r = c->Post({.Url = "/cloudapi/1.0.0/users", .ExpectedStatusCodes = {201}});
  EXPECT_EQ(r.StatusCode(), 400);
  EXPECT_FALSE(MayHaveTakenEffect(r.error));
  fake_.ClearFaults();
  // Reading changes nothing, so the same 500 that ends a POST is retried for a GET: one failed
  // request and one good one.
  fake_.InjectFault("GET", "/cloudapi/1\\.0\\.0/users", 1, {.status = 500});
  EXPECT_TRUE(c->Get({.Url = "/cloudapi/1.0.0/users", .ExpectedStatusCodes = {200}}).ok());
  EXPECT_EQ(Requests("GET", "/cloudapi/1.0.0/users").size(), 2u);

  // Here no answer arrives at all, so there is no response object and the error names the request
  // instead of a status. It is still sent only once.
  fake_.InjectFault("POST", "/cloudapi/1\\.0\\.0/dropped", 1, {.drop_connection = true});
  r = c->Post({.Url = "/cloudapi/1.0.0/dropped", .ExpectedStatusCodes = {200}});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.response);
  EXPECT_TRUE(r.error.Plain().starts_with("Post \"" + Address("/cloudapi/1.0.0/dropped") + "\": "))
      << r.error.Plain();
  EXPECT_EQ(Requests("POST", "/cloudapi/1.0.0/dropped").size(), 1u);
  fake_.InjectFault("GET", "/cloudapi/1\\.0\\.0/dropped", 1, {.drop_connection = true});
  EXPECT_TRUE(c->Get({.Url = "/cloudapi/1.0.0/dropped", .ExpectedStatusCodes = {200}}).ok());
  EXPECT_EQ(Requests("GET", "/cloudapi/1.0.0/dropped").size(), 2u);

  // A DELETE whose answer was lost is repeated; the repeat's 404 is the first one's success.
  std::atomic<bool> gone{false};
  fake_.https().Route("DELETE", "/cloudapi/1.0.0/dropped", [&gone](const FakeRequest&) {
    // The first one removes the object and its answer breaks off.
    return gone.exchange(true) ? FakeReply{.status = 404, .body = "{}"}
                               : FakeReply{.body = R"({"removed":true})", .drop_connection = true};
  });
  // 404 is not among the accepted statuses, yet the call succeeds, because the 404 answers a
  // repeat whose first attempt may already have removed the object.
  auto removed = c->Delete({.Url = "/cloudapi/1.0.0/dropped", .ExpectedStatusCodes = {200, 204}});
  EXPECT_TRUE(removed.ok()) << removed.error.Plain();
  EXPECT_EQ(Requests("DELETE", "/cloudapi/1.0.0/dropped").size(), 2u);
  // A first attempt's 404 stays an error, unless the caller wants only the object gone.
  removed = c->Delete({.Url = "/cloudapi/1.0.0/dropped", .ExpectedStatusCodes = {200, 204}});
  EXPECT_EQ(removed.StatusCode(), 404);
  EXPECT_FALSE(removed.ok());
  removed = c->Delete({.Url = "/cloudapi/1.0.0/dropped", .ExpectedStatusCodes = {200, 204}, .GoneIsDone = true});
  EXPECT_TRUE(removed.ok()) << removed.error.Plain();
}

TEST_F(ClientTest, ExpiredTokenIsRenewedOnceAndTheRequestSentAgain) {
  fake_.AddApiToken("refresh-1");
  auto config = Config();
  config.Username = config.Password = "";
  config.AuthToken = "refresh-1";
  auto c = Make(config);
  ASSERT_TRUE(c);
  const std::string before = c->AccessToken();
  fake_.https().ClearJournal();
  // The access tokens stop working but the refresh token stays valid, so the client can obtain a
  // new one by itself.
  fake_.ExpireTokens();
  auto r = c->Get({.Url = "/cloudapi/1.0.0/sessions/current", .ExpectedStatusCodes = {200}});
  ASSERT_TRUE(r.ok()) << r.error.Plain();
  auto sent = Requests("GET", "/cloudapi/1.0.0/sessions/current");
  // A lower bound, because the renewal may read the current session too, and that goes to the same
  // path as the request under test.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer " + before);
  EXPECT_EQ(sent.back().Header("Authorization"), "Bearer " + c->AccessToken());
  EXPECT_NE(c->AccessToken(), before);
  // The journal was cleared after construction, so this one exchange is the renewal and not the
  // first login.
  EXPECT_EQ(Requests("POST", "/oauth/provider/token").size(), 1u);

  // Two tasks that meet expired tokens at once both come through.
  fake_.ExpireTokens();
  std::atomic<int> ok{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 2; ++i) {
    tasks.emplace_back([&] {
      if (c->Get({.Url = "/cloudapi/1.0.0/cells", .ExpectedStatusCodes = {200}}).ok()) ++ok;
    });
  }
  // The threads use locals of this test by reference, so they must be joined before the count is
  // read and before those locals go out of scope.
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok.load(), 2);
}

TEST_F(ClientTest, UsageDataIdFollowsTheLatestAnswer) {
  fake_.SetDorvikId("dorvik-1");
  auto c = Make(Config());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DorvikId(), "dorvik-1");
  fake_.SetDorvikId(std::nullopt);
  ASSERT_TRUE(c->Get({.Url = "/cloudapi/1.0.0/cells"}).ok());
  // An answer without the id clears the stored one; the client does not keep the last value it
  // saw.
  EXPECT_EQ(c->DorvikId(), "");
}

TEST_F(ClientTest, RequestsAreBuiltAsAsked) {
  auto c = Make(Config());
  ASSERT_TRUE(c);
  fake_.https().Route("GET", "/cloudapi/1\\.0\\.0/things", [](const FakeRequest&) {
    return FakeReply{.body = "{}"};
  });
  fake_.https().Route("DELETE", "/cloudapi/1\\.0\\.0/entities/.*", [](const FakeRequest&) {
    return FakeReply{.status = 204};
  });
  auto first = Filter("name", "a b");
  auto second = Filter("id", "urn:nebrix:thing:1");
  ASSERT_TRUE(first && second);
  // The organization is given as a full URN, but the tenant header must carry only the UUID at its
  // end.
  const std::string org = "urn:nebrix:org:0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
  auto r = c->Get({.OrganizationId = org,
                   .Url = "/cloudapi/1.0.0/things?pageSize=100",
                   .Queries = {{"filter", *first}, {"filter", *second}, {"page", "2"}},
                   .ExpectedStatusCodes = {200}});
  ASSERT_TRUE(r.ok()) << r.error.Plain();
  auto got = Requests("GET", "/cloudapi/1.0.0/things");
  ASSERT_EQ(got.size(), 1u);
  // "name==a b" becomes name%3D%3Da+b: the equals signs are escaped and the space turns into a
  // plus. Both filters stay as separate pairs in the order given, and the pageSize already in the
  // URL is kept and comes last.
  EXPECT_EQ(got[0].raw_query,
            "filter=name%3D%3Da+b&filter=id%3D%3Durn%3Anebrix%3Athing%3A1&page=2&pageSize=100");
  EXPECT_EQ(got[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0");

  r = c->Delete({.Url = "/cloudapi/1.0.0/entities/" + PathSegment("a/../b"), .ExpectedStatusCodes = {204}});
  ASSERT_TRUE(r.ok()) << r.error.Plain();
  auto deleted = fake_.https().Journal().back();
  EXPECT_EQ(deleted.method, "DELETE");
  // Compared on the raw path, because decoding would hide the point: the slashes in the id are
  // escaped, so "a/../b" stays one segment and cannot lead to another resource.
  EXPECT_EQ(deleted.raw_path, "/cloudapi/1.0.0/entities/a%2F..%2Fb");
  // A DELETE without a body still sends the JSON text null, and no Content-Type with it.
  EXPECT_EQ(deleted.body, "null");
  EXPECT_EQ(deleted.Header("Content-Type"), "");

  // A comma is refused while the filter is being built, so the unchanged journal size shows that
  // nothing was sent.
  std::size_t before = fake_.https().Journal().size();
  auto refused = Filter("name", "x,y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "filter value \"x,y\" contains a reserved character");
  EXPECT_EQ(fake_.https().Journal().size(), before);
}

TEST_F(ClientTest, LabProgram) {
  testsupport::TempDir dir;
  std::string ca = dir / "ca.pem";
  testsupport::WriteFile(ca, fake_.https().ca().cert_pem);
  std::vector<std::string> flags = {"--host", "127.0.0.1", "--port", std::to_string(fake_.https().port()),
                                    "--user", "admin", "--password", "secret-pw", "--ca-file", ca,
                                    "--operation-id", "lab-1"};
  // Puts the program first and the shared flags last, so {"session"} runs as: plr-ext-lab session
  // --host and so on. The arguments are taken by value, so each run changes its own copy.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::Bin("plr-ext-lab"));
    args.insert(args.end(), flags.begin(), flags.end());
    return testsupport::RunProgram(args);
  };
  auto session = run({"session"});
  ASSERT_EQ(session.exit_code, 0) << session.err;
  auto doc = nlohmann::json::parse(session.out);
  EXPECT_EQ(doc["apiVersion"], "38.0");
  EXPECT_EQ(doc["thumbprint"], Thumbprint(fake_.https().leaf().cert_pem));
  EXPECT_TRUE(doc.contains("productVersion") && doc.contains("user") && doc.contains("dorvikId"));
  // The program closes its session before it exits, so the last request is the DELETE.
  EXPECT_EQ(fake_.https().Journal().back().method, "DELETE");
  for (const auto& r : fake_.https().Journal()) EXPECT_EQ(r.Header("X-HALVEK-NEBRIX-CLIENT-REQUEST-ID"), "lab-1");

  fake_.https().Route("GET", "/cloudapi/1\\.0\\.0/lab", [](const FakeRequest&) {
    return FakeReply{.body = R"({"values":[1,2]})"};
  });
  auto get = run({"get", "/cloudapi/1.0.0/lab"});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(nlohmann::json::parse(get.out), nlohmann::json::parse(R"({"values":[1,2]})"));

  // The program runs in its own process, which clock_ does not reach, so retries are turned off to
  // keep this failure from waiting in real time.
  auto missing = run({"get", "/cloudapi/1.0.0/none", "--retries", "0"});
  EXPECT_EQ(missing.exit_code, 1);
  // On failure standard output stays empty, so a caller that parses it gets no partial document.
  // The reason goes to standard error, which must not show the password given on the command line.
  EXPECT_TRUE(missing.out.empty());
  EXPECT_FALSE(missing.err.empty());
  EXPECT_EQ(missing.err.find("secret-pw"), std::string::npos);
}

}  // namespace
}  // namespace yub::addon::plr
