/*
 * Checks the decisions the chain's layers rest on, without a client, a chain or a network: which
 * requests go out without a bearer token, which attempts are repeated, and how the wait grows.
 * Both tests compare a table of cases with plain functions, so a changed rule shows up as one
 * failing row. The failures are made with NewTransportError, whose sent flag separates a POST that
 * may be repeated from one that may not.
 */
#include "addon-tool/plr/pipeline.h"

#include <gtest/gtest.h>

namespace yub::addon::plr::detail {
namespace {

TEST(PipelineTest, RequestsThatNeedNoLogin) {
  struct Case {
    std::string method, url;
    bool login;
  };
  // Method and path decide together: GET of the version list needs no login but POST to it does,
  // and opening a session needs none while reading or deleting one does. The last row shows that a
  // matching tail is not enough.
  std::vector<Case> cases = {
      {"GET", "https://h:443/api/versions", false},
      {"GET", "https://h:443/API/Versions?x=1", false},
      {"get", "https://h:443/api/versions#f", false},
      {"POST", "https://h:443/api/versions", true},
      {"POST", "https://h:443/cloudapi/1.0.0/sessions", false},
      {"POST", "https://h:443/cloudapi/1.0.0/sessions/provider", false},
      {"POST", "https://h:443/oauth/provider/token", false},
      {"POST", "https://h:443/oauth/tenant/Acme/token", false},
      {"GET", "https://h:443/cloudapi/1.0.0/sessions/current", true},
      {"DELETE", "https://h:443/cloudapi/1.0.0/sessions/abc", true},
      {"POST", "https://h:443/cloudapi/1.0.0/entities", true},
      {"GET", "https://h:443/x/api/versions", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldLoginOnRequest(c.method, c.url), c.login) << c.method << " " << c.url;
  // The path is percent-decoded too: %2F comes out as a plain slash, the same as a separator.
  EXPECT_EQ(RequestPattern("GET", "https://h:1/API/a%2Fb?q=1"), "get:/api/a/b");
}

TEST(PipelineTest, WhatIsRepeated) {
  const std::string entity = "https://h:443/cloudapi/1.0.0/entities";
  const std::string login = "https://h:443/cloudapi/1.0.0/sessions/provider";
  errors::Error before = NewTransportError("connection refused", false);
  errors::Error after = NewTransportError("connection reset", true);
  // An error of another type carries no sent flag, so it has to count as possibly sent.
  errors::Error other = errors::New("not from the transport");
  struct Case {
    std::string method, url;
    int status;
    errors::Error err;
    bool retry;
  };
  std::vector<Case> cases;
  for (int status : {408, 429, 500, 502, 503, 504}) {
    for (std::string m : {"GET", "PUT", "DELETE"}) cases.push_back({m, entity, status, {}, true});
    cases.push_back({"POST", login, status, {}, true});
    cases.push_back({"POST", "https://h:443/oauth/tenant/Acme/token", status, {}, true});
    // An answer proves that the request went out, so even a 503 does not allow a second POST.
    for (std::string m : {"POST", "PATCH"})
      cases.push_back({m, entity, status, {}, false});
  }
  // A 401 is left to the authentication layer, and 501 shows that not the whole 5xx range is
  // repeated.
  for (int status : {200, 204, 400, 401, 404, 412, 501}) {
    cases.push_back({"GET", entity, status, {}, false});
    cases.push_back({"POST", entity, status, {}, false});
  }
  for (std::string m : {"GET", "PUT", "DELETE"}) {
    cases.push_back({m, entity, 0, before, true});
    cases.push_back({m, entity, 0, after, true});
  }
  cases.push_back({"POST", entity, 0, before, true});
  cases.push_back({"POST", entity, 0, after, false});
  cases.push_back({"PATCH", entity, 0, after, false});
  cases.push_back({"POST", entity, 0, other, false});
  cases.push_back({"POST", login, 0, after, true});
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldRetry(c.method, c.url, c.status, c.err), c.retry)
        << c.method << " " << c.url << " " << c.status << " " << c.err.Plain();
  }
  EXPECT_TRUE(FailedBeforeSending(before));
  EXPECT_FALSE(FailedBeforeSending(after));
  EXPECT_FALSE(FailedBeforeSending(other));
  std::vector<int> waits;
  for (int i = 0; i < 5; ++i) waits.push_back(static_cast<int>(RetryDelay(i).count()));
  EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16, 32}));
}

}  // namespace
}  // namespace yub::addon::plr::detail
