#include "addon-tool/errors/stack.h"

#include <thread>

#include <fmt/core.h>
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

[[gnu::noinline]] StackPtr CaptureHere() { return Stack::Capture(0); }

// Threads that print stacks side by side share the one resolver: each gets the same text, with
// the function, file and line of where the stack was captured.
TEST(StackTest, ThreadsResolveThroughOneResolver) {
  StackPtr stack = CaptureHere();
  ASSERT_FALSE(stack->pcs().empty());
  std::vector<std::string> printed(8);
  std::vector<std::thread> threads;
  SetResolveTimeLimit(std::chrono::minutes(5));
  for (auto& out : printed) {
    threads.emplace_back([&] {
      ShownScope shown;
      out = stack->Detailed();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : printed) EXPECT_EQ(out, printed[0]);
  Frame top(stack->pcs()[0]);
  EXPECT_EQ(top.ShortFunction(), "CaptureHere");
  EXPECT_EQ(top.BaseName(), "stack_test.cc");
  EXPECT_GT(top.Line(), 0);
  EXPECT_TRUE(printed[0].starts_with("\n" + top.Function() + "\n\t" + top.File() + ":")) << printed[0];
  // Outside a scope the same stack prints its raw addresses.
  EXPECT_TRUE(stack->Detailed().starts_with(fmt::format("\n0x{:x}\n\tunknown:0", RawAddress(top.pc()))))
      << stack->Detailed();
}

[[gnu::noinline]] StackPtr CaptureElsewhere() { return Stack::Capture(0); }

// Once the process's time for resolving is spent, a shown stack lists its raw addresses at once.
TEST(StackTest, AShownStackPastTheTimeLimitIsRawAddresses) {
  StackPtr stack = CaptureElsewhere();
  ASSERT_FALSE(stack->pcs().empty());
  SetResolveTimeLimit(std::chrono::milliseconds(0));
  std::string shown;
  {
    ShownScope scope;
    shown = stack->Detailed();
  }
  SetResolveTimeLimit(std::chrono::minutes(5));
  // (Frames resolved before, by other stacks, are still named.)
  EXPECT_TRUE(shown.starts_with(fmt::format("\n0x{:x}\n\tunknown:0\n", RawAddress(stack->pcs()[0])))) << shown;
  EXPECT_EQ(shown.find("CaptureElsewhere"), std::string::npos) << shown;
  // With time left the same stack resolves.
  ShownScope scope;
  EXPECT_NE(stack->Detailed().find("CaptureElsewhere"), std::string::npos) << stack->Detailed();
}

}  // namespace
}  // namespace yub::addon::errors
