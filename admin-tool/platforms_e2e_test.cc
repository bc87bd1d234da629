// yub cloudian|ruvo|amazon|platforms against the real yub-keeper on loopback ports, with the
// platform fakes and the real moto_server as peers.
#include <gtest/gtest.h>

#include "testing/amazon_fake.h"
#include "testing/keeper.h"
#include "testing/moto.h"
#include "testing/platform_fakes.h"
#include "testing/process.h"

namespace {

using namespace yub::testsupport;

RunResult Yub(const KeeperProcess& k, std::vector<std::string> args, const std::string& stdin_data = "") {
  return yub::testsupport::RunYub(k, args, stdin_data);
}

std::string Pad(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

TEST(PlatformCommands, CloudianAdminSetTestsTheEndpoint) {
  CloudianFake fake("admin", "Cloud#Pass1");
  KeeperDir dir;
  KeeperProcess keeper(dir);
  std::vector<std::string> set{"cloudian", "admin", "set", "--url", fake.BaseUrl(), "--user", "admin",
                               "--secret", "Cloud#Pass1"};
  auto ok = Yub(keeper, set, "y\n");  // accepts the certificate
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.err.find("Warning:"), std::string::npos) << ok.err;
  auto reqs = fake.https().Requests("GET", "/system/version");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("authorization"), "Basic YWRtaW46Q2xvdWQjUGFzczE=");
  EXPECT_EQ(reqs[0].Header("cache-control"), "no-cache");

  fake.AnswerStatus(401);
  auto warned = Yub(keeper, set, "y\n");
  EXPECT_EQ(warned.exit_code, 0) << warned.err;
  EXPECT_NE(warned.err.find("Warning: configure Cloudian admin API connection has been successfully executed, but "
                            "there are warnings:\n"),
            std::string::npos)
      << warned.err;
  EXPECT_NE(ReadFile(dir.ConfFile()).find("wyx.client.cloudian.admin.endpoint = " + fake.BaseUrl()), std::string::npos);
}

TEST(PlatformCommands, EnableChecksNamesAndWritesTheSwitches) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  const std::string before = ReadFile(dir.ConfFile());
  struct Refused {
    std::vector<std::string> args;
    std::string cause;
  };
  const std::string bad_name =
      "the paltform name is invalid, please input 'cloudian', 'ecs' or 'amazon'.\nOr if you want to enable RUVO "
      "compliant platform, please use command 'yub platforms enable ruvo --name <name>'";
  const std::vector<Refused> refused = {
      {{"platforms", "enable", "cloudian,ecs"}, "only a single platform is supported."},
      {{"platforms", "enable", "Cloudian"}, bad_name},
      {{"platforms", "enable", " ecs"}, bad_name},
      {{"platforms", "enable", "ruvo", "--name", "a = b"},
       "Input is invalid: the platform name must not contain a line break or \" = \""},
      {{"ruvo", "s3", "set", "--name", "ce\nph", "--url", "https://x"},
       "Input is invalid: the platform name must not contain a line break or \" = \""},
  };
  for (const auto& r : refused) {
    auto run = Yub(keeper, r.args);
    EXPECT_EQ(run.exit_code, 2) << r.args[2];
    EXPECT_NE(run.err.find(" as\n" + r.cause + "\n"), std::string::npos) << run.err;
  }
  EXPECT_EQ(ReadFile(dir.ConfFile()), before);

  auto asked = Yub(keeper, {"platforms", "enable"}, "\n");  // no argument: the prompt, then an empty answer
  EXPECT_EQ(asked.exit_code, 2);
  EXPECT_NE(asked.out.find("Platforms :"), std::string::npos) << asked.out;

  auto on = Yub(keeper, {"platforms", "enable", "amazon"});
  ASSERT_EQ(on.exit_code, 0) << on.err;
  EXPECT_EQ(on.out, "[ Platforms ]\n\t" + Pad("amazon", 40) + ": [ Y ]\n\t" + Pad("cloudian", 40) + ": [ N ]\n\t" +
                        Pad("ecs", 40) + ": [ N ]\nPlease restart YUB service to take effect.\n");
  auto conf = ReadFile(dir.ConfFile());
  EXPECT_NE(conf.find("wyx.client.amazon.enabled = true"), std::string::npos);
  EXPECT_NE(conf.find("wyx.client.cloudian.enabled = false"), std::string::npos);
  EXPECT_NE(conf.find("wyx.client.ecs.enabled = false"), std::string::npos);

  auto ruvo = Yub(keeper, {"platforms", "enable", "ruvo", "--name", "ceph"});
  ASSERT_EQ(ruvo.exit_code, 0) << ruvo.err;
  auto shown = Yub(keeper, {"platforms", "show"});
  EXPECT_EQ(shown.out, "[ Platforms ]\n\t" + Pad("ceph (RUVO compliant)", 41) + ": [ Y ]\n\t" + Pad("amazon", 41) +
                           ": [ N ]\n\t" + Pad("cloudian", 41) + ": [ N ]\n\t" + Pad("ecs", 41) + ": [ N ]\n");
}

