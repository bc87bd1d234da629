/*
 * Checks how the AWS account code words its errors, validates and stores its three credentials,
 * and probes the services they give access to. The storage test writes through a configuration
 * store and reads its file back, while the probe test talks to local fake HTTP servers. Those
 * servers are reached through an injected environment lookup, so the endpoint variables given to a
 * case decide which service succeeds and which one fails.
 */
#include "keeper/service/amazon.h"

#include <gtest/gtest.h>

#include <map>

#include "keeper/service/store_stand.h"
#include "testing/process.h"
#include "testing/amazon_fake.h"
#include "testing/moto.h"

namespace yub::keeper::service {
namespace {

// Builds client options whose environment is just vars: a name outside the map answers nullopt, as
// an unset variable would. The lambda holds its own copy of the map, because the parameter is gone
// by the time a client asks.
aws::AmazonClientOptions Env(std::map<std::string, std::string> vars) {
  return {.getenv = [vars](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }};
}

TEST(AmazonAccount, ErrorTextsAndHints) {
  const std::string bad_keys = "\nThe access key or secret key is not right.";
  const std::string reach =
      "\nAWS services' endpoints cannot be reached. Have you set a wrong region name or does the machine have "
      "internet access to AWS?";
  struct Case {
    std::string code, text;
  };
  // The expected text is the code, a space, the message, then a hint picked by the code. The
  // permission hint is the one that names the service passed in; Throttling has no hint, so its
  // text ends after the message.
  const std::vector<Case> cases = {
      {"AccessDenied", "AccessDenied m\nThe given credential does not have the permission to access STS Service."},
      {"AllAccessDisabled", "AllAccessDisabled m\nThe given credential does not have the permission to access STS Service."},
      {"AccessDeniedException", "AccessDeniedException m\nThe given credential does not have the permission to access STS Service."},
      {"InvalidRequest", "InvalidRequest m" + reach},
      {"RequestCanceled", "RequestCanceled m" + reach},
      {"InvalidAccessKeyId", "InvalidAccessKeyId m" + bad_keys},
      {"IncompleteSignature", "IncompleteSignature m" + bad_keys},
      {"InvalidClientTokenId", "InvalidClientTokenId m" + bad_keys},
      {"SignatureDoesNotMatch", "SignatureDoesNotMatch m" + bad_keys},
      {"Throttling", "Throttling m"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatAmazonErr("STS", {.code = c.code, .message = "m"}), c.text) << c.code;
  // With no code set the message stands alone, without a leading space or a hint, although it
  // tells of a failed connection.
  EXPECT_EQ(formatAmazonErr("S3", {.message = "GET \"http://x\": Couldn't connect to server"}),
            "GET \"http://x\": Couldn't connect to server");
}

TEST(AmazonAccount, NewAmazonSetAndGet) {
  const std::string missing = "Amazon account's region, accesskey and secretkey must be all set properly";
  EXPECT_EQ(NewAmazon("", "a", "s").error(), missing);
  EXPECT_EQ(NewAmazon("r", "", "s").error(), missing);
  EXPECT_EQ(NewAmazon("r", "a", "").error(), missing);
  // A line break in the region and a " = " in the access key are refused here, before anything
  // reaches the store.
  EXPECT_FALSE(NewAmazon("us-west-2\nx", "a", "s"));
  EXPECT_FALSE(NewAmazon("us-west-2", "a = b", "s"));

  StoreForTest store;
  auto none = GetAmazon(*store.config);
  // Joined, the three are empty only if each one is.
  EXPECT_EQ(none.Region + none.AccessKey + none.SecretKey, "");
  // The secret key may hold both a " = " and a line break: it is stored enciphered, so its raw
  // text does not reach the file.
  ASSERT_TRUE(NewAmazon("us-west-2", "AKIDX", "se = cr\net")->Set(*store.config));
  auto got = GetAmazon(*store.config);
  EXPECT_EQ(got.Region, "us-west-2");
  EXPECT_EQ(got.AccessKey, "AKIDX");
  EXPECT_EQ(got.SecretKey, "se = cr\net");
  auto file = testsupport::ReadFile(store.config->ConfigFile());
  EXPECT_NE(file.find("wyx.client.amazon.secret-key = ENC:"), std::string::npos);
  EXPECT_EQ(file.find("se = cr"), std::string::npos);
}

// IAM, S3, STS and Organizations against moto pass; a failing service stops the run with its
// wrapped, hinted error (the others still point at moto through the per-service overrides).
TEST(AmazonAccount, TestALLAgainstMotoAndFailingServices) {
  testsupport::MotoServer moto;
  auto ok = NewAmazon("us-west-2", "AKIDMOTO", "secret");
  ASSERT_TRUE(ok);
  auto passed = ok->TestALL(Env({{"AWS_ENDPOINT_URL", moto.Url()}}));
  EXPECT_TRUE(passed) << passed.error();

  testsupport::AmazonErrorFake bad_token;
  testsupport::AmazonErrorFake denied({.status = 403, .content_type = "application/xml",
                                       .body = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"});
  testsupport::AmazonErrorFake org_denied(
      {.status = 400, .content_type = "application/x-amz-json-1.1",
       .body = R"({"__type":"AccessDeniedException","Message":"You don't have permissions"})"});
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  // Each case after the first leaves the general endpoint at moto and diverts one service, so the
  // services probed before it pass and the error names the diverted one.
  const std::vector<Case> cases = {
      {{{"AWS_ENDPOINT_URL", bad_token.Url()}},
       "access IAM service, Err: InvalidClientTokenId The security token included in the request is invalid.\n"
       "The access key or secret key is not right."},
      {{{"AWS_ENDPOINT_URL", moto.Url()}, {"AWS_ENDPOINT_URL_S3", denied.Url()}},
       "access S3 service, Err: AccessDenied Access Denied\nThe given credential does not have the permission to "
       "access S3 Service."},
      {{{"AWS_ENDPOINT_URL", moto.Url()}, {"AWS_ENDPOINT_URL_STS", denied.Url()}},
       "access STS service, Err: AccessDenied Access Denied\nThe given credential does not have the permission to "
       "access STS Service."},
      {{{"AWS_ENDPOINT_URL", moto.Url()}, {"AWS_ENDPOINT_URL_ORGANIZATIONS", org_denied.Url()}},
       "access Organiztions service, Err: AccessDeniedException You don't have permissions\nThe given credential "
       "does not have the permission to access Organizations Service."},
  };
  for (const auto& c : cases) {
    auto acct = *NewAmazon("us-west-2", "AKIDMOTO", "secret");
    auto r = acct.TestALL(Env(c.env));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Every service pointed at this server, so a count of one also shows that the refused call was
  // not retried.
  EXPECT_EQ(bad_token.Journal().size(), 1u);  // stopped at the first failure

  // NewAmazon accepts this region; it is turned down only when the first service, IAM, is probed.
  auto bad_region = *NewAmazon("Not A Region", "AKIDMOTO", "secret");
  EXPECT_EQ(bad_region.TestALL(Env({{"AWS_ENDPOINT_URL", moto.Url()}})).error(),
            "access IAM service, Err: the region name Not A Region is not valid");
}

}  // namespace
}  // namespace yub::keeper::service
