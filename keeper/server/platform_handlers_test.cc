/*
 * Calls the platform handlers directly, without gRPC, each test on a configuration store of its
 * own and, where a connection is tested, against fake servers. Besides the reply, the tests read
 * the store afterwards, because the handlers differ in what a failure leaves written. Where a
 * request is refused as invalid, some cases compare the whole configuration with a copy taken
 * before the call.
 */
#include "keeper/server/platform_handlers.h"

#include <gtest/gtest.h>

#include "keeper/service/platform_client_stand.h"
#include "keeper/service/store_stand.h"
#include "testing/amazon_fake.h"
#include "testing/moto.h"
#include "testing/platform_fakes.h"

namespace yub::keeper::server {
namespace {

using service::StoreForTest;

// The credentials match those RuvoFake is built with below, so the cases vary only in name, kind
// and url.
messages::RuvoEndpoint Ruvo(std::string name, std::string kind, std::string url) {
  messages::RuvoEndpoint m;
  m.set_name(std::move(name));
  m.set_kind(std::move(kind));
  m.set_url(std::move(url));
  m.set_username("admin");
  m.set_secret("S3cret#x");
  return m;
}

TEST(SetRuvoEndpointHandler, StoresFirstAndTestsLast) {
  StoreForTest store;
  testsupport::RuvoFake fake("admin", "S3cret#x");
  auto client = service::TrustingClient(fake.https());

  auto ok = SetRuvoEndpoint(*store.config, Ruvo("ceph", "Admin", fake.BaseUrl() + "/"), client);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->code(), 200);
  EXPECT_EQ(ok->url(), fake.BaseUrl());
  EXPECT_EQ(ok->secret(), "S3cret#x");
  // The key joins the name and the lower-cased kind: ceph and Admin give "ceph.admin".
  EXPECT_EQ(store.config->GetConfigValue("wyx.platform.ceph.admin.endpoint"), fake.BaseUrl());
  EXPECT_FALSE(store.config->GetConfigValueWithCheck("wyx.ruvo-services"));  // not chosen here

  fake.AnswerStatus(500);
  // With "old" planted, finding the fake's url afterwards proves that the call saved it although
  // the connection test failed.
  ASSERT_TRUE(store.config->SetConfigValue("wyx.platform.ceph.admin.endpoint", "old"));
  auto failed = SetRuvoEndpoint(*store.config, Ruvo("ceph", "Admin", fake.BaseUrl()), client);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code(), 401);
  EXPECT_EQ(failed->message(), "get bad response code: 500");
  EXPECT_EQ(store.config->GetConfigValue("wyx.platform.ceph.admin.endpoint"), fake.BaseUrl());

  // A url of blanks does not fail the call: it is saved as an empty string and the connection test
  // reports it, hence the 401.
  auto blanks = SetRuvoEndpoint(*store.config, Ruvo("ceph", "Admin", "   "), client);
  ASSERT_TRUE(blanks);
  EXPECT_EQ(blanks->code(), 401);
  EXPECT_EQ(blanks->message(), "ruvo admin url is empty");
  EXPECT_EQ(store.config->GetConfigValue("wyx.platform.ceph.admin.endpoint"), "");

  auto before = store.config->GetAllConfig();
  // Kinds are case-sensitive: Admin passed above, admin is refused before anything is written.
  EXPECT_EQ(SetRuvoEndpoint(*store.config, Ruvo("ceph", "admin", "https://x"), client).error(),
            "ruvo kind is invalid, Kind: admin");
  EXPECT_EQ(SetRuvoEndpoint(*store.config, Ruvo("ce\nph", "S3", "https://x"), client).error(),
            "ruvo name must not contain a line break or \" = \"");
  EXPECT_EQ(store.config->GetAllConfig(), before);
}

TEST(SetAmazonHandler, TestsFirstAndStoresOnlyAPassingAccount) {
  StoreForTest store;
  messages::Amazon req;
  req.set_region("us-west-2");
  req.set_accesskey("AKIDTEST");
  req.set_secretkey("secret-key");
  // Points the Amazon client at the given server by answering one variable and reporting the
  // others as unset. The inner lambda copies url because it is called after env has returned.
  auto env = [](std::string url) {
    return aws::AmazonClientOptions{.getenv = [url](const std::string& n) -> std::optional<std::string> {
      if (n == "AWS_ENDPOINT_URL") return url;
      return std::nullopt;
    }};
  };
  // An empty store gives an empty message, not an error.
  EXPECT_EQ(GetAmazon(*store.config).SerializeAsString(), messages::Amazon().SerializeAsString());

  testsupport::AmazonErrorFake bad;
  auto refused = SetAmazon(*store.config, req, env(bad.Url()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("\nThe access key or secret key is not right."), std::string::npos);
  EXPECT_FALSE(store.config->GetConfigValueWithCheck("wyx.region"));

  testsupport::MotoServer moto;
  auto stored = SetAmazon(*store.config, req, env(moto.Url()));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->SerializeAsString(), req.SerializeAsString());
  auto shown = GetAmazon(*store.config);
  EXPECT_EQ(shown.region(), "us-west-2");
  EXPECT_EQ(shown.secretkey(), "secret-key");

  messages::Amazon partial = req;
  partial.set_region("");
  EXPECT_EQ(SetAmazon(*store.config, partial, env(moto.Url())).error(),
            "Amazon account's region, accesskey and secretkey must be all set properly");
}

TEST(EnablePlatformsHandler, AnswersEveryPlatformOrRefusesWithoutWriting) {
  StoreForTest store;
  messages::PlatformsRequest req;
  auto* p = req.add_platforms();
  p->set_name("ecs");
  auto rep = EnablePlatforms(*store.config, req);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->code(), 200);
  ASSERT_EQ(rep->platforms_size(), 3);
  // Platforms that were not asked for are still listed, with 201 in place of 200.
  for (const auto& pl : rep->platforms()) EXPECT_EQ(pl.code(), pl.name() == "ecs" ? 200 : 201) << pl.name();

  auto before = store.config->GetAllConfig();
  // The valid ecs entry stays in the request, yet the capital C here makes the whole call fail.
  req.add_platforms()->set_name("Cloudian");
  EXPECT_EQ(EnablePlatforms(*store.config, req).error(),
            "Cloudian is invalid platform name, valid platform include ['cloudian', 'ecs', 'amazon']");
  EXPECT_EQ(store.config->GetAllConfig(), before);

  messages::PlatformsRequest ruvo;
  auto* r = ruvo.add_platforms();
  r->set_name("ceph");
  r->set_ruvo(true);
  ASSERT_TRUE(EnablePlatforms(*store.config, ruvo));
  auto shown = ShowPlatforms(*store.config);
  // The three built-in platforms come first and the ruvo one follows, so ceph is at index 3.
  ASSERT_EQ(shown.platforms_size(), 4);
  EXPECT_EQ(shown.platforms(3).name(), "ceph");
  EXPECT_TRUE(shown.platforms(3).ruvo());
  EXPECT_EQ(shown.platforms(3).code(), 200);
}

}  // namespace
}  // namespace yub::keeper::server
