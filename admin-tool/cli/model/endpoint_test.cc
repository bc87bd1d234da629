/*
 * Exercises the parts of the endpoint model that need no keeper: URL rewriting, database URL
 * lines, masks, kind lookup, block formatting and document reading. Set, Get, IsSameCert and the
 * two free calls take a Server and are not run here. Expected blocks are spelled out with their
 * padding, so they also pin the 30-byte label width.
 */
#include "admin-tool/cli/model/endpoint.h"

#include <gtest/gtest.h>

#include "messages/messages.pb.h"

namespace yub::admin::model {
namespace {

// The cases cover both default ports, an explicit port that must survive, a trailing slash with
// and without a path, and two texts without "://" that must come back untouched.
TEST(EndpointModelTest, FormatUrlMakesThePortExplicit) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"https://yub.example.com", "https://yub.example.com:443"},
      {"http://yub.example.com/", "http://yub.example.com:80"},
      {"https://yub.example.com:8443/", "https://yub.example.com:8443"},
      {"https://yub.example.com/s3/path/", "https://yub.example.com:443/s3/path"},
      {"https://yub.example.com:9000/a", "https://yub.example.com:9000/a"},
      {"not a url", "not a url"},
      {"yub.example.com", "yub.example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatURL(c.in), c.want) << c.in;
}

TEST(EndpointModelTest, DatabaseUrlLinesShowTheSslSettings) {
  std::string text;
  // The x parameter must leave no line, and the "?" must not remain on the URL line.
  PrintDBUrl(text, "jdbc:postgresql://db:5432/app?sslmode=verify-full&sslrootcert=/c/ca&x=1");
  EXPECT_EQ(text, "\tURL                           : jdbc:postgresql://db:5432/app\n"
                  "\tSSL mode                      : verify-full\n"
                  "\tSSL cert                      : /c/ca\n");
  text.clear();
  // A query without sslmode is still cut from the printed URL.
  PrintDBUrl(text, "jdbc:postgresql://db:5432/app?x=1");
  EXPECT_EQ(text, "\tURL                           : jdbc:postgresql://db:5432/app\n");
  text.clear();
  PrintDBUrl(text, "jdbc:postgresql://db:5432/app");
  EXPECT_EQ(text, "\tURL                           : jdbc:postgresql://db:5432/app\n");
}

TEST(EndpointModelTest, MaskIsDrawnFromTheMaskAlphabet) {
  std::string a = GetMaskString(11), b = GetMaskString(11);
  EXPECT_EQ(a.size(), 11u);
  EXPECT_EQ(a.find_first_not_of("YUB*MASK"), std::string::npos);
  EXPECT_EQ(GetMaskString(0), "");
  // 8^11 possibilities: two equal draws mean the draw is not random.
  EXPECT_NE(a, b);
}

// Lower case alone makes a kind unknown, and 12 lies outside the table's range of 0 to 9.
TEST(EndpointModelTest, KindsMapExactlyOntoTypes) {
  EXPECT_EQ(GetEndpointType("Cloudian IAM").value(), 6);
  EXPECT_EQ(GetEndpointType("cloudian iam").error(), "Unknown type");
  EXPECT_EQ(GetEndpointEkind(9).value(), "ECS Console");
  EXPECT_EQ(GetEndpointEkind(12).error(), "Unknown type");
}

TEST(EndpointModelTest, FormatEndpointBlocks) {
  messages::EndpointConfig pellory;
  pellory.set_type(messages::EndpointConfig::PLR);
  pellory.set_url("https://plr:443");
  pellory.set_username("admin");
  pellory.set_password("pw");
  // Ten characters, so the hidden form below must show eleven mask characters.
  pellory.set_token("0123456789");
  auto shown = FormatEndpoint(pellory, true);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "[ Pellory ]\n"
                    "\tURL                           : https://plr:443\n"
                    "\tusername                      : admin\n"
                    "\tpassword                      : pw\n"
                    "\tapi token                     : 0123456789\n");
  auto hidden = FormatEndpoint(pellory, false);
  ASSERT_TRUE(hidden);
  // "pw" cannot turn up by chance in the mask, whose alphabet has no lower-case letters.
  EXPECT_EQ(hidden->find("pw"), std::string::npos);
  EXPECT_NE(hidden->find("api token                     : "), std::string::npos);
  // The token line is the last one, so the last ": " marks where its value starts.
  EXPECT_EQ(hidden->substr(hidden->rfind(": ") + 2).size(), 12u);  // 11 mask characters and \n

  messages::EndpointConfig empty;
  empty.set_type(messages::EndpointConfig::ECSS3);
  EXPECT_EQ(FormatEndpoint(empty, false).value(), "[ ECS S3 ]\n\tN/A\n");
  // The cast puts a number without a kind into the message, to reach the error path.
  empty.set_type(static_cast<messages::EndpointConfig::EndpointType>(12));
  EXPECT_EQ(FormatEndpoint(empty, false).error().Text(), "fail to get endpoint type, err:\nUnknown type");
}

// The old URL must be replaced, while the two fields that are not part of the document stay as the
// options set them.
TEST(EndpointModelTest, ReadDocumentKeepsKindAndShowPassword) {
  Endpoint e = NewEndpoint(kKindDatabase, {WithShowPassword(true), WithURL("old")});
  ASSERT_TRUE(e.ReadDocument(R"({"url":"u","username":"n","password":"p","region":"","token":"t"})"));
  EXPECT_EQ(e.URL, "u");
  EXPECT_EQ(e.Token, "t");
  EXPECT_EQ(e.Kind, kKindDatabase);
  EXPECT_TRUE(e.ShowPassword);
  // Two ways to fail: a text that is no JSON, and valid JSON whose url is a number.
  EXPECT_FALSE(e.ReadDocument("not json"));
  EXPECT_FALSE(e.ReadDocument(R"({"url":5})"));
}

}  // namespace
}  // namespace yub::admin::model
