/*
 * Checks joining and cleaning against a table of input and expected text, without touching the
 * file system.
 */
#include "image-pusher/pkg/utils/path.h"

#include <gtest/gtest.h>

namespace yub::image_pusher::pkg::utils {
namespace {

TEST(PathTest, CleanAndJoinFollowFilePathRules) {
  struct Case {
    std::string a, b, joined;
  };
  // In "P" with "../../x", the first ".." removes P and the second has nothing left to remove, so
  // it stays: "../x".
  const std::vector<Case> cases = {
      {"P", "a/b/c", "P/a/b/c"},
      {"P/", "a/b/c", "P/a/b/c"},
      {"reg.local//proj", "x", "reg.local/proj/x"},
      {"P", "./a/../b", "P/b"},
      {"P", "../../x", "../x"},
      {"/root/", "bundles", "/root/bundles"},
      {"/", "..", "/"},
      {".", "images", "images"},
      {"", "a/b", "a/b"},
      {"P/q", "", "P/q"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a/./b//c/"), "a/b/c");
  EXPECT_EQ(CleanPath("a/.."), ".");
}

}  // namespace
}  // namespace yub::image_pusher::pkg::utils
