/*
 * Tests how record tables turn C++ structs into JSON and back through nlohmann::json. Sample draws
 * the other records together: it derives from Meta and holds an Inner whose fields are merged into
 * its own object. Full gives a value with its members set, which the tests write, read back and
 * partly overwrite. Expected texts are compared with dump(), which sorts keys by default, so their
 * order differs from the tables.
 */
#include "common/jsonmap/record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace yub::common::jsonmap {
namespace {

using nlohmann::json;

struct Inner {
  std::string name;
  int size = 0;
};
// Only size is dropped when empty: Inner{"b", 0} is written as {"name":"b"}, while an empty name
// stays as "".
YUB_JSON_RECORD(Inner, "Inner") { t.Field("name", &Inner::name).Field("size", &Inner::size, kOmitEmpty); }

struct Meta {
  std::string owner;
};
YUB_JSON_RECORD(Meta, "Meta") { t.Field("owner", &Meta::owner, kOmitEmpty); }

// Seconds, written as a text with a unit.
struct Seconds {
  static json Write(int s) { return std::to_string(s) + "s"; }
  // stoi stops at the first character that is no digit, so "30s" gives 30 without cutting the unit
  // off.
  static void Read(const json& j, int& s) { s = std::stoi(j.get<std::string>()); }
};

struct Sample : Meta {
  std::string id;
  std::optional<int> limit;
  std::optional<Inner> extra;
  std::vector<Inner> items;
  std::map<std::string, std::string> labels;
  int wait = 0;
  Inner inline_part;
};
// The text "a Sample" is what error messages call the record. An unset limit is written as null
// because it lacks kOmitEmpty, while an unset extra leaves no key.
YUB_JSON_RECORD(Sample, "a Sample") {
  t.Field("id", &Sample::id)
      .Field("limit", &Sample::limit)
      .Field("extra", &Sample::extra, kOmitEmpty)
      .Field("items", &Sample::items, kOmitEmpty)
      .Field("labels", &Sample::labels)
      .Field("wait", &Sample::wait, kOmitEmpty, Seconds{})
      .Inline(&Sample::inline_part)
      .InlineBase<Meta>();
}

Sample Full() {
  Sample s;
  s.owner = "me";
  s.id = "x";
  // A limit that is set to 0 must be written as 0, apart from the null of an unset one.
  s.limit = 0;
  s.extra = Inner{"e", 0};
  s.items = {{"a", 1}, {"b", 0}};
  s.labels = {{"k", "v"}};
  s.wait = 30;
  s.inline_part = {"in", 2};
  return s;
}

TEST(RecordTest, WritesWhatTheTableSays) {
  struct Case {
    Sample record;
    const char* json;
  };
  for (const Case& c : {
           Case{Sample{}, R"({"id":"","labels":{},"limit":null,"name":""})"},
           Case{Full(),
                R"({"extra":{"name":"e"},"id":"x","items":[{"name":"a","size":1},{"name":"b"}],)"
                R"("labels":{"k":"v"},"limit":0,"name":"in","owner":"me","size":2,"wait":"30s"})"},
       }) {
    EXPECT_EQ(json(c.record).dump(), c.json);
  }
}

TEST(RecordTest, ReadsBackAndLeavesAbsentKeysAndNullsAlone) {
  // Sample has no equality operator, so the round trip is compared as text.
  Sample back = json(Full()).get<Sample>();
  EXPECT_EQ(json(back).dump(), json(Full()).dump());
  EXPECT_EQ(back.wait, 30);
  ASSERT_TRUE(back.limit);
  EXPECT_EQ(*back.limit, 0);

  // Reading into a filled record: null keeps the old id and limit, an unknown key is ignored, and
  // labels is replaced as a whole, so the old "k" is gone.
  Sample kept = Full();
  json::parse(R"({"id": null, "limit": null, "unknown": [1], "labels": {"n": "m"}})").get_to(kept);
  EXPECT_EQ(kept.id, "x");
  EXPECT_EQ(kept.limit, 0);
  EXPECT_EQ(kept.labels, (std::map<std::string, std::string>{{"n", "m"}}));
  const std::string before = json(kept).dump();
  json(nullptr).get_to(kept);
  EXPECT_EQ(json(kept).dump(), before);
}

TEST(RecordTest, AFailureNamesTheRecordOrTheFirstBadField) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // A value of the wrong shape for a record is reported with the record's name, a wrong scalar
  // with the library's own type error. In the row with two bad fields the error is that of id,
  // which the table lists before items.
  for (const Case& c : {
           Case{"[1]", "json: cannot unmarshal array into a Sample"},
           Case{R"("s")", "json: cannot unmarshal string into a Sample"},
           Case{R"({"extra": 1})", "json: cannot unmarshal number into Inner"},
           Case{R"({"items": {}, "id": 1})", "type must be string, but is number"},
           Case{R"({"items": [1]})", "json: cannot unmarshal number into Inner"},
           Case{R"({"size": "big"})", "type must be number, but is string"},
       }) {
    try {
      json::parse(c.doc).get<Sample>();
      ADD_FAILURE() << c.doc << " was read";
    } catch (const std::exception& e) {
      // A substring is enough, since the library puts its own prefix before the message.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.doc << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace yub::common::jsonmap
