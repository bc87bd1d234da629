/*
 * Pins the exact text of the printed platform, ruvo and Amazon blocks, comparing whole strings so
 * that tabs, padding and line order count. The messages are built in memory, so no keeper
 * connection is needed. The colour switch outlives a single call, so the platform test sets it
 * before formatting and turns it off again at its end.
 */
#include "admin-tool/cli/model/platforms.h"

#include <gtest/gtest.h>

#include "admin-tool/cli/model/colour.h"
#include "messages/messages.pb.h"

namespace yub::admin::model {
namespace {

messages::Platform P(std::string name, int code, bool ruvo = false) {
  messages::Platform p;
  p.set_name(std::move(name));
  p.set_code(code);
  p.set_ruvo(ruvo);
  return p;
}

// s must not be longer than n: the subtraction is unsigned, and a wrapped result would ask for a
// huge string.
std::string Pad(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

TEST(FormatPlatforms, EnabledFirstThenByNameWithSharedWidth) {
  SetColourForTest(false);
  // "ceph (RUVO compliant)" is 21 characters: every name is padded to 41.
  auto text = FormatPlatforms({P("amazon", 201), P("ecs", 200), P("cloudian", 201), P("ceph", 201, true), P("odd", 500)});
  // ecs leads because code 200 prints Y and goes before the N lines of code 201. The entry with
  // code 500 appears nowhere in the expected text.
  EXPECT_EQ(text, "[ Platforms ]\n"
                  "\t" + Pad("ecs", 41) + ": [ Y ]\n"
                  "\t" + Pad("amazon", 41) + ": [ N ]\n"
                  "\t" + Pad("ceph (RUVO compliant)", 41) + ": [ N ]\n"
                  "\t" + Pad("cloudian", 41) + ": [ N ]\n");
  EXPECT_EQ(FormatPlatforms({P("b", 200), P("a", 200)}),
            "[ Platforms ]\n\t" + Pad("a", 40) + ": [ Y ]\n\t" + Pad("b", 40) + ": [ Y ]\n");
  EXPECT_EQ(FormatPlatforms({}), "[ Platforms ]\n");
  // With colours the padding counts the escape sequences.
  SetColourForTest(true);
  std::string coloured = Title("ecs");
  EXPECT_EQ(FormatPlatforms({P("ecs", 200)}), "[ Platforms ]\n\t" + Pad(coloured, 40) + ": [ Y ]\n");
  SetColourForTest(false);
}

TEST(FormatBlocks, RuvoAndAmazon) {
  messages::RuvoEndpoint admin;
  admin.set_name("ceph");
  admin.set_kind("Admin");
  admin.set_url("https://c:1");
  admin.set_username("root");
  admin.set_secret("pw");
  const std::string url = "\t" + Pad("URL", 30) + ": https://c:1\n";
  const std::string user = "\t" + Pad("username", 30) + ": root\n";
  EXPECT_EQ(FormatRuvo(admin, false), "[ ceph Admin ]\n" + url + user);
  EXPECT_EQ(FormatRuvo(admin, true), "[ ceph Admin ]\n" + url + user + "\t" + Pad("password", 30) + ": pw\n");
  // The copy keeps the secret "pw", yet with the username cleared no password line is expected,
  // even though secrets are asked for.
  messages::RuvoEndpoint s3 = admin;
  s3.set_kind("S3");
  s3.clear_username();
  EXPECT_EQ(FormatRuvo(s3, true), "[ ceph S3 ]\n" + url);
  s3.clear_url();
  EXPECT_EQ(FormatRuvo(s3, true), "[ ceph S3 ]\n\tN/A\n");

  messages::Amazon a;
  a.set_region("us-west-2");
  a.set_accesskey("AKID");
  a.set_secretkey("SK");
  const std::string lines = "\t" + Pad("region", 30) + ": us-west-2\n\t" + Pad("Access Key", 30) + ": AKID\n";
  EXPECT_EQ(FormatAmazon(a, false), "[ AMAZON ]\n" + lines);
  EXPECT_EQ(FormatAmazon(a, true), "[ AMAZON ]\n" + lines + "\t" + Pad("Secret Key", 30) + ": SK\n");
  // Clearing the region alone turns the block into N/A, although both keys are still set.
  a.clear_region();
  EXPECT_EQ(FormatAmazon(a, true), "[ AMAZON ]\n\tN/A\n");
}

}  // namespace
}  // namespace yub::admin::model
