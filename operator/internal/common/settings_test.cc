/*
 * Holds the settings maps and their rendered text against expected values. One sample
 * configuration is compared as two whole maps, so a missing setting, an extra one or one in the
 * wrong map fails. Smaller configurations then cover the database URL, the fallback of the admin
 * endpoint, the enabled flag for types that differ in case, and the empty configuration. The
 * rendered lines are read back with a YAML parser, which tests the escapes by their meaning rather
 * than their spelling.
 */
#include "operator/internal/common/settings.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace yub::op::internal::common {
namespace {

// Sets fields that must turn into settings next to some that must not: the two tlsCert values have
// no place in either map. The database has a bundle but no sslMode, which leads to verify-full in
// the expected URL.
v1alpha1::YUBConfigurationSpec SettingsSpec() {
  v1alpha1::YUBConfigurationSpec s;
  s.s3Endpoint = {"https://s3.yub", "us-1"};
  s.adminEndpoint = {"https://admin.yub", "eu-1"};
  s.plr = {.endpoint = "https://plr", .clientName = "yub-token", .refreshToken = "rt",
           .tlsCert = "not-a-setting", .tlsCABundle = "Y2E=", .tlsSignature = "ab:cd"};
  s.database = {.hostname = "db", .port = 5432, .dbName = "yub", .username = "u", .password = "p",
                .tlsCABundle = "ZGI="};
  s.currentPlatform = "amazon";
  v1alpha1::Platform amazon{.platform = "amazon", .accessKey = "AK", .secretKey = "SK", .region = "r"};
  amazon.s3 = {.url = "https://s3.aws", .tlsCert = "ignored", .tlsSignature = "sig", .username = "su",
               .password = "sp", .secretKey = "ss"};
  amazon.iam = {.url = "https://iam.aws"};
  v1alpha1::Platform cloudian{.platform = "Amazon"};  // differs only in case: not enabled
  cloudian.admin = {.url = "https://admin.other", .tlsCABundle = "b"};
  v1alpha1::Platform ruvo{.platform = "RUVO", .ruvoName = "acme"};
  ruvo.s3 = {.url = "https://s3.acme"};
  // The order counts: the "Amazon" entry follows "amazon" and shares its setting names, so its
  // flag is the one that stays, while the fields it leaves blank keep the first entry's values.
  s.platforms = {amazon, cloudian, ruvo};
  // Both names are also written by ConfigSpecToEnvVarMap itself, one as a default and one from the
  // database, so they show that an app property wins in either case.
  s.appProperties = {{"server.ssl.enabled", "true"}, {"wendle.datasource.username", "over"}};
  s.jvmArgs = "-Xmx1g";
  return s;
}

TEST(SettingsTest, SampleSpecGivesBothMapsWhole) {
  auto [insensitive, sensitive] = ConfigSpecToEnvVarMap(SettingsSpec());
  EnvVarMap want_insensitive = {
      {"zomi.system.s3.endpoint.url", "https://s3.yub"},
      {"zomi.system.s3.endpoint.region", "us-1"},
      {"zomi.system.endpoint.url", "https://admin.yub"},
      {"zomi.system.endpoint.region", "eu-1"},
      {"wyx.plr-endpoint.url", "https://plr"},
      {"wyx.plr-endpoint.ssl-signature", "ab:cd"},
      {"wyx.plr-endpoint.ca-bundle", "Y2E="},
      {"wyx.plr-endpoint.token-name", "yub-token"},
      {"wendle.datasource.url",
       "jdbc:postgresql://db:5432/yub?sslmode=verify-full&sslrootcert=/etc/yub/resources/db-ca-bundle.pem"},
      {"wendle.datasource.username", "over"},
      {"wyx.client.amazon.s3.endpoint", "https://s3.aws"},
      {"wyx.client.amazon.s3.username", "su"},
      {"wyx.client.amazon.s3.ssl-signature", "sig"},
      {"wyx.client.amazon.iam.endpoint", "https://iam.aws"},
      {"wyx.client.amazon.region", "r"},
      // The second entry lies under the same lower-case name; its flag, written last, is false.
      {"wyx.client.amazon.admin.endpoint", "https://admin.other"},
      {"wyx.client.amazon.admin.ca-bundle", "b"},
      {"wyx.client.amazon.enabled", "false"},
      {"wyx.platform.acme.s3.endpoint", "https://s3.acme"},
      {"wyx.platform.acme.enabled", "false"},
      {"wyx.ruvo-services", "acme"},
      {"server.ssl.enabled", "true"},
      {"JAVA_OPTS", "-Xmx1g"},
  };
  // Holds secrets only: the matching usernames, URLs and signatures are expected in the other map.
  // The Ruvo entry sets no secret, so it has no line here.
  EnvVarMap want_sensitive = {
      {"wyx.plr-endpoint.api-token", "rt"},
      {"wendle.datasource.password", "p"},
      {"wyx.client.amazon.s3.password", "sp"},
      {"wyx.client.amazon.s3.secretKey", "ss"},
      {"wyx.client.amazon.access-key", "AK"},
      {"wyx.client.amazon.secret-key", "SK"},
  };
  EXPECT_EQ(insensitive, want_insensitive);
  EXPECT_EQ(sensitive, want_sensitive);
}

TEST(SettingsTest, DatabaseUrlAndEndpointRules) {
  struct Case {
    std::string name;
    v1alpha1::Database db;
    std::string url;  // empty: none
  };
  // The first case gives a bundle with the mode "DisAble", so it shows that disabling wins over
  // the bundle. The last two lack a usable port or host and expect no URL.
  const Case cases[] = {
      {"disable in any case", {.hostname = "db", .port = 1, .dbName = "d", .sslMode = "DisAble", .tlsCABundle = "x"},
       "jdbc:postgresql://db:1/d"},
      {"no mode no bundle", {.hostname = "db", .port = 1, .dbName = "d"}, "jdbc:postgresql://db:1/d"},
      {"mode lower-cased", {.hostname = "db", .port = 1, .dbName = "d", .sslMode = "VERIFY-CA"},
       "jdbc:postgresql://db:1/d?sslmode=verify-ca&sslrootcert=/etc/yub/resources/db-ca-bundle.pem"},
      {"port zero", {.hostname = "db", .port = 0, .dbName = "d", .username = "u", .password = "p"}, ""},
      {"blank host", {.hostname = " ", .port = 1, .dbName = "d", .username = "u", .password = "p"}, ""},
  };
  for (const auto& c : cases) {
    v1alpha1::YUBConfigurationSpec s;
    s.database = c.db;
    auto [insensitive, sensitive] = ConfigSpecToEnvVarMap(s);
    auto it = insensitive.find("wendle.datasource.url");
    EXPECT_EQ(it == insensitive.end() ? "" : it->second, c.url) << c.name;
    // Only the cases without a URL set a username, so this proves that the credentials are written
    // even when no URL can be built. A missing name would make at() throw and fail the test.
    if (!c.db.username.empty()) {
      EXPECT_EQ(insensitive.at("wendle.datasource.username"), "u") << c.name;
      EXPECT_EQ(sensitive.at("wendle.datasource.password"), "p") << c.name;
    }
  }

  v1alpha1::YUBConfigurationSpec s;
  s.s3Endpoint = {"https://s3", "r1"};
  // The URL is blank but not empty, and the region is filled in. The expected "r1" shows that the
  // region is taken from the S3 endpoint along with the URL.
  s.adminEndpoint = {"  ", "admin-region"};
  auto [insensitive, sensitive] = ConfigSpecToEnvVarMap(s);
  EXPECT_EQ(insensitive.at("zomi.system.endpoint.url"), "https://s3");
  EXPECT_EQ(insensitive.at("zomi.system.endpoint.region"), "r1");

  s.currentPlatform = "ecs";
  s.platforms = {{.platform = "ECS"}, {.platform = "ecs"}};
  auto flags = ConfigSpecToEnvVarMap(s).first;
  EXPECT_EQ(flags.at("wyx.client.ecs.enabled"), "true");  // the exact match, written last
  // The same two entries in reverse order: "ECS" now writes last, is not an exact match for "ecs",
  // and turns the flag to false.
  s.platforms = {{.platform = "ecs"}, {.platform = "ECS"}};
  EXPECT_EQ(ConfigSpecToEnvVarMap(s).first.at("wyx.client.ecs.enabled"), "false");
}

TEST(SettingsTest, EmptySpecAndRendering) {
  // Even an empty configuration gives one setting, the default for server.ssl.enabled.
  auto [insensitive, sensitive] = ConfigSpecToEnvVarMap({});
  EXPECT_EQ(insensitive, (EnvVarMap{{"server.ssl.enabled", "false"}}));
  EXPECT_TRUE(sensitive.empty());
  auto [text, secret_text] = ConfigSpecToEnvVarStr({});
  // A single entry has neither a leading indent nor a trailing line break.
  EXPECT_EQ(text, "server.ssl.enabled: \"false\"");
  EXPECT_EQ(secret_text, "");

  v1alpha1::YUBConfigurationSpec s;
  // Mixes a quote, a backslash, characters with short escapes and 0x01, which takes the \x form.
  // The hex escape ends before "g" because that is not a hex digit.
  std::string password = "a\"b\\c\nd\re\tf\x01g";
  s.database.password = password;
  s.appProperties = {{"odd key: x", "v"}};
  std::string rendered = ConfigSpecToEnvVarStr(s).second;
  // The sensitive map has one entry, so no separator is due and a raw line break could only come
  // from an unescaped password.
  EXPECT_EQ(rendered.find('\n'), std::string::npos) << rendered;
  // The prefix supplies the two-blank indent of the first line, as the text around the rendered
  // lines has to.
  YAML::Node node = YAML::Load("data:\n  " + rendered);
  EXPECT_EQ(node["data"]["wendle.datasource.password"].as<std::string>(), password);

  std::string lines = ConfigSpecToEnvVarStr(s).first;
  // "odd key: x" sorts before "server.ssl.enabled", so the latter is the second line and must
  // carry the separator's indent.
  EXPECT_NE(lines.find("\n  server.ssl.enabled: \"false\""), std::string::npos) << lines;
  YAML::Node all = YAML::Load("data:\n  " + lines);
  // The name holds a blank and a colon, so it has to be quoted; unquoted, the parser would not
  // read it back as this one key.
  EXPECT_EQ(all["data"]["odd key: x"].as<std::string>(), "v");
  // Exactly the app property and the default are present; the password is not among the
  // insensitive settings.
  EXPECT_EQ(all["data"].size(), 2u);
}

}  // namespace
}  // namespace yub::op::internal::common
