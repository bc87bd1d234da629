// plrclient against the Pellory fake: version negotiation, the three logins, the request
// pipeline (token and version refresh, 401 and 406), tenant context and the request trace.
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/encoding/base64.h"
#include "operator/base/http.h"
#include "operator/plrclient/client.h"
#include "testing/pellory_entities.h"

namespace yub::op::plrclient {
namespace {

using namespace std::chrono_literals;

// The next request of method to exactly this path gets status and body.
void Once(testsupport::PelloryFake& fake, const std::string& method, const std::string& path,
          int status, std::string body, std::string type = "application/json") {
  // The fault is matched by a regular expression, so special characters are escaped: "/api/1.0"
  // becomes "/api/1\.0". A bare dot would match any character and could hit another path.
  std::string rx;
  for (char ch : path) {
    if (std::string_view(".[]()*+?^$\\|{}").find(ch) != std::string_view::npos) rx += '\\';
    rx += ch;
  }
  fake.InjectFault(method, rx, 1, {.status = status, .body = std::move(body), .content_type = std::move(type)});
}
using testsupport::FakeRequest;

// A steady clock that tests move by hand.
struct TestClock {
  // The offset is shared, so clock functions already handed to a client see a later Advance, and
  // they stay valid even if the TestClock goes away.
  std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
  ExpString::ClockFn Fn() const {
    // Real time keeps running underneath; the offset is only added to it. Tests should therefore
    // advance well past a limit and not exactly to it.
    return [o = offset] { return base::Clock::now() + std::chrono::nanoseconds(o->load()); };
  }
  void Advance(Duration d) { *offset += d.count(); }
};

// Each test gets a fresh fake server, log sink and clock. The logger is the exception, being set
// for the whole package, so SetUp installs it and TearDown takes it away again.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 38.0 is the highest of the three, which is the version the tests expect to be negotiated.
    fake.SetVersions({{"36.0"}, {"37.2"}, {"38.0"}});
    fake.AddUser("admin@System", "pw");
    fake.AddUser("admin@acme", "pw");
    // The same refresh token is registered for a tenant and for System, so both OAuth paths can be
    // tried with it.
    fake.AddApiToken("refresh-1", "acme");
    fake.AddApiToken("refresh-1", "System");
    // Verbosity 2 is needed for the HTTP trace; the trace test lowers it to 1 to see the trace
    // vanish.
    SetLogger(base::Logger(sink, 2).WithName("plrclient"));
  }
  void TearDown() override { SetLogger({}); }

  Config Cfg() {
    Config c;
    // The extra path and query must not reach the server: the tests look for requests at exactly
    // "/api/versions" and the like.
    c.url = fake.BaseUrl() + "/some/path?q=1";
    c.insecure = true;
    // Long enough that a token does not expire by itself during a test; expiry is brought about by
    // moving the clock.
    c.tokenExpiration = 5min;
    c.clock = clock.Fn();
    return c;
  }
  Client MustNew(const Config& c) {
    auto r = Client::New(c);
    // EXPECT and not ASSERT, because the fatal macros work only in functions that return void.
    EXPECT_TRUE(r) << r.error().Text();
    return *r;
  }
  std::shared_ptr<Session> MustLogin(const Client& c, const std::string& org = "System") {
    auto s = c.Login(ctx, "admin", "pw", org);
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }
  // Counts since the last ClearJournal, or since the start of the test if there was none.
  size_t Count(const std::string& method, const std::string& path) {
    return fake.https().Requests(method, path).size();
  }

  testsupport::PelloryFake fake;
  // Takes the fake by reference, so it must be declared after it; members are also destroyed in
  // reverse order, which ends store first.
  testsupport::PelloryEntities store{fake};
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  TestClock clock;
  base::Context ctx;
};

