/*
 * Checks which items a validation run returns, in what order, and which of them pass, using a test
 * store and fakes of the ECS and Cloudian endpoints. The Validation fixture registers the
 * services, binds the validator to them and offers helpers that store keys and switch platforms
 * on. Tests set keys between runs on the same fixture, so later expectations rest on the keys
 * stored before them.
 */
#include "keeper/service/validate.h"

#include <gtest/gtest.h>

#include "keeper/service/cert.h"
#include "keeper/service/cloudian.h"
#include "keeper/service/ecs.h"
#include "keeper/service/platform_client_stand.h"
#include "keeper/service/platforms.h"
#include "keeper/service/plr.h"
#include "keeper/service/store_stand.h"
#include "testing/platform_fakes.h"

namespace yub::keeper::service {
namespace {

using testsupport::CloudianFake;
using testsupport::EcsFake;

// The store and every service that validation binds; the platform tests trust the fakes.
struct Validation : StoreForTest {
  // The registry has to be filled before validate.Init, which looks up six services. Four are made
  // here; CONFIG and DB have to come from StoreForTest. The user names and passwords given to the
  // fakes are the ones the tests store as endpoint settings.
  Validation() : ecs_fake("root", "Ecs#pw1"), cloudian_fake("admin", "Cl#pw1", {"r1"}) {
    services["CERT"] = std::make_unique<CertificateServiceObject>(&services, dir / "conf");
    services["ECS"] = std::make_unique<ECSServiceObject>(&services, TrustingClient(ecs_fake.https()));
    services["CLOUDIAN"] = std::make_unique<CloudianServiceObject>(&services, TrustingClient(cloudian_fake.https()));
    services["PLR"] = std::make_unique<PLRServiceObject>(&services, dir.path());
    EXPECT_TRUE(services["CERT"]->Init());
    EXPECT_TRUE(validate.Init());
  }
  // A failed ASSERT returns from this helper only; the calling test records the failure and goes
  // on.
  void Set(const std::string& k, const std::string& v) { ASSERT_TRUE(config->SetConfigValue(k, v)); }
  void Enable(const std::string& name, bool ruvo = false) {
    Platforms p;
    ASSERT_TRUE(p.Register(name, ruvo));
    ASSERT_TRUE(p.Enable(*config));
  }
  std::vector<std::string> Names() {
    std::vector<std::string> n;
    for (const auto& i : validate.Validate()) n.push_back(i.name);
    return n;
  }

  EcsFake ecs_fake;
  CloudianFake cloudian_fake;
  // services belongs to the base, which is constructed before the members, so its address can be
  // taken here.
  ValidateServiceObject validate{&services};
};

// The result points into items, so the vector must outlive it. It is null when no item has the
// name.
const Item* Find(const std::vector<Item>& items, const std::string& name) {
  for (const auto& i : items)
    if (i.name == name) return &i;
  return nullptr;
}

TEST(Validation, FreshApplianceFailsEveryRequiredItemAndHasNoPlatform) {
  Validation v;
  auto quick = v.validate.QuickValidate();
  ASSERT_EQ(quick.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(quick[i].name, requiredNames()[i]);
    EXPECT_FALSE(quick[i].connectivity) << quick[i].name;
    EXPECT_FALSE(quick[i].detail.empty()) << quick[i].name;
  }
  EXPECT_EQ(quick[0].detail, "YUB endpoint URL is empty");
  auto full = v.validate.Validate();
  // Four required items plus the single "Platform enable" item that Validate adds when no platform
  // is active.
  ASSERT_EQ(full.size(), 5u);
  EXPECT_EQ(full[4].name, "Platform enable");
  EXPECT_EQ(full[4].detail, "No platform is active");
  for (const auto& i : full) EXPECT_TRUE(i.required) << i.name;

  v.Set("zomi.system.endpoint.url", "");  // present, even empty, passes untested
  EXPECT_TRUE(v.validate.QuickValidate()[0].connectivity);
}

TEST(Validation, EcsAdminFailureIsAnErrorS3FailureOnlyAWarning) {
  Validation v;
  v.Enable("ecs");
  v.Set("wyx.client.ecs.admin.endpoint", v.ecs_fake.BaseUrl());
  v.Set("wyx.client.ecs.admin.username", "root");
  v.Set("wyx.client.ecs.admin.password", "Ecs#pw1");
  // Nothing is expected to listen on port 1 of the loopback address, so the S3 test fails without
  // leaving the machine.
  v.Set("wyx.client.ecs.s3.endpoint", "https://127.0.0.1:1");
  auto items = v.validate.Validate();
  // Four required items and three for ECS, which puts the platform's heading at index 4.
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[4].name, "Platform - ECS");
  EXPECT_TRUE(items[4].connectivity);
  ASSERT_NE(Find(items, "ECS Admin Service"), nullptr);
  EXPECT_TRUE(Find(items, "ECS Admin Service")->connectivity);
  const Item* s3 = Find(items, "ECS S3 Service");
  ASSERT_NE(s3, nullptr);
  EXPECT_FALSE(s3->connectivity);
  EXPECT_TRUE(s3->IsWarningKeys());

