#include "common/aws/sigv4.h"

#include <gtest/gtest.h>

namespace yub::aws {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string AuthorizationOf(const SignedRequest& r) {
  for (const auto& [k, v] : r.headers)
    if (k == "Authorization") return v;
  return "";
}

std::string SignatureOf(const SignedRequest& r) {
  auto auth = AuthorizationOf(r);
  auto at = auth.find("Signature=");
  return at == std::string::npos ? "" : auth.substr(at + 10);
}

// The published signature test suite: one credential, one scope, one date.
TEST(SigV4, PublishedSuiteCases) {
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  const Scope scope{"us-east-1", "service"};
  struct Case {
    const char* name;
    std::string method, path;
    Pairs query, headers;
    std::string payload, signed_headers, signature;
  };
  const std::vector<Case> cases = {
      {"get-vanilla", "GET", "/", {}, {}, "", "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case", "GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, {}, "",
       "host;x-amz-date", "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-empty-query-key", "GET", "/", {{"Param1", "value1"}}, {}, "", "host;x-amz-date",
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"get-vanilla-query-unreserved", "GET", "/",
       {{"-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
         "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"}},
       {}, "", "host;x-amz-date", "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-vanilla-utf8-query", "GET", "/", {{"\xE1\x88\xB4", "bar"}}, {}, "", "host;x-amz-date",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-space", "GET", "/example space/", {}, {}, "", "host;x-amz-date",
       "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
      {"get-utf8", "GET", "/\xE1\x88\xB4", {}, {}, "", "host;x-amz-date",
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"post-vanilla", "POST", "/", {}, {}, "", "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-x-www-form-urlencoded", "POST", "/", {}, {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1", "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-x-www-form-urlencoded-parameters", "POST", "/", {},
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf8"}}, "Param1=value1",
       "content-type;host;x-amz-date", "1a72ec8f64bd914b0e42e42607c7fbce7fb2c7465f63e3092b3b0d39fa77a6fe"},
  };
  for (const auto& c : cases) {
    SignedRequest r{.method = c.method, .host = "example.amazonaws.com", .path = c.path, .query = c.query,
                    .headers = c.headers, .payload = c.payload};
    r.headers.emplace_back("X-Amz-Date", "20150830T123600Z");
    Sign(r, creds, scope, {}, false);
    EXPECT_EQ(SignatureOf(r), c.signature) << c.name;
    EXPECT_EQ(AuthorizationOf(r),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=" +
                  c.signed_headers + ", Signature=" + c.signature)
        << c.name;
  }
}

TEST(SigV4, GetVanillaCanonicalRequestAndHash) {
  SignedRequest r{.method = "GET", .host = "example.amazonaws.com", .path = "/"};
  r.headers.emplace_back("X-Amz-Date", "20150830T123600Z");
  auto c = CanonicalRequest(r, Sha256Hex(""));
  EXPECT_EQ(c.request,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(c.request), "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

// The worked IAM example of the signing documentation, and its derived-key example.
TEST(SigV4, IamListUsersExample) {
  EXPECT_EQ(
      Sha256Hex(SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", {"us-east-1", "iam"})),
      Sha256Hex(std::string(
          "\xf4\x78\x0e\x2d\x9f\x65\xfa\x89\x5f\x9c\x67\xb3\x2c\xe1\xba\xf0\xb0\xd8\xa4\x35\x05\xa0\x00\xa1"
          "\xa9\xe0\x90\xd4\x14\xdb\x40\x4d",
          32)));
  SignedRequest r{.method = "GET", .host = "iam.amazonaws.com", .path = "/",
                  .query = {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
                  .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                              {"X-Amz-Date", "20150830T123600Z"}}};
  EXPECT_EQ(Sha256Hex(CanonicalRequest(r, Sha256Hex("")).request),
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  Sign(r, {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""}, {"us-east-1", "iam"}, {}, false);
  EXPECT_EQ(SignatureOf(r), "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

// The S3 examples: payload hash sent as x-amz-content-sha256 and signed; a bare sub-resource
// key is canonicalised as "lifecycle=".
TEST(SigV4, S3Examples) {
  const Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  struct Case {
    const char* name;
    std::string host, path;
    Pairs query, headers;
    std::string signed_headers, signature;
  };
  const std::vector<Case> cases = {
      {"get object", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {{"Range", "bytes=0-9"}},
       "host;range;x-amz-content-sha256;x-amz-date", "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"get bucket lifecycle", "examplebucket.s3.amazonaws.com", "/", {{"lifecycle", ""}}, {},
       "host;x-amz-content-sha256;x-amz-date", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects", "examplebucket.s3.amazonaws.com", "/", {{"max-keys", "2"}, {"prefix", "J"}}, {},
       "host;x-amz-content-sha256;x-amz-date", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SignedRequest r{.method = "GET", .host = c.host, .path = c.path, .query = c.query, .headers = c.headers};
    r.headers.emplace_back("x-amz-date", "20130524T000000Z");
    Sign(r, creds, {"us-east-1", "s3"}, {}, true);
    EXPECT_EQ(SignatureOf(r), c.signature) << c.name;
    EXPECT_NE(AuthorizationOf(r).find("SignedHeaders=" + c.signed_headers + ","), std::string::npos) << c.name;
  }
}

TEST(SigV4, EscapesAndQueryOrder) {
  EXPECT_EQ(CanonicalQuery({{"b", "2"}, {"a", ""}, {"a", "1"}, {"c d", "x/y"}}), "a=&a=1&b=2&c%20d=x%2Fy");
}

TEST(SigV4, AddsDateSessionTokenAndPayloadHash) {
  SignedRequest r{.method = "POST", .host = "sts.us-west-2.amazonaws.com", .payload = "Action=X"};
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  Sign(r, {"AK", "SK", "TOKEN"}, {"us-west-2", "sts"}, when, true);
  Pairs expected_start = {{"X-Amz-Date", "20210102T030405Z"},
                          {"X-Amz-Security-Token", "TOKEN"},
                          {"x-amz-content-sha256", Sha256Hex("Action=X")}};
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(Pairs(r.headers.begin(), r.headers.begin() + 3), expected_start);
  EXPECT_NE(AuthorizationOf(r).find("Credential=AK/20210102/us-west-2/sts/aws4_request, "
                                    "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos);
}

}  // namespace
}  // namespace yub::aws
