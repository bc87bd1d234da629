/*
 * Runs the Cloudian endpoint tests, and ECS ones beside them, against local HTTPS fakes and
 * compares results and error texts. The service objects get a client factory and a null service
 * map, which works because Init is not called and the Cloudian Test methods never read the map.
 * The first test covers authenticated admin calls, the second empty URLs, statuses and failed
 * requests, the third the region list, with a configuration store supplying the region.
 */
#include "keeper/service/cloudian.h"

#include <functional>

#include <gtest/gtest.h>

#include "keeper/service/ecs.h"
#include "keeper/service/platform_client_stand.h"
#include "keeper/service/store_stand.h"
#include "testing/platform_fakes.h"
#include "testing/silent_listener.h"

namespace yub::keeper::service {
namespace {

using testsupport::CloudianFake;
using testsupport::EcsFake;

// The admin test of both platforms: one GET with Basic authentication (Cloudian's marked
// no-cache), passing on 200 only.
TEST(AdminApiTests, AdminSendsBasicAuthAndPassesOn200Only) {
  CloudianFake cloudian("admin", "Secret#1");
  CloudianServiceObject c(nullptr, TrustingClient(cloudian.https()));
  EcsFake ecs("root", "ChangeMe#1");
  ECSServiceObject e(nullptr, TrustingClient(ecs.https()));
  // The fake is held by reference and the lambdas capture the services by reference, so all four
  // objects must outlive the table. std::function gives the two service types one callable shape.
  struct Case {
    testsupport::AdminApiFake& fake;
    std::function<Status(const EndpointConfig&)> test_admin;
    std::string username, password, path, authorization, cache_control;
  };
  const std::vector<Case> cases = {
      {cloudian, [&](const EndpointConfig& ep) { return c.TestAdmin(ep); }, "admin", "Secret#1",
       "/system/version", "Basic YWRtaW46U2VjcmV0IzE=", "no-cache"},
      {ecs, [&](const EndpointConfig& ep) { return e.TestAdmin(ep); }, "root", "ChangeMe#1", "/login",
       "Basic cm9vdDpDaGFuZ2VNZSMx", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    const EndpointConfig right{.url = k.fake.BaseUrl(), .username = k.username, .password = k.password};
    ASSERT_TRUE(k.test_admin(right));
    // Counted before the calls below, which reach the same path: exactly one request means that
    // the service neither retried nor sent an unauthenticated request first.
    auto reqs = k.fake.https().Requests("GET", k.path);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("authorization"), k.authorization);
    EXPECT_EQ(reqs[0].Header("cache-control"), k.cache_control);
    EXPECT_EQ(reqs[0].body, "");

    auto wrong = k.test_admin({.url = k.fake.BaseUrl(), .username = k.username, .password = "nope"});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "get bad response code: 401");
    k.fake.AnswerStatus(500);
    EXPECT_EQ(k.test_admin(right).error(), "get bad response code: 500");
  }
}

// The table of empty URLs, the 404 rule of the unauthenticated tests, and failures to send.
TEST(CloudianTests, EmptyUrlsStatusesAndFailures) {
  CloudianFake fake("admin", "pw");
  fake.https().Route("GET", "/missing", [](const testsupport::FakeRequest&) {
    return testsupport::FakeReply{.status = 404, .body = "{}"};
  });
  CloudianServiceObject c(nullptr, TrustingClient(fake.https()));
  EcsFake ecs_fake("root", "pw");
  ECSServiceObject e(nullptr, TrustingClient(ecs_fake.https()));
  EXPECT_EQ(c.TestAdmin({}).error(), "Cloudian Admin URL is empty");
  EXPECT_EQ(c.TestS3({}).error(), "Cloudian S3 URL is empty");
  EXPECT_EQ(c.TestIAM({}).error(), "Cloudian IAM URL is empty");
  EXPECT_EQ(c.TestConsole({}).error(), "cloudian Console URL is empty");
  EXPECT_TRUE(c.TestConsole({.url = "https://anything"}));
  EXPECT_EQ(e.TestAdmin({}).error(), "ECS Admin URL is empty");
  EXPECT_EQ(e.TestS3({}).error(), "ECS S3 URL is empty");
  EXPECT_EQ(e.TestConsole({}).error(), "ECS Console URL is empty");
  EXPECT_TRUE(e.TestConsole({.url = "x"}));

  // S3 and IAM pass on 403 (S3 without credentials), fail on 404 only.
  EXPECT_TRUE(c.TestS3({.url = fake.BaseUrl() + "/"}));
  EXPECT_TRUE(c.TestIAM({.url = fake.BaseUrl() + "/"}));
  EXPECT_EQ(c.TestS3({.url = fake.BaseUrl() + "/missing"}).error(), "get bad response code: 404");
  EXPECT_EQ(c.TestIAM({.url = fake.BaseUrl() + "/missing"}).error(), "get bad response code: 404");
  EXPECT_TRUE(e.TestS3({.url = ecs_fake.BaseUrl() + "/"}));
  EXPECT_EQ(e.TestS3({.url = ecs_fake.BaseUrl() + "/nothing-here"}).error(), "get bad response code: 404");

  // A URL that makes no request, and one whose peer never answers in time.
  EXPECT_EQ(c.TestS3({.url = "::bad"}).error().rfind("new request for url ::bad, ERROR: ", 0), 0u);
  // rfind(prefix, 0) gives 0 only when the text starts with the prefix, which leaves the wording
  // of the cause open. The capitals of ERROR and Error differ between these two S3 messages and
  // are part of the expected text.
  EXPECT_EQ(e.TestS3({.url = "::bad"}).error().rfind("new request for url ::bad, Error: ", 0), 0u);
  // The admin path is already appended when the URL is rejected, hence ::bad/login in the text.
  EXPECT_EQ(e.TestAdmin({.url = "::bad"}).error().rfind("new request for url ::bad/login, ERROR: ", 0), 0u);
  testsupport::SilentListener silent;
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port());
  // The 200 ms limit keeps the wait short. The request is built before it times out, so the error
  // must read "do request".
  CloudianServiceObject quick(nullptr, [] { return httpclient::HttpClient({.timeout = std::chrono::milliseconds(200)}); });
  EXPECT_EQ(quick.TestAdmin({.url = url}).error().rfind("do request, ERROR: ", 0), 0u);
  // An untrusted certificate is a failed request, not a pass.
  CloudianServiceObject strict(nullptr, [] { return httpclient::HttpClient({.timeout = std::chrono::seconds(5)}); });
  // This fake passes TestS3 above through TrustingClient, and any status but 404 would pass here
  // too, so the error shows that no answer was accepted.
  EXPECT_EQ(strict.TestS3({.url = fake.BaseUrl()}).error().rfind("do request, ERROR: ", 0), 0u);
}