TEST_F(SessionTest, NegotiatesTheLatestVersionOrAcceptsAPinnedOne) {
  Client c = MustNew(Cfg());
  EXPECT_EQ(c.apiVersion(), "38.0");
  EXPECT_FALSE(c.fixedAPIVersion());
  auto logged = sink->WithMessage("use API version");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].logger, "plrclient");
  EXPECT_EQ(logged[0].Value("version"), "38.0");
  EXPECT_EQ(logged[0].Value("fixed"), "false");
  // The version list is read once while the client is made, before any login, hence without an
  // Authorization header.
  auto reads = fake.https().Requests("GET", "/api/versions");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].Header("Accept"), "application/*+json");
  EXPECT_EQ(reads[0].Header("Authorization"), "");

  fake.SetAlphaVersion("39.0.0-alpha-7");
  // The trailing number is dropped: the server offers "39.0.0-alpha-7" and the client uses
  // "39.0.0-alpha".
  EXPECT_EQ(MustNew(Cfg()).apiVersion(), "39.0.0-alpha");
  Config pinned = Cfg();
  pinned.apiVersion = "39.0.0-alpha";
  Client p = MustNew(pinned);
  EXPECT_TRUE(p.fixedAPIVersion());
  EXPECT_EQ(sink->WithMessage("use API version").back().Value("fixed"), "true");

  // 37.0 lies between the two offered versions. A pinned version has to be offered itself; a
  // neighbour is not taken in its place.
  fake.SetVersions({{"36.0"}, {"38.0"}});
  pinned.apiVersion = "37.0";
  auto refused = Client::New(pinned);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "not supported API version 37.0");
  EXPECT_EQ(Count("POST", "/cloudapi/1.0.0/sessions/provider"), 0u);
}

TEST_F(SessionTest, NewFailsOnABadVersionsAnswer) {
  Once(fake, "GET", "/api/versions", 500, "<html><body>down</body></html>");
  auto r = Client::New(Cfg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "bad status 500 Internal Server Error, details <html><body>down</body></html>");
  // One request in the journal shows that a failed version read is not tried again.
  EXPECT_EQ(fake.https().Journal().size(), 1u);

  // Here the answer is well formed but lists nothing, which has an error of its own, distinct from
  // a bad status.
  fake.SetVersions({});
  r = Client::New(Cfg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Pellory offers no API version");

  // Verification is on unless switched off: the fake's own CA is not trusted.
  fake.SetVersions({{"38.0"}});
  Config verified = Cfg();
  verified.insecure = false;
  r = Client::New(verified);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
  // Failures of the exchange itself can be told apart by this type, unlike the bad status and
  // empty list above.
  ASSERT_NE(r.error().As<base::HttpFailure>(), nullptr);

  // The time limit covers each exchange: the answer waits until the client has given up (at
  // most a minute, for a hung test).
  std::promise<void> gave_up;
  // The destructor releases the waiting handler even when an ASSERT below leaves the test early.
  // Without it the handler would sit out its full 60 seconds.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release{gave_up};
  // A shared future can be copied along with the handler and waited on by several requests, while
  // a plain future could only be moved.
  fake.https().Route("GET", "/api/versions", [late = gave_up.get_future().share()](const FakeRequest&) {
    late.wait_for(60s);
    return testsupport::FakeReply{.body = R"({"versionInfo":[{"version":"38.0"}]})"};
  });
  Config limited = Cfg();
  // Far below the handler's 60 seconds, so the client is sure to give up first.
  limited.timeout = 100ms;
  r = Client::New(limited);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<base::HttpFailure>(), nullptr) << r.error().Text();

  Config bad = Cfg();
  // Refused when the URL is parsed, before there is a host to contact.
  bad.url = "no scheme here";
  r = Client::New(bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("parse \"no scheme here\""), std::string::npos);
}

