// A kept connection that closes after a request went out and before its answer: libcurl would
// send the request again on a new connection by itself. A request that is not idempotent must
// reach the peer once, and its loss be the caller's to see.
#include <atomic>

#include <gtest/gtest.h>

#include "common/httpclient/http_client.h"
#include "testing/fault_proxy.h"
#include "testing/https_fake.h"

namespace yub::httpclient {
namespace {

using testsupport::FakeReply;
using testsupport::FakeRequest;

TEST(HttpClientResendTest, ALostAnswerOnAKeptConnectionIsSentOnceWhenNotIdempotent) {
  testsupport::HttpsFake fake;
  std::atomic<int> posts = 0, puts = 0;
  fake.Route("GET", "/x", [](const FakeRequest&) { return FakeReply{.body = "hi"}; });
  fake.Route("POST", "/make", [&](const FakeRequest&) {
    ++posts;
    return FakeReply{.status = 201};
  });
  fake.Route("PUT", "/put", [&](const FakeRequest&) {
    ++puts;
    return FakeReply{.status = 200};
  });
  testsupport::FaultProxy proxy(fake.BaseUrl(), fake.ca().cert_pem);
  HttpClient client({.roots_pem = proxy.ca().cert_pem, .no_proxy = true, .reuse_connections = true});

  // The GET leaves a kept connection; the POST's answer is lost on whatever it goes over.
  ASSERT_TRUE(client.Do({.url = proxy.BaseUrl() + "/x"}).has_value());
  proxy.LoseAnswer("POST", "/make");
  auto made = client.Send({.method = "POST", .url = proxy.BaseUrl() + "/make", .body = "{}"});
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().request_sent) << made.error().message;
  EXPECT_EQ(proxy.Lost(), 1);
  EXPECT_EQ(posts, 1);

  // A POST after it goes out once and is answered.
  auto again = client.Send({.method = "POST", .url = proxy.BaseUrl() + "/make", .body = "{}"});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->status, 201);
  EXPECT_EQ(posts, 2);

  // An idempotent request still goes over the kept connection, and libcurl's own repetition of
  // it on a new one (after the lost answer) is harmless and answered.
  ASSERT_TRUE(client.Do({.url = proxy.BaseUrl() + "/x"}).has_value());
  proxy.LoseAnswer("PUT", "/put");
  auto put = client.Send({.method = "PUT", .url = proxy.BaseUrl() + "/put", .body = "{}"});
  ASSERT_TRUE(put.has_value()) << put.error().message;
  EXPECT_EQ(puts, 2);
}

}  // namespace
}  // namespace yub::httpclient
