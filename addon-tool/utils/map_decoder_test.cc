/*
 * Checks the decoder on one record that mixes the field kinds and tag forms it treats differently.
 * The same value is decoded by its "json" tags and then by the default "map" tags, which shows
 * that the tag name alone changes keys, omissions and flattening. Two top-level values that are no
 * records follow.
 */
#include "addon-tool/utils/map_decoder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace yub::addon::utils {
namespace {

using nlohmann::json;

// Its two tags name different keys, so the output tells which tag was read.
struct Meta {
  std::string vendor;
  static void Describe(RecordBuilder<Meta>& r) {
    r.Field("Vendor", &Meta::vendor, R"(json:"vendor" map:"v")");
  }
};

struct Input {
  std::string key;
  float weight = 0;
  static void Describe(RecordBuilder<Input>& r) {
    r.Field("Key", &Input::key, R"(json:"key")");
    r.Field("Weight", &Input::weight, R"(json:"weight")");
  }
};

// The order of the Describe calls matters: embedded records that share a key overwrite each other
// in that order.
struct Trigger {
  Meta meta;
  std::string name;
  std::string secret = "hidden";
  uint32_t count = 7;
  std::vector<Input> inputs;
  std::vector<std::unique_ptr<Input>> refs;
  std::map<std::string, std::vector<int64_t>> groups;
  std::optional<Input> none;
  json any;
  Meta tagged;
  static void Describe(RecordBuilder<Trigger>& r) {
    r.Embedded("Meta", &Trigger::meta);
    r.Field("Name", &Trigger::name, R"(json:"name,omitempty")");
    // Left out under "json" but present under "map", which proves that "-" counts for the chosen
    // tag alone.
    r.Field("Secret", &Trigger::secret, R"(json:"-" map:"secret")");
    r.Field("Count", &Trigger::count);
    r.Field("Inputs", &Trigger::inputs, R"(json:"inputs")");
    // The part before the comma is empty, so the key falls back to "Refs".
    r.Field("Refs", &Trigger::refs, R"(json:",omitempty")");
    r.Field("Groups", &Trigger::groups, R"(json:"groups")");
    r.Field("None", &Trigger::none, R"(json:"none")");
    r.Field("Any", &Trigger::any, R"(json:"any")");
    // The json tag gives this embedded record a key of its own; it has no map tag, so there it
    // merges into the parent.
    r.Embedded("Tagged", &Trigger::tagged, R"(json:"tagged")");
  }
};

TEST(MapDecoder, RecordsBecomeMapsKeyedByTheChosenTag) {
  Trigger t;
  t.meta.vendor = "acme";
  t.inputs = {{"a", 0.1f}};
  t.refs.push_back(std::make_unique<Input>(Input{"b", 2}));
  t.groups = {{"g", {1, 2}}};
  t.any = json{{"x", 1}};
  t.tagged.vendor = "other";

  json got = NewMapDecoder().WithTagName("json").Decode(t);
  // nlohmann turns a brace list of pairs that start with a string into an object; the extra braces
  // at "inputs" and "Refs" make an array holding one.
  json want = {
      {"vendor", "acme"},  // embedded without a tag: flattened
      {"name", ""},        // omitempty has no effect
      {"Count", 7u},
      {"inputs", {{{"key", "a"}, {"weight", 0.1}}}},
      {"Refs", {{{"key", "b"}, {"weight", 2.0}}}},
      {"groups", {{"g", {1, 2}}}},
      {"none", nullptr},
      {"any", {{"x", 1}}},
      {"tagged", {{"vendor", "other"}}},
  };
  EXPECT_EQ(got, want);
  // The comparison above can't show this, since json numbers compare equal across integer types.
  EXPECT_TRUE(got["Count"].is_number_unsigned());  // scalars keep their type
  EXPECT_FALSE(got.contains("Secret"));

  // The default tag is "map": fields without it fall back to their names, and both embedded
  // records are flattened now, the later one writing over the earlier.
  json by_map = NewMapDecoder().Decode(t);
  EXPECT_EQ(by_map["v"], "other");
  EXPECT_EQ(by_map["secret"], "hidden");
  EXPECT_EQ(by_map["Name"], "");
  EXPECT_FALSE(by_map.contains("Tagged"));

  EXPECT_EQ(NewMapDecoder().Decode(std::vector<int64_t>{3}), json::array({3}));
  EXPECT_EQ(NewMapDecoder().Decode(std::optional<Meta>{}), json(nullptr));
}

}  // namespace
}  // namespace yub::addon::utils