TEST_F(SessionTest, LogsInThreeWays) {
  Client c = MustNew(Cfg());
  // Provider login for "System" in any case; the credentials keep the given case.
  for (std::string org : {"System", "SYSTEM"}) {
    // Clears the previous round, so that exactly one login is expected for each spelling.
    fake.https().ClearJournal();
    auto s = MustLogin(c, org);
    auto posts = fake.https().Requests("POST", "/cloudapi/1.0.0/sessions/provider");
    ASSERT_EQ(posts.size(), 1u) << org;
    // The Basic credentials are user@org:password, for instance "admin@SYSTEM:pw" in the second
    // round.
    EXPECT_EQ(posts[0].Header("Authorization"),
              "Basic " + yub::common::encoding::Base64Encode("admin@" + org + ":pw"));
    EXPECT_EQ(posts[0].Header("Accept"), "application/json;version=38.0");
    EXPECT_EQ(posts[0].body, "");
    EXPECT_EQ(s->User().name, "admin");
  }
  auto tenant = MustLogin(c, "acme");
  // A tenant login uses the path without "/provider". The loop's last journal held only a provider
  // login, so one entry here is this login.
  EXPECT_EQ(Count("POST", "/cloudapi/1.0.0/sessions"), 1u);
  EXPECT_EQ(tenant->Org().name, "acme");

  auto bad = c.Login(ctx, "admin", "wrong", "acme");
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().As<Error>(), nullptr);
  EXPECT_EQ(bad.error().As<Error>()->MajorErrorCode, 401);

  fake.https().ClearJournal();
  auto oauth = c.LoginOAuth(ctx, "refresh-1", "acme");
  ASSERT_TRUE(oauth) << oauth.error().Text();
  auto journal = fake.https().Journal();
  // An OAuth login takes two exchanges: the refresh token is traded for an access token, which
  // then reads the current session.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].method, "POST");
  EXPECT_EQ(journal[0].path, "/oauth/tenant/acme/token");
  EXPECT_EQ(journal[0].body, "grant_type=refresh_token&refresh_token=refresh-1");
  EXPECT_EQ(journal[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(journal[1].path, "/cloudapi/1.0.0/sessions/current");
  std::string bearer = journal[1].Header("Authorization");
  EXPECT_TRUE(bearer.starts_with("Bearer access-")) << bearer;

  // Later requests carry the version, the token and the tenant context.
  (*oauth)->UseTenantContext("urn:nebrix:org:5e1f");
  // The URN set above is cut to its last part for the header, so "urn:nebrix:org:5e1f" is sent as
  // "5e1f". A plain id, as used further down, passes unchanged.
  ASSERT_TRUE((*oauth)->GetDorvikID(ctx));
  auto later = fake.https().Journal().back();
  EXPECT_EQ(later.Header("Accept"), "application/*+json;version=38.0,application/json;version=38.0");
  EXPECT_EQ(later.Header("Authorization"), bearer);
  EXPECT_EQ(later.Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "5e1f");
  // This request has no body, so doRequest leaves Content-Type out.
  EXPECT_EQ(later.Header("Content-Type"), "");
  (*oauth)->UseTenantContext("plain-id");
  ASSERT_TRUE((*oauth)->GetDorvikID(ctx));
  EXPECT_EQ(fake.https().Journal().back().Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "plain-id");

  fake.https().ClearJournal();
  // Lower case is recognised as System too, which shows in the provider path that follows.
  ASSERT_TRUE(c.LoginOAuth(ctx, "refresh-1", "system"));
  EXPECT_EQ(fake.https().Journal()[0].path, "/oauth/provider/token");
  auto refused = c.LoginOAuth(ctx, "unknown", "acme");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "[400 ] ");  // any JSON object reads as a record
}

TEST_F(SessionTest, WithoutALifetimeEveryRequestLogsInFirst) {
  Config cfg = Cfg();
  // With a zero lifetime a token counts as expired as soon as it is obtained.
  cfg.tokenExpiration = Duration::zero();
  Client c = MustNew(cfg);
  auto s = MustLogin(c);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->GetDorvikID(ctx));
  // One login by MustLogin and one before each of the three requests make four; only the last
  // three are refreshes.
  EXPECT_EQ(Count("POST", "/cloudapi/1.0.0/sessions/provider"), 4u);
  EXPECT_EQ(sink->WithMessage("Token expired and refreshed").size(), 3u);
  // Each request went out with the token obtained just before it.
  auto journal = fake.https().Journal();
  // Entry 0 is the version read and is skipped. The logins are entries 1, 2, 4 and 6, the reads 3,
  // 5 and 7; (i + 1) / 2 gives 2, 3 and 4 for the reads, the number of the token issued just
  // before each.
  for (size_t i = 1; i < journal.size(); ++i) {
    if (journal[i].method == "GET") {
      EXPECT_EQ(journal[i].Header("Authorization"), "Bearer access-" + std::to_string((i + 1) / 2));
    }
  }
}

TEST_F(SessionTest, TenRequestsOnAnExpiredTokenShareOneLogin) {
  Client c = MustNew(Cfg());
  auto s = MustLogin(c);
  // Six minutes pass the five-minute lifetime, so all ten threads start with an expired token.
  clock.Advance(6min);
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] { ok += s->GetDorvikID(ctx).has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 10);
  // The first login plus a single shared one. refreshToken checks expiry again under its lock, so
  // the threads that waited find the fresh token.
  EXPECT_EQ(Count("POST", "/cloudapi/1.0.0/sessions/provider"), 2u);
  // Connections are kept for later requests.
  std::set<int> ports;
  auto journal = fake.https().Journal();
  for (const auto& r : journal) ports.insert(r.remote_port);
  // Every new connection would have its own client port, so fewer ports than requests means that
  // some were reused.
  EXPECT_LT(ports.size(), journal.size());
  for (const auto& r : fake.https().Requests("GET", "/cloudapi/1.0.0/sessions/current")) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer access-2");
  }
}

