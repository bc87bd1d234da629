/*
 * Tests the client from the choice of endpoint to the error a caller sees. Endpoint choice and
 * error parsing are checked on plain values, without a network. Whole calls run against moto for
 * realistic replies and against a recording fake for the exact request, and failures below HTTP
 * use a silent listener and a port where no server is expected. Every client takes its environment
 * from Env, so variables set on the machine do not leak in. Each test builds its own clients and
 * servers, so the order of tests does not matter.
 */
#include "common/aws/amazon_client.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/amazon_fake.h"
#include "testing/moto.h"
#include "testing/silent_listener.h"

namespace yub::aws {
namespace {

using testsupport::AmazonErrorFake;
using testsupport::FakeReply;

// The lambda holds its own copy of the map, so the options may outlive this call. A name not in
// the map is reported as unset and does not reach the real environment, because the client falls
// back to getenv only when no lookup function is given.
AmazonClientOptions Env(std::map<std::string, std::string> vars,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return {.timeout = timeout, .getenv = [vars](const std::string& n) -> std::optional<std::string> {
            auto it = vars.find(n);
            if (it == vars.end()) return std::nullopt;
            return it->second;
          }};
}

TEST(AmazonClient, EndpointsAndOverrides) {
  AmazonClient plain("eu-west-1", {"AK", "SK", ""}, Env({}));
  EXPECT_EQ(plain.EndpointOf(AwsService::kIAM).base_url, "https://iam.amazonaws.com");
  // IAM is global, so the client's eu-west-1 must not show up in its scope.
  EXPECT_EQ(plain.EndpointOf(AwsService::kIAM).signing_region, "us-east-1");
  EXPECT_EQ(plain.EndpointOf(AwsService::kS3).base_url, "https://s3.eu-west-1.amazonaws.com");
  EXPECT_EQ(plain.EndpointOf(AwsService::kSTS).base_url, "https://sts.eu-west-1.amazonaws.com");
  EXPECT_EQ(plain.EndpointOf(AwsService::kSTS).signing_region, "eu-west-1");
  EXPECT_EQ(plain.EndpointOf(AwsService::kOrganizations).base_url, "https://organizations.us-east-1.amazonaws.com");

  // With both variables set, IAM takes the general one (port 1), while the one named for STS wins
  // for STS (port 2).
  AmazonClient over("eu-west-1", {"AK", "SK", ""},
                    Env({{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}, {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:2"}}));
  EXPECT_EQ(over.EndpointOf(AwsService::kIAM).base_url, "http://127.0.0.1:1");
  EXPECT_EQ(over.EndpointOf(AwsService::kSTS).base_url, "http://127.0.0.1:2");
}

TEST(AmazonClient, ErrorRepliesGiveCodeAndMessage) {
  struct Case {
    const char* name;
    long status;
    std::optional<std::string> header;
    std::string body, code, message;
  };
  // The cases walk through the sources in turn: both XML forms, both spellings of the JSON
  // message, the header, and last the status. In "header only" the two halves come from different
  // places: the body has a message but no code.
  const std::vector<Case> cases = {
      {"query xml", 403, {},
       "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidClientTokenId</Code><Message>The security token "
       "included in the request is invalid.</Message></Error><RequestId>x</RequestId></ErrorResponse>",
       "InvalidClientTokenId", "The security token included in the request is invalid."},
      {"s3 xml", 403, {}, "<?xml version=\"1.0\"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>",
       "AccessDenied", "Access Denied"},
      {"json with namespace", 400, {},
       R"({"__type":"com.amazonaws.organizations.v20161128#AccessDeniedException","message":"no"})",
       "AccessDeniedException", "no"},
      {"json capital Message", 400, {}, R"({"__type":"AWSOrganizationsNotInUseException","Message":"not in org"})",
       "AWSOrganizationsNotInUseException", "not in org"},
      {"header only", 400, "SignatureDoesNotMatch:http://internal", R"({"message":"bad sig"})",
       "SignatureDoesNotMatch", "bad sig"},
      {"empty body", 403, {}, "", "Forbidden", "status code: 403"},
      {"not xml or json", 502, {}, "upstream broke", "BadGateway", "status code: 502"},
  };
  for (const auto& c : cases) {
    auto e = ParseErrorReply(c.status, c.header, c.body);
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
    // Holds even for the empty body, since the status always supplies a code.
    EXPECT_TRUE(e.IsServiceError()) << c.name;
  }
}

// The real moto_server: each call reaches its service (moto routes by the signed scope).
TEST(AmazonClient, FourCallsAgainstMoto) {
  testsupport::MotoServer moto;
  // One URL serves all four services, so a wrong signing name would send a call to the wrong one.
  AmazonClient c("us-west-2", {"AKIDMOTOTEST", "secret", ""}, Env({{"AWS_ENDPOINT_URL", moto.Url()}}));
  EXPECT_TRUE(c.ListUsers(10).has_value());
  EXPECT_TRUE(c.ListBuckets().has_value());
  auto account = c.GetAccessKeyInfo("AKIDMOTOTEST");
  ASSERT_TRUE(account.has_value()) << account.error().Text();
  // An AWS account number has 12 digits. Checking the length leaves the test independent of the
  // number moto hands out.
  EXPECT_EQ(account->size(), 12u);
  auto orgs = c.ListAccounts(1);
  EXPECT_TRUE(orgs.has_value()) << orgs.error().Text();

  // Error replies of the real peer, in both forms.
  auto missing = c.QueryCall(AwsService::kIAM, {{"Action", "GetUser"}, {"Version", "2010-05-08"}, {"UserName", "nobody"}});
  // ASSERT rather than EXPECT, because reading error() from a result that holds a value is
  // undefined.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "NoSuchEntity");
  EXPECT_EQ(missing.error().message, "The user with name nobody cannot be found.");
  auto no_org = c.JsonCall(AwsService::kOrganizations, "AWSOrganizationsV20161128.DescribeOrganization", "{}");
  ASSERT_FALSE(no_org.has_value());
  EXPECT_EQ(no_org.error().code, "AWSOrganizationsNotInUseException");
  // The only call here with query parameters, so it covers the branch of Send that appends them to
  // the URL.
  auto no_bucket = c.RestGet(AwsService::kS3, "/no-such-bucket", {{"list-type", "2"}});
  ASSERT_FALSE(no_bucket.has_value());
  EXPECT_EQ(no_bucket.error().code, "NoSuchBucket");
}

// What goes over the wire: signed for the service and region, the S3 payload hash sent.
TEST(AmazonClient, RequestsAreSignedPerService) {
  AmazonErrorFake fake;
  AmazonClient c("ap-south-1", {"AKIDFAKE", "secret", ""}, Env({{"AWS_ENDPOINT_URL", fake.Url()}}));
  auto r = c.ListUsers(10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "InvalidClientTokenId");
  EXPECT_EQ(r.error().status, 403);
  (void)c.ListBuckets();
  (void)c.GetAccessKeyInfo("AKIDFAKE");
  (void)c.ListAccounts(1);
  auto j = fake.Journal();
  // Four calls must leave exactly four requests, which also shows that a refused call is not
  // retried. It is an ASSERT because the lines below index the journal.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].method, "POST");
  EXPECT_EQ(j[0].body, "Action=ListUsers&Version=2010-05-08&MaxItems=10");
  EXPECT_NE(j[0].Header("authorization").find("Credential=AKIDFAKE/"), std::string::npos);
  // The client is set to ap-south-1, yet IAM must be signed for us-east-1. The S3 and STS checks
  // below expect the client's own region.
  EXPECT_NE(j[0].Header("authorization").find("/us-east-1/iam/aws4_request"), std::string::npos);
  EXPECT_EQ(j[1].method, "GET");
  EXPECT_NE(j[1].Header("authorization").find("/ap-south-1/s3/aws4_request"), std::string::npos);
  // A GET has no payload, so the header must carry the hash of an empty string.
  EXPECT_EQ(j[1].Header("x-amz-content-sha256"), Sha256Hex(""));
  EXPECT_EQ(j[2].body, "Action=GetAccessKeyInfo&Version=2011-06-15&AccessKeyId=AKIDFAKE");
  EXPECT_NE(j[2].Header("authorization").find("/ap-south-1/sts/aws4_request"), std::string::npos);
  EXPECT_EQ(j[3].Header("x-amz-target"), "AWSOrganizationsV20161128.ListAccounts");
  // Compared as text, so a change in the JSON layout fails as well as a change in the value.
  EXPECT_EQ(j[3].body, R"({"MaxResults":1})");
  EXPECT_NE(j[3].Header("authorization").find("/us-east-1/organizations/aws4_request"), std::string::npos);
}

TEST(AmazonClient, TransportFailures) {
  {  // the time limit gives RequestCanceled
    testsupport::SilentListener silent;
    // The short limit of 300 ms replaces the default of ten seconds and keeps the test quick.
    AmazonClient c("us-east-1", {"AK", "SK", ""},
                   Env({{"AWS_ENDPOINT_URL", "http://127.0.0.1:" + std::to_string(silent.port())}},
                       std::chrono::milliseconds(300)));
    auto r = c.ListUsers(10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, kRequestCanceled);
  }
  {  // no answer at all: not a service error
    // Nothing is expected to listen on port 1, so the connection fails at once, well before the
    // deadline, and the error has a message but no code.
    AmazonClient c("us-east-1", {"AK", "SK", ""}, Env({{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}}));
    auto r = c.ListBuckets();
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().IsServiceError());
    EXPECT_FALSE(r.error().message.empty());
  }
  // An empty name, capitals, a dot and a slash each break IsRegionName. Send refuses them before
  // it looks up an endpoint, so no request goes out even though no override is set.
  for (const char* region : {"", "US-EAST-1", "us-east-1.evil.example", "a/b"}) {
    AmazonClient c(region, {"AK", "SK", ""}, Env({}));
    auto r = c.ListBuckets();
    ASSERT_FALSE(r.has_value()) << region;
    EXPECT_FALSE(r.error().IsServiceError()) << region;
  }
  // The region is valid here, so it is SplitBase that turns the call down: it accepts only http
  // and https.
  AmazonClient bad_url("us-east-1", {"AK", "SK", ""}, Env({{"AWS_ENDPOINT_URL", "ftp://x"}}));
  EXPECT_FALSE(bad_url.ListBuckets().has_value());
}

}  // namespace
}  // namespace yub::aws
