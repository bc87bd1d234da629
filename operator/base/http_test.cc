/*
 * Checks against a local fake server how an exchange ends: with an answer, by cancellation, by
 * timeout and by a failed connection. The slow route holds its reply back, so the two context
 * cases have to end through their contexts.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "operator/base/http.h"
#include "testing/https_fake.h"

namespace yub::op::base {
namespace {

using namespace std::chrono_literals;

TEST(HttpTest, AnExchangeEndsWithItsContext) {
  testsupport::HttpsFake fake;
  // Answers once the test is over (at most a minute, for a hung test): only the caller's
  // context ends these calls.
  std::promise<void> over;
  // Declared after the fake and so destroyed before it: waiting handlers are let go before the
  // server is torn down, also when an ASSERT returns early.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } answer_at_the_end{over};
  // A shared future, because the route serves two requests and each handler call waits on it.
  fake.Route("GET", "/slow", [later = over.get_future().share()](const testsupport::FakeRequest&) {
    later.wait_for(60s);
    return testsupport::FakeReply{.body = "late"};
  });
  fake.Route("GET", "/fast", [](const testsupport::FakeRequest&) {
    return testsupport::FakeReply{.body = "ok"};
  });
  httpclient::HttpClientOptions opts;
  opts.insecure = true;
  opts.timeout = std::chrono::milliseconds(0);
  httpclient::HttpClient client(opts);
  auto get = [&](const Context& ctx, const std::string& path) {
    httpclient::HttpRequest req;
    req.url = fake.BaseUrl() + path;
    return Send(ctx, client, req);
  };

  auto ok = get(Context(), "/fast");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "ok");

  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = get(ctx, "/slow");
  // Joined before an ASSERT can return, since destroying a joinable thread ends the program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(Canceled())) << cancelled.error().Text();
  EXPECT_EQ(cancelled.error().Text(), "GET \"" + fake.BaseUrl() + "/slow\": context canceled");

  auto [limited, release] = WithTimeout(Context(), 100ms);
  auto late = get(limited, "/slow");
  release();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(DeadlineExceeded())) << late.error().Text();

  httpclient::HttpRequest bad;
  // Relies on nothing listening on port 1 of the local host.
  bad.url = "https://127.0.0.1:1/none";
  auto failed = Send(Context(), client, bad);
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().As<HttpFailure>(), nullptr);
  EXPECT_EQ(failed.error().As<HttpFailure>()->kind, httpclient::HttpError::Kind::kConnect);
}

}  // namespace
}  // namespace yub::op::base