TEST_F(SessionTest, A401DropsTheTokenOfARefreshableSession) {
  Client c = MustNew(Cfg());
  auto s = MustLogin(c);
  Once(fake, "GET", "/cloudapi/1.0.0/sessions/current", 401,
                       R"({"message":"expired","majorErrorCode":401})");
  // The 401 is returned to the caller, and the session forgets its token. The login happens only
  // with the next request, which then succeeds.
  auto r = s->GetDorvikID(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "[401 ] expired");
  EXPECT_EQ(Count("GET", "/cloudapi/1.0.0/sessions/current"), 1u);  // not repeated
  ASSERT_TRUE(s->GetDorvikID(ctx));
  EXPECT_EQ(Count("POST", "/cloudapi/1.0.0/sessions/provider"), 2u);
  EXPECT_EQ(fake.https().Journal().back().Header("Authorization"), "Bearer access-2");

  // A failed refresh is logged; the request goes out without a token.
  Once(fake, "GET", "/cloudapi/1.0.0/sessions/current", 401, "");
  // This 401 only empties the token; the failing refresh belongs to the next call, whose login is
  // answered with 503.
  ASSERT_FALSE(s->GetDorvikID(ctx));
  Once(fake, "POST", "/cloudapi/1.0.0/sessions/provider", 503, "");
  EXPECT_FALSE(s->GetDorvikID(ctx));
  ASSERT_EQ(sink->WithMessage("Failed to refresh token").size(), 1u);
  EXPECT_EQ(sink->WithMessage("Failed to refresh token")[0].error_text, "[503 ] ");
  // The old token was already dropped and no new one arrived, so there is nothing to send.
  EXPECT_EQ(fake.https().Journal().back().Header("Authorization"), "");

  // A session for a known token keeps sending it.
  auto token = fake.IssuedTokens().back();
  // This session is made from a token alone and has nothing to log in with, so a 401 must not take
  // the token away.
  auto cur = c.Current(ctx, token);
  ASSERT_TRUE(cur) << cur.error().Text();
  Once(fake, "GET", "/cloudapi/1.0.0/sessions/current", 401, "");
  EXPECT_FALSE((*cur)->GetDorvikID(ctx));
  ASSERT_TRUE((*cur)->GetDorvikID(ctx));
  EXPECT_EQ(fake.https().Journal().back().Header("Authorization"), "Bearer " + token);
}

TEST_F(SessionTest, A406InvalidVersionRenegotiatesUnlessPinned) {
  const std::string invalid = R"({"message":"Invalid API version requested","majorErrorCode":406})";
  Client c = MustNew(Cfg());
  auto s = MustLogin(c);
  // The offer changes after the login, so the session still holds 38.0 until a 406 makes it ask
  // again.
  fake.SetVersions({{"38.0"}, {"39.1"}});
  Once(fake, "GET", "/cloudapi/1.0.0/sessions/current", 406, invalid);
  // The first call fails and clears the version; the second reads the versions anew and picks
  // 39.1.
  EXPECT_FALSE(s->GetDorvikID(ctx));
  ASSERT_TRUE(s->GetDorvikID(ctx));
  EXPECT_EQ(fake.https().Journal().back().Header("Accept"),
            "application/*+json;version=39.1,application/json;version=39.1");
  EXPECT_EQ(sink->WithMessage("API version refreshed").back().Value("version"), "39.1");

  // Other 406 answers change nothing.
  size_t reads = Count("GET", "/api/versions");
  // The first body is a record without the telling phrase; the second has the phrase but is not
  // JSON, so no record is found. Both conditions must hold before the version is dropped.
  for (std::string body : {R"({"message":"Not acceptable","majorErrorCode":406})",
                           "Invalid API version, but not a record"}) {
    Once(fake, "GET", "/cloudapi/1.0.0/sessions/current", 406, body);
    EXPECT_FALSE(s->GetDorvikID(ctx));
    ASSERT_TRUE(s->GetDorvikID(ctx));
  }
  EXPECT_EQ(Count("GET", "/api/versions"), reads);

  // A failed renegotiation sends the request with an empty version.
  Once(fake, "GET", "/cloudapi/1.0.0/sessions/current", 406, invalid);
  // Two faults in turn: the 406 clears the version, then the version read of the next request
  // fails. That request still goes out, with the version field left blank.
  EXPECT_FALSE(s->GetDorvikID(ctx));
  Once(fake, "GET", "/api/versions", 500, "");
  ASSERT_TRUE(s->GetDorvikID(ctx));
  EXPECT_EQ(sink->WithMessage("Failed to refresh API version").size(), 1u);
  EXPECT_EQ(fake.https().Journal().back().Header("Accept"),
            "application/*+json;version=,application/json;version=");

  Config cfg = Cfg();
  cfg.apiVersion = "38.0";
  // The client is a temporary; the session works on with its own copy. 38.0 is still among the
  // versions offered, so pinning it is accepted.
  auto pinned = MustLogin(MustNew(cfg));
  reads = Count("GET", "/api/versions");
  Once(fake, "GET", "/cloudapi/1.0.0/sessions/current", 406, invalid);
  EXPECT_FALSE(pinned->GetDorvikID(ctx));
  ASSERT_TRUE(pinned->GetDorvikID(ctx));
  // No further version read, even though the 406 message is the one that triggers renegotiation
  // above.
  EXPECT_EQ(Count("GET", "/api/versions"), reads);
  EXPECT_EQ(fake.https().Journal().back().Header("Accept"),
            "application/*+json;version=38.0,application/json;version=38.0");
}