TEST(PlatformCommands, RuvoAdminSetWarnsAndStoresTheSecretEnciphered) {
  RuvoFake fake("admin", "Ruvo#Pass1");
  fake.AnswerStatus(500);
  TempDir ca;
  WriteFile(ca / "ca.pem", fake.https().ca().cert_pem);
  KeeperDir dir;
  KeeperProcess keeper(dir, {.env = {{"SSL_CERT_FILE", ca / "ca.pem"}}});
  auto run = Yub(keeper, {"ruvo", "admin", "set", "--name", "ceph", "--url", fake.BaseUrl() + "/", "--user", "admin",
                          "--secret", "Ruvo#Pass1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "Warning: set ruvo admin endpoint has been successfully executed, but there are warnings:\n"
                     "WARNING: get bad response code: 500\n");
  EXPECT_EQ(run.out, "Changed the config Admin successfully\n[ ceph Admin ]\n\t" + Pad("URL", 30) + ": " +
                         fake.BaseUrl() + "\n\t" + Pad("username", 30) + ": admin\n");
  ASSERT_EQ(fake.https().Requests("GET", "/api/v1/s3capabilities").size(), 1u);
  auto conf = ReadFile(dir.ConfFile());
  EXPECT_EQ(conf.find("Ruvo#Pass1"), std::string::npos);
  EXPECT_NE(conf.find("wyx.platform.ceph.admin.password = ENC:"), std::string::npos);
  EXPECT_NE(conf.find("wyx.platform.ceph.admin.endpoint = " + fake.BaseUrl() + "\n"), std::string::npos);

  auto s3 = Yub(keeper, {"ruvo", "s3", "set", "--name", "ceph", "--url", fake.BaseUrl()});
  EXPECT_EQ(s3.exit_code, 0) << s3.err;
  EXPECT_EQ(s3.out, "Changed the config S3 successfully\n[ ceph S3 ]\n\t" + Pad("URL", 30) + ": " + fake.BaseUrl() + "\n");
}

TEST(PlatformCommands, AmazonSetAgainstMotoAndAgainstBadKeys) {
  MotoServer moto;
  KeeperDir dir;
  KeeperProcess keeper(dir, {.env = {{"AWS_ENDPOINT_URL", moto.Url()}}});
  auto set = Yub(keeper, {"amazon", "set", "--region", "us-west-2", "--access-key", "AKIDMOTOTEST", "--secret-key",
                          "Very/Secret+Key"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  const std::string lines = "\t" + Pad("region", 30) + ": us-west-2\n\t" + Pad("Access Key", 30) + ": AKIDMOTOTEST\n";
  EXPECT_EQ(set.out, "Updated the Amazon configuration successfully\n[ AMAZON ]\n" + lines);
  auto show = Yub(keeper, {"amazon", "show"});
  EXPECT_EQ(show.out, "[ AMAZON ]\n" + lines);
  auto secret = Yub(keeper, {"amazon", "show", "--with-secret"});
  EXPECT_EQ(secret.out, "[ AMAZON ]\n" + lines + "\t" + Pad("Secret Key", 30) + ": Very/Secret+Key\n");
  EXPECT_EQ(ReadFile(dir.ConfFile()).find("Very/Secret+Key"), std::string::npos);

  AmazonErrorFake bad;
  KeeperDir dir2;
  KeeperProcess keeper2(dir2, {.env = {{"AWS_ENDPOINT_URL", bad.Url()}}});
  auto refused = Yub(keeper2, {"amazon", "set", "--region", "us-west-2", "--access-key", "AKIDWRONG"},
                     "Wrong/Secret\n");  // the secret key by its hidden prompt
  EXPECT_EQ(refused.exit_code, 4);
  EXPECT_EQ(refused.err,
            "Error: Fail to set amazon master account's region, access-key and secret-key as\nAccess keeper: access IAM "
            "service, Err: InvalidClientTokenId The security token included in the request is invalid.\nThe access "
            "key or secret key is not right.\n");
  auto conf = ReadFile(dir2.ConfFile());
  EXPECT_NE(conf.find("[AWS]\n\n[Platforms]"), std::string::npos) << conf;  // the section stays empty
  EXPECT_EQ(conf.find("wyx.region"), std::string::npos);
  EXPECT_EQ(conf.find("amazon.access-key"), std::string::npos);
  EXPECT_EQ(Yub(keeper2, {"amazon", "show"}).out, "[ AMAZON ]\n\tN/A\n");
}

}  // namespace
