/*
 * Runs the platform switches against a real store, from Register through Enable to the readers and
 * the saved file. The first test applies requests one after another to the same store, so each
 * step starts from what the previous one left and their order matters. The other two cover refused
 * names and the exact text a switch needs to be on.
 */
#include "keeper/service/platforms.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "keeper/service/ruvo.h"
#include "keeper/service/store_stand.h"
#include "testing/process.h"

namespace yub::keeper::service {
namespace {

// Keyed by name, which loses the order of Show; that is why the place of the ruvo platform is
// checked separately.
std::map<std::string, std::pair<int, bool>> States(ConfigService& cfg) {
  std::map<std::string, std::pair<int, bool>> out;
  for (const auto& p : Platforms::Show(cfg)) out[p.name] = {p.code, p.ruvo};
  return out;
}

// Returns at the first refused name, before Enable, so the store is not touched by a bad request.
Status EnableOnly(ConfigService& cfg, const std::vector<std::pair<std::string, bool>>& names) {
  Platforms p;
  for (const auto& [n, ruvo] : names)
    if (auto r = p.Register(n, ruvo); !r) return r;
  return p.Enable(cfg);
}

TEST(PlatformSwitches, EnablingSwitchesEveryOtherPlatformOff) {
  StoreForTest store;
  auto& cfg = *store.config;
  ASSERT_TRUE(EnableOnly(cfg, {{"cloudian", false}, {"P", true}}));
  EXPECT_EQ(States(cfg), (std::map<std::string, std::pair<int, bool>>{
                             {"amazon", {201, false}}, {"cloudian", {200, false}}, {"ecs", {201, false}}, {"P", {200, true}}}));
  EXPECT_EQ(Platforms::Show(cfg).back().name, "P");  // the ruvo platform comes last

  ASSERT_TRUE(EnableOnly(cfg, {{"amazon", false}}));
  // P was not requested, yet it is still listed: a request of built-in names leaves
  // wyx.ruvo-services alone, so P stays the chosen platform with its switch off.
  EXPECT_EQ(States(cfg), (std::map<std::string, std::pair<int, bool>>{
                             {"amazon", {200, false}}, {"cloudian", {201, false}}, {"ecs", {201, false}}, {"P", {201, true}}}));
  EXPECT_EQ(cfg.GetConfigValue("wyx.ruvo-services"), "P");
  EXPECT_EQ(cfg.GetConfigValue("wyx.platform.P.enabled"), "false");

  ASSERT_TRUE(EnableOnly(cfg, {{"Q", true}}));
  EXPECT_EQ(cfg.GetConfigValue("wyx.ruvo-services"), "Q");
  EXPECT_EQ(cfg.GetConfigValue("wyx.platform.P.enabled"), "false");
  EXPECT_EQ(cfg.GetConfigValue("wyx.platform.Q.enabled"), "true");
  EXPECT_EQ(Platforms::ShowActivePlatforms(cfg), std::vector<std::string>{"Q"});

  // Several ruvo platforms: each on, the last one chosen; re-requesting the chosen one keeps it on.
  ASSERT_TRUE(EnableOnly(cfg, {{"Q", true}, {"R", true}}));
  EXPECT_EQ(cfg.GetConfigValue("wyx.platform.Q.enabled"), "true");
  EXPECT_EQ(cfg.GetConfigValue("wyx.ruvo-services"), "R");

  ASSERT_TRUE(EnableOnly(cfg, {}));  // an empty request switches everything off
  EXPECT_TRUE(Platforms::ShowActivePlatforms(cfg).empty());
  // The switches reach the file.
  auto file = testsupport::ReadFile(cfg.ConfigFile());
  EXPECT_NE(file.find("wyx.client.amazon.enabled = false"), std::string::npos);
  EXPECT_NE(file.find("wyx.platform.R.enabled = false"), std::string::npos);
}

TEST(PlatformSwitches, InvalidNamesChangeNothing) {
  StoreForTest store;
  auto& cfg = *store.config;
  ASSERT_TRUE(EnableOnly(cfg, {{"ecs", false}}));
  auto before = cfg.GetAllConfig();
  // Near misses on purpose: wrong case, a leading space, an unknown name and an empty one.
  // Built-in names are matched exactly, with no trimming or folding.
  for (const std::string name : {"Cloudian", " ecs", "s3", ""}) {
    Platforms p;
    ASSERT_TRUE(p.Register("amazon", false));
    auto r = p.Register(name, false);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), name + " is invalid platform name, valid platform include ['cloudian', 'ecs', 'amazon']");
  }
  // These hold line breaks or the " = " that parts key from value in the file. The comparison
  // below shows that a refused name adds nothing to the set.
  for (const std::string name : {"a\nb", "x = y", "c\r"}) {
    Platforms p;
    EXPECT_FALSE(p.Register(name, true)) << name;
    EXPECT_EQ(p.Switches(), pInitEnableMap());
  }
  // None of the sets above reached Enable, so building and refusing them must not show in the
  // store.
  EXPECT_EQ(cfg.GetAllConfig(), before);
}

TEST(PlatformSwitches, OnlyTheExactTextTrueIsOn) {
  StoreForTest store;
  auto& cfg = *store.config;
  ASSERT_TRUE(cfg.SetConfigValue("wyx.client.cloudian.enabled", "TRUE"));
  ASSERT_TRUE(cfg.SetConfigValue("wyx.client.ecs.enabled", "true "));
  ASSERT_TRUE(cfg.SetConfigValue("wyx.client.amazon.enabled", "true"));
  ASSERT_TRUE(cfg.SetConfigValue("wyx.ruvo-services", "ceph"));
  ASSERT_TRUE(cfg.SetConfigValue("wyx.platform.ceph.enabled", "True"));
  EXPECT_EQ(Platforms::ShowActivePlatforms(cfg), std::vector<std::string>{"amazon"});
  // Off, because "True" differs in case, but still listed, because the chosen platform is shown
  // whatever its switch says.
  EXPECT_EQ(States(cfg)["ceph"], std::make_pair(201, true));
}

}  // namespace
}  // namespace yub::keeper::service