  // Only the password changes, so the failure now falls on an item that is not among the warning
  // keys.
  v.Set("wyx.client.ecs.admin.password", "wrong");
  auto again = v.validate.Validate();
  const Item* admin = Find(again, "ECS Admin Service");
  ASSERT_NE(admin, nullptr);
  EXPECT_FALSE(admin->connectivity);
  EXPECT_FALSE(admin->IsWarningKeys());
}

TEST(Validation, CloudianRegionTakesThePlaceOfTheApplianceEndpoint) {
  Validation v;
  v.Set("zomi.system.endpoint.url", "https://yub.test");
  v.Enable("cloudian");
  // Cloudian is active but no region is stored yet, so the first item keeps its usual name. It
  // changes once the region is set below.
  EXPECT_EQ(v.Names(), (std::vector<std::string>{"YUB Endpoint", "Database", "Certificate", "Pellory",
                                                 "Platform - Cloudian", "Cloudian Administration Service",
                                                 "Cloudian S3 Service", "Cloudian IAM Service"}));
  v.Set("zomi.system.endpoint.region", "r1");
  v.Set("wyx.client.cloudian.admin.endpoint", v.cloudian_fake.BaseUrl());
  v.Set("wyx.client.cloudian.admin.username", "admin");
  v.Set("wyx.client.cloudian.admin.password", "Cl#pw1");
  auto items = v.validate.QuickValidate();
  EXPECT_EQ(items[0].name, "Region validation for r1");
  EXPECT_TRUE(items[0].connectivity) << items[0].detail;
  // The temporary vector lives until the end of the full expression, long enough for the pointer
  // from Find to be read.
  EXPECT_TRUE(Find(v.validate.Validate(), "Cloudian Administration Service")->connectivity);
}

TEST(Validation, RuvoAndAmazonItems) {
  Validation v;
  // "acme" is none of the names that Validate handles by itself, so it takes the Ruvo path.
  v.Enable("acme", true);
  auto names = v.Names();
  EXPECT_EQ(std::vector<std::string>(names.begin() + 4, names.end()),
            (std::vector<std::string>{"Platform - acme", "Admin", "S3"}));
  auto items = v.validate.Validate();
  EXPECT_TRUE(items[4].connectivity);
  EXPECT_FALSE(items[5].connectivity);  // nothing stored for its endpoints

  // A second fixture with its own store keeps "acme" out of the active platforms; the count is
  // then 4 + 5 = 9.
  Validation w;
  w.Enable("amazon");
  auto amazon = w.validate.Validate();
  ASSERT_EQ(amazon.size(), 9u);
  EXPECT_EQ(amazon[4].name, "Platform - AMAZON");
  EXPECT_TRUE(amazon[4].connectivity);
  // No region has been stored, and each of the four tests reports that. The two spaces in the text
  // are part of the match.
  for (size_t i = 5; i < 9; ++i) EXPECT_EQ(amazon[i].detail, "the region name  is not valid") << amazon[i].name;
}

}  // namespace
}  // namespace yub::keeper::service
