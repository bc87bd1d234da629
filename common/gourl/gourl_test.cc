/*
 * Checks parsing, joining and cleaning through the public functions alone. ParseRequestURI and
 * JoinPath run over tables of inputs with their expected results, while Parse is probed with
 * single URLs. Error cases compare the full message in most places, which fixes the quoting of the
 * URL as well as the reason.
 */
#include "common/gourl/gourl.h"

#include <gtest/gtest.h>

namespace yub::gourl {
namespace {

TEST(GoUrlTest, ParseRequestURI) {
  struct Case {
    std::string in;
    std::string scheme, host, path, error;
  };
  // A filled error marks a row that must fail, and its other fields go unread. "//host/path" comes
  // out as a path because a request line takes no authority without a scheme; Parse reads a host
  // from the same form.
  const Case cases[] = {
      {"HTTPS://Host:8443/a?b=1", "https", "Host:8443", "/a", ""},
      {"/only/a/path", "", "", "/only/a/path", ""},
      {"mailto:x@y", "mailto", "", "", ""},
      {"*", "", "", "*", ""},
      {"", "", "", "", "parse \"\": empty url"},
      {"host/path", "", "", "", "parse \"host/path\": invalid URI for request"},
      {"//host/path", "", "", "//host/path", ""},
      {":x", "", "", "", "parse \":x\": missing protocol scheme"},
      {"http://h:x/", "", "", "", "parse \"http://h:x/\": invalid port \":x\" after host"},
      {"http://h/%zz", "", "", "", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\n", "", "", "", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestURI(c.in);
    if (!c.error.empty()) {
      // Must stop the test here, since error() may not be read from a result that holds a value.
      ASSERT_FALSE(u) << c.in;
      EXPECT_EQ(u.error(), c.error);
      continue;
    }
    ASSERT_TRUE(u) << c.in << ": " << u.error();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
  }
}

TEST(GoUrlTest, ParseTakesReferencesAndSplitsHostAndPort) {
  auto rel = Parse("//host:80/x#frag");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->host, "host:80");
  EXPECT_EQ(rel->fragment, "frag");
  EXPECT_EQ(rel->Hostname(), "host");
  EXPECT_EQ(rel->Port(), "80");

  auto v6 = Parse("https://[::1]:8443/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "8443");
  auto bare6 = Parse("https://[fe80::1]");
  ASSERT_TRUE(bare6);
  EXPECT_EQ(bare6->Hostname(), "fe80::1");
  EXPECT_EQ(bare6->Port(), "");

  // The colon ends the scheme "a", and no slash follows it, so the rest stays opaque.
  EXPECT_EQ(Parse("a:b/c").value().opaque, "b/c");
  EXPECT_EQ(Parse("x/a:b").value().path, "x/a:b");
  // The space ends the search for a scheme, so the colon is found in the first path segment
  // instead.
  EXPECT_EQ(Parse("a b:c").error(), "parse \"a b:c\": first path segment in URL cannot contain colon");
  EXPECT_EQ(Parse("http://[::1/").error(), "parse \"http://[::1/\": missing ']' in host");
  EXPECT_EQ(Parse("http://a b/").error(), "parse \"http://a b/\": invalid character \" \" in host name");
}

TEST(GoUrlTest, JoinPathCleansAndKeepsATrailingSlash) {
  struct Case {
    std::string base;
    std::vector<std::string> elems;
    std::string out;
  };
  // Surplus ".." stop at the root, so one or three of them lead to the same "/go". The last row
  // shows the same for a relative base, which gets no leading slash.
  const Case cases[] = {
      {"https://g.example", {"go"}, "https://g.example/go"},
      {"https://g.example/a/b/c", {"../../../go"}, "https://g.example/go"},
      {"https://g.example", {"../go", "../../go", "../../../go"}, "https://g.example/go"},
      {"https://g.example/../go", {}, "https://g.example/go"},
      {"https://g.example//", {"/go", "a", "b", "c"}, "https://g.example/go/a/b/c"},
      {"https://g.example", {"go//"}, "https://g.example/go/"},
      {"https://g.example", {}, "https://g.example/"},
      {"https://g.example/grafana", {"d", "uid", "a b"}, "https://g.example/grafana/d/uid/a%20b"},
      {"https://g.example", {"/grafana/"}, "https://g.example/grafana/"},
      {"a/b", {"../../../c"}, "c"},
  };
  for (const auto& c : cases) {
    auto out = JoinPath(c.base, c.elems);
    ASSERT_TRUE(out) << c.base << ": " << out.error();
    EXPECT_EQ(*out, c.out) << c.base;
  }
  EXPECT_FALSE(JoinPath("http://h:x/", {"a"}));
  EXPECT_EQ(CleanPath(""), ".");
  // The first ".." cancels "a"; the second has nothing left to remove and stays.
  EXPECT_EQ(CleanPath("a/../.."), "..");
  EXPECT_EQ(CleanPath("/../a/./b//"), "/a/b");
}

}  // namespace
}  // namespace yub::gourl
