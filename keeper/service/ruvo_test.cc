/*
 * Covers the ruvo records from three sides: what NewRuvo accepts, what Set writes and the readers
 * return, and which requests Test sends. The first test runs a table of cases, the second works on
 * a loaded store in a temporary folder, and the third calls a local fake over HTTPS. Records come
 * from NewRuvo, so their URLs are trimmed, except for one built by hand to reach a kind that
 * NewRuvo refuses.
 */
#include "keeper/service/ruvo.h"

#include <gtest/gtest.h>

#include "keeper/service/platform_client_stand.h"
#include "keeper/service/store_stand.h"
#include "testing/process.h"
#include "testing/platform_fakes.h"

namespace yub::keeper::service {
namespace {

TEST(Ruvo, NewRuvoChecksAndTrims) {
  struct Case {
    std::string name, kind, url;
    std::string error;  // empty: accepted
    std::string stored_url;
  };
  // Blanks alone count as a given URL and are stored empty, one of two trailing slashes stays, and
  // the kinds are case-sensitive.
  const std::vector<Case> cases = {
      {"ceph", "Admin", " https://h:1/ ", "", "https://h:1"},
      {"ceph", "S3", "https://h//", "", "https://h/"},
      {"ceph", "S3", "   ", "", ""},
      {"", "Admin", "u", "ruvo name, kind and URL are needed.", ""},
      {"ceph", "", "u", "ruvo name, kind and URL are needed.", ""},
      {"ceph", "Admin", "", "ruvo name, kind and URL are needed.", ""},
      {"ceph", "admin", "u", "ruvo kind is invalid, Kind: admin", ""},
      {"ceph", "s3", "u", "ruvo kind is invalid, Kind: s3", ""},
      {"ce\nph", "S3", "u", "ruvo name must not contain a line break or \" = \"", ""},
      {"a = b", "S3", "u", "ruvo name must not contain a line break or \" = \"", ""},
      {"ceph", "S3", "https://h/\nx", "ruvo url must not contain a line break or \" = \"", ""},
  };
  for (const auto& c : cases) {
    auto r = NewRuvo(c.name, c.kind, c.url, "user", "secret");
    if (c.error.empty()) {
      // ASSERT rather than EXPECT: reading a value from a result that holds an error is undefined,
      // so the test has to end here.
      ASSERT_TRUE(r) << c.name << "|" << c.url << ": " << r.error();
      EXPECT_EQ(r->url, c.stored_url);
    } else {
      ASSERT_FALSE(r) << c.name << "|" << c.kind;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(NewRuvo("ceph", "Admin", "u", "us\rer", "").error(), "ruvo username must not contain a line break or \" = \"");
}

TEST(Ruvo, SetWritesTheKindsKeysAndShowReadsTheChosenPlatform) {
  StoreForTest store;
  auto& cfg = *store.config;
  ASSERT_TRUE(NewRuvo("ceph", "Admin", "https://a", "u", "S3cret!x")->Set(cfg));
  // The user name and secret are passed to show that the S3 kind drops them; the check for an
  // absent username key below relies on it.
  ASSERT_TRUE(NewRuvo("ceph", "S3", "https://s3", "ignored", "ignored")->Set(cfg));
  EXPECT_EQ(cfg.GetConfigValue("wyx.platform.ceph.admin.endpoint"), "https://a");
  EXPECT_EQ(cfg.GetConfigValue("wyx.platform.ceph.admin.username"), "u");
  EXPECT_EQ(cfg.GetConfigValue("wyx.platform.ceph.admin.password"), "S3cret!x");
  EXPECT_EQ(cfg.GetConfigValue("wyx.platform.ceph.s3.endpoint"), "https://s3");
  EXPECT_FALSE(cfg.GetConfigValueWithCheck("wyx.platform.ceph.s3.username"));
  // The password is enciphered in the file.
  auto file = testsupport::ReadFile(cfg.ConfigFile());
  // The missing plain text alone would also hold for a file without the key, so the next check
  // makes sure that the key was written.
  EXPECT_EQ(file.find("S3cret!x"), std::string::npos);
  EXPECT_NE(file.find("wyx.platform.ceph.admin.password = ENC:"), std::string::npos);

  EXPECT_TRUE(ShowRuvo(cfg).empty());  // not chosen yet, even with keys stored
  EXPECT_FALSE(getRuvoAdmin(cfg));
  // Set does not write the choice of platform, so the test makes it here.
  ASSERT_TRUE(cfg.SetConfigValue(kRuvoServicesKey, "ceph"));
  auto shown = ShowRuvo(cfg);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].kind, "Admin");
  EXPECT_EQ(shown[0].secret, "S3cret!x");
  EXPECT_EQ(shown[1].kind, "S3");
  EXPECT_EQ(shown[1].url, "https://s3");
  EXPECT_EQ(shown[1].username, "");
  // Nothing is stored under this name, yet two records come back, so index 0 is valid.
  ASSERT_TRUE(cfg.SetConfigValue(kRuvoServicesKey, "other"));
  EXPECT_EQ(ShowRuvo(cfg)[0].url, "");
}

TEST(Ruvo, TestsCallTheirEndpoints) {
  testsupport::RuvoFake fake("admin", "pw");
  auto client = TrustingClient(fake.https());
  // The added slash must be trimmed, or the path would start with "//api" and not be the one
  // looked up below.
  ASSERT_TRUE(NewRuvo("ceph", "Admin", fake.BaseUrl() + "/", "admin", "pw")->Test(client));
  auto reqs = fake.https().Requests("GET", "/api/v1/s3capabilities");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("authorization"), "Basic YWRtaW46cHc=");
  EXPECT_EQ(reqs[0].Header("cache-control"), "no-cache");
  EXPECT_TRUE(NewRuvo("ceph", "S3", fake.BaseUrl(), "", "")->Test(client));

  fake.AnswerStatus(500);
  EXPECT_EQ(NewRuvo("ceph", "Admin", fake.BaseUrl(), "admin", "pw")->Test(client).error(), "get bad response code: 500");
  // Both URLs trim to nothing, so Test answers before it sends a request.
  EXPECT_EQ(NewRuvo("ceph", "Admin", " ", "admin", "pw")->Test(client).error(), "ruvo admin url is empty");
  EXPECT_EQ(NewRuvo("ceph", "S3", " /", "", "")->Test(client).error(), "ruvo s3 url is empty");
  EXPECT_EQ(NewRuvo("ceph", "S3", fake.BaseUrl() + "/none", "", "")->Test(client).error(), "get bad response code: 404");
  auto unreachable = NewRuvo("ceph", "Admin", "https://127.0.0.1:1", "a", "b")->Test(client);
  // The cause after the prefix depends on the system, so only the start is compared: rfind with
  // position 0 can match nowhere else.
  EXPECT_EQ(unreachable.error().rfind("do http request for url https://127.0.0.1:1/api/v1/s3capabilities, ERROR: ", 0), 0u);
  Ruvo odd{"ceph", "Other", "u", "", ""};
  EXPECT_EQ(odd.Test(client).error(), "ruvo kind is invalid, Kind: Other");
}

}  // namespace
}  // namespace yub::keeper::service