// Region names are compared byte for byte: region-2 fails against Region-2 by case, region-3 is a
// mere prefix of region-3x, and the empty region matches none of the three.
TEST(CloudianTests, RegionMustBeListedExactly) {
  CloudianFake fake("admin", "pw", {"region-1", "Region-2", "region-3x"});
  CloudianServiceObject svc(nullptr, TrustingClient(fake.https()));
  StoreForTest store;
  EndpointConfig admin{.url = fake.BaseUrl(), .username = "admin", .password = "pw"};
  struct Case {
    std::string region;
    bool passes;
  };
  for (const Case& c : std::vector<Case>{{"region-1", true}, {"Region-2", true}, {"region-2", false},
                                         {"region-3", false}, {"", false}}) {
    ASSERT_TRUE(store.config->SetConfigValue("zomi.system.endpoint.region", c.region));
    auto r = svc.TestRegion(admin, *store.config);
    EXPECT_EQ(r.has_value(), c.passes) << c.region;
    if (!c.passes) {
      EXPECT_EQ(r.error(), "region name: " + c.region +
                               " is not in the Cloudian's region list: [region-1 Region-2 region-3x]");
    }
  }
  auto req = fake.https().Requests("GET", "/system/regions");
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(req[0].Header("cache-control"), "no-cache");

  // Valid JSON with status 200 passes AdminGet and the parser, so the error has to come from the
  // array check. That check precedes the region lookup, so the region left by the last case plays
  // no part.
  fake.https().Route("GET", "/system/regions", [](const testsupport::FakeRequest&) {
    return testsupport::FakeReply{.status = 200, .body = "{\"not\":\"a list\"}"};
  });
  EXPECT_EQ(svc.TestRegion(admin, *store.config).error().rfind("failed to unmarshal region list from Cloudian's response: ", 0), 0u);
}

}  // namespace
}  // namespace yub::keeper::service
