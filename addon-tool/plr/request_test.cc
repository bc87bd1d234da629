/*
 * Pins down the exact texts that the request helpers produce, since those go into addresses and
 * bodies as they are. The tests call the helpers directly, without a connection. Most cases sit at
 * an edge: a reserved character, a length limit, an empty list or a missing header. Where order
 * matters, the input is given unsorted, so that a lost sort or a reordering shows.
 */
#include "addon-tool/plr/request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "addon-tool/plr/reference.h"

namespace yub::addon::plr {
namespace {

TEST(PathSegmentTest, OneSegmentWhateverTheId) {
  struct Case {
    std::string id, want;
  };
  // "..." stays as it is because only one or two dots have a meaning in a path. The bytes of
  // "\xc3\xa9" are encoded one by one.
  std::vector<Case> cases = {
      {"urn:nebrix:org:0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", "urn:nebrix:org:0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0"},
      {"0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0"},
      {"a/../b", "a%2F..%2Fb"},
      {"x?y#z", "x%3Fy%23z"},
      {"50%", "50%25"},
      {"a b\tc\x7f", "a%20b%09c%7F"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"caf\xc3\xa9", "caf%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathSegment(c.id), c.want) << c.id;
}

TEST(FilterTest, ReservedCharactersAreRefusedBeforeAnyRequest) {
  auto ok = Filter("name", "vendor.addon-1.0");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "name==vendor.addon-1.0");
  auto prefix = FilterPrefix("name", "vendor.addon-");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(*prefix, "name==vendor.addon-*");
  // None of these values needs escaping inside quotes, so the expected message can be built by
  // plain concatenation.
  for (std::string bad : {"x,y", "x;y", "x*", "*"}) {
    auto r = Filter("name", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Plain(), "filter value \"" + bad + "\" contains a reserved character");
    EXPECT_FALSE(FilterPrefix("name", bad)) << bad;
  }
}

TEST(RequestTest, LastThirtySixCharacters) {
  const std::string uuid = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
  EXPECT_EQ(ExtractUUIDFromFqn("urn:nebrix:org:" + uuid), uuid);
  EXPECT_EQ(ExtractUUIDFromHref("/api/task/" + uuid), uuid);
  // Exactly 36 characters is the limit at which the text is returned whole.
  EXPECT_EQ(ExtractUUIDFromFqn(uuid), uuid);
  EXPECT_EQ(ExtractUUIDFromFqn("short"), "short");
}

TEST(RequestTest, PlatformUrl) {
  EXPECT_EQ(PlatformUrl("pellory.example", 443, "/cloudapi/1.0.0/orgs"),
            "https://pellory.example:443/cloudapi/1.0.0/orgs");
  EXPECT_EQ(PlatformUrl("pellory.example", 443, "cloudapi/1.0.0/orgs"),
            "https://pellory.example:443/cloudapi/1.0.0/orgs");
  EXPECT_EQ(PlatformUrl("h", 8443, "https://other:1/api/task/1"), "https://other:1/api/task/1");
  // Four characters are just enough to count as a whole address; the three of the next case are
  // treated as a path and get host and port.
  EXPECT_EQ(PlatformUrl("h", 8443, "http"), "http");
  EXPECT_EQ(PlatformUrl("h", 8443, "htt"), "https://h:8443/htt");
  EXPECT_EQ(PlatformUrl("h", 8443, ""), "https://h:8443/");
}

TEST(RequestTest, QueriesAreMergedAndSortedByKey) {
  // The two filters keep their given order although "id" sorts before "name": sorting goes by key
  // alone. In values a blank becomes "+" and "=" becomes "%3D".
  auto url = AddQueries("https://h:443/cloudapi/1.0.0/orgs?pageSize=100&a=1",
                        {{"filter", "name==x y"}, {"filter", "id==1"}, {"b", "&"}});
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "https://h:443/cloudapi/1.0.0/orgs?a=1&b=%26&filter=name%3D%3Dx+y&filter=id%3D%3D1&pageSize=100");
  // The path stays as written, and without queries so does the whole address.
  auto kept = AddQueries("https://h:443/e/a%2F..%2Fb?z=1#frag", {{"y", "2"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "https://h:443/e/a%2F..%2Fb?y=2&z=1#frag");
  auto same = AddQueries("https://h:443/x?b=2&a=1", {});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "https://h:443/x?b=2&a=1");
  // The list is empty on purpose: the address is checked even when nothing is to be added.
  auto bad = AddQueries("https://h:443/%zz", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Plain(), "parse \"https://h:443/%zz\": invalid URL escape \"%zz\"");
}

TEST(RequestTest, FormKeysSortedValuesInOrder) {
  EXPECT_EQ(EncodeForm({{"refresh_token", {"t/1 2"}}, {"grant_type", {"refresh_token"}}}),
            "grant_type=refresh_token&refresh_token=t%2F1+2");
  // A key without values writes nothing, not even "a=".
  EXPECT_EQ(EncodeForm({{"k", {"2", "1"}}, {"a", {}}}), "k=2&k=1");
}

TEST(RequestTest, HeadersIgnoreLetterCase) {
  Headers h;
  h.Add("ETag", "\"1\"");
  h.Add("X-Two", "a");
  h.Add("x-two", "b");
  EXPECT_EQ(h.Get("etag"), "\"1\"");
  EXPECT_EQ(h.Get("X-TWO"), "a");
  h.Set("X-Two", "c");
  // Set replaced both spellings of X-Two with one entry, which leaves it and ETag.
  EXPECT_EQ(h.All().size(), 2u);
  EXPECT_EQ(h.Get("x-two"), "c");
  h.Del("ETAG");
  EXPECT_FALSE(h.Has("etag"));
  EXPECT_EQ(h.Get("etag"), "");
}

TEST(RequestTest, JsonBodies) {
  EXPECT_EQ(*JsonBody().Encode(), "null");
  EXPECT_FALSE(JsonBody().has_value());
  JsonBody ref = EntityReference{.Id = "1", .Name = "n"};
  EXPECT_TRUE(ref.has_value());
  EXPECT_EQ(*ref.Encode(), R"({"id":"1","name":"n"})");
  JsonBody tree = nlohmann::json{{"a", 1}};
  EXPECT_EQ(*tree.Encode(), R"({"a":1})");
  // JSON has no form for NaN. The library's own dump would write null, so the failure has to come
  // from the mapping before it.
  JsonBody nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(nan.Encode());
}

TEST(RequestTest, EntityTagFollowsTheLatestAnswer) {
  ETagType tag;
  Response with;
  with.Header.Add("ETag", "\"v7\"");
  tag.UpdateEntityTag(with);
  EXPECT_EQ(tag.GetEntityTag(), "\"v7\"");
  // An answer without the header must clear the tag, or "v7" would be kept for a version it does
  // not belong to.
  tag.UpdateEntityTag(Response{});
  EXPECT_EQ(tag.GetEntityTag(), "");
}

}  // namespace
}  // namespace yub::addon::plr