TEST_F(SessionTest, TraceShowsHeadsAtVerbosityTwoWithoutSecrets) {
  // At verbosity 1 the same exchanges must leave no trace lines.
  SetLogger(base::Logger(sink, 1).WithName("plrclient"));
  Client quiet = MustNew(Cfg());
  MustLogin(quiet);
  EXPECT_TRUE(sink->WithMessage("==> HTTP").empty());
  EXPECT_TRUE(sink->WithMessage("<== HTTP").empty());

  // The sink is the same one, but the quiet run left no trace entries in it, so those counted
  // below come from here on.
  SetLogger(base::Logger(sink, 2).WithName("plrclient"));
  Client c = MustNew(Cfg());
  auto s = MustLogin(c);
  auto oauth = c.LoginOAuth(ctx, "refresh-1", "acme");
  ASSERT_TRUE(oauth);
  ASSERT_TRUE((*oauth)->GetDorvikID(ctx));
  auto requests = sink->WithMessage("==> HTTP");
  auto responses = sink->WithMessage("<== HTTP");
  // The version read, the password login, the two OAuth exchanges and the last read make five;
  // four is a lower bound.
  ASSERT_GE(requests.size(), 4u);
  ASSERT_GE(responses.size(), 4u);
  bool saw_auth = false, saw_token = false;
  for (const auto& r : requests) {
    std::string head = r.Value("request");
    EXPECT_EQ(r.verbosity, 2);
    // The line break right after the stars shows that the whole value is masked and no tail of it
    // is left.
    if (head.find("Authorization: ******\r\n") != std::string::npos) saw_auth = true;
  }
  for (const auto& r : responses) {
    std::string head = r.Value("response");
    if (head.find("X-HALVEK-NEBRIX-ACCESS-TOKEN: ******\r\n") != std::string::npos) saw_token = true;
  }
  EXPECT_TRUE(saw_auth);
  EXPECT_TRUE(saw_token);
  // Covers the entire log, not just the trace, so a secret in another message would be found as
  // well.
  std::string all = sink->AllText();
  std::vector<std::string> secrets = fake.IssuedTokens();
  secrets.push_back("refresh-1");
  secrets.push_back("pw");
  // The encoded credentials count as a secret too, since Base64 is readable by anyone.
  secrets.push_back(yub::common::encoding::Base64Encode("admin@System:pw"));
  for (const std::string& secret : secrets) {
    // Two letters could turn up by chance in other text, so the password is searched with the
    // colon that precedes it in the credentials.
    if (secret == "pw") {
      EXPECT_EQ(all.find(":pw"), std::string::npos);
    } else {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
  }
}

TEST_F(SessionTest, ACancelledContextStopsTheRequest) {
  Client c = MustNew(Cfg());
  auto s = MustLogin(c);
  auto [cancelled, cancel] = base::WithCancel(ctx);
  // Cancelled before the call starts, so the outcome does not depend on timing.
  cancel();
  auto r = s->GetDorvikID(cancelled);
  ASSERT_FALSE(r);
  // The cause must stay recognisable through the layers, so that callers can tell a cancellation
  // from a server failure.
  EXPECT_TRUE(r.error().Is(base::Canceled())) << r.error().Text();
}

}  // namespace
}  // namespace yub::op::plrclient
