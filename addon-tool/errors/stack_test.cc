#include "addon-tool/errors/stack.h"

#include <gtest/gtest.h>

namespace yub::addon::errors {
namespace {

TEST(StackTest, PathBase) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"a/b/c.cc", "c.cc"}, {"a/b/", "b"}, {"c.cc", "c.cc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathBase(in), want) << in;
}

TEST(StackTest, UnresolvedFrames) {
  Frame f(1);
  EXPECT_EQ(f.Function(), "unknown");
  EXPECT_EQ(f.File(), "unknown");
  EXPECT_EQ(f.Line(), 0);
  EXPECT_EQ(f.Text(), "unknown");
  EXPECT_EQ(f.Short(), "unknown:0");
  StackTrace trace = {Frame(1), Frame(0x20)};
  EXPECT_EQ(TraceShort(trace), "[unknown:0 unknown:0]");
  EXPECT_EQ(TraceBaseNames(trace), "[unknown unknown]");
  EXPECT_EQ(TraceDetailed(trace), "\nunknown\n\tunknown:0\nunknown\n\tunknown:0");
  EXPECT_EQ(TraceAddresses(trace), "{0x1, 0x20}");
  // An empty stack prints nothing.
  EXPECT_EQ(Stack().Detailed(), "");
}

}  // namespace
}  // namespace yub::addon::errors
