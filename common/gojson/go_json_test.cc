/*
 * Pins the exact text Object writes, empty map included.
 */
#include "common/gojson/go_json.h"

#include <gtest/gtest.h>

namespace yub::gojson {
namespace {

TEST(GoJSON, ObjectsAreCompactAndSorted) {
  EXPECT_EQ(Object({}), "{}");
  // "B" (0x42) sorts before "a" (0x61).
  EXPECT_EQ(Object({{"b", "1"}, {"B", "<"}, {"a", ""}}), R"({"B":"\u003c","a":"","b":"1"})");
}

}  // namespace
}  // namespace yub::gojson
