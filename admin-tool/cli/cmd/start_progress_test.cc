/*
 * Checks the progress line as exact text, and the polling loop through what it writes to a string
 * stream. The loop tests pass millisecond timings in place of the defaults, so they run the real
 * threads without long waits.
 */
#include "admin-tool/cli/cmd/start_progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace yub::admin::cmd {
namespace {

using namespace std::chrono_literals;

TEST(StartProgress, LineShowsElapsedBarAndPercent) {
  // The time field is five wide, so "0s" gets three spaces of padding while "1m15s" fits exactly.
  EXPECT_EQ(ProgressLine(0, 0s), "Start YUB Service:     0s [" + std::string(70, '-') + "]   0%");
  EXPECT_EQ(ProgressLine(99, 75s), "Start YUB Service:  1m15s [" + std::string(70, '=') + "] 100%");
  // Half way: the head leads the filled part.
  EXPECT_EQ(ProgressLine(50, 9s), "Start YUB Service:     9s [" + std::string(34, '=') + ">" + std::string(35, '-') + "]  51%");
}

TEST(StartProgress, ReadyRunsTheBarToItsEnd) {
  std::ostringstream out;
  int polls = 0;
  EXPECT_TRUE(RunStartProgress([&] { return ++polls == 3; }, out, {.limit = 10s, .pause = 1ms, .redraw = 1ms}));
  EXPECT_EQ(polls, 3);
  std::string text = out.str();
  // Finding this text in one piece shows that the full bar was the last frame before the closing
  // line.
  EXPECT_NE(text.find("] 100%\nStarted YUB middleware successfully!\n"), std::string::npos) << text;
}

TEST(StartProgress, NeverReadyEndsWithTheTimeOutText) {
  std::ostringstream out;
  int polls = 0;
  EXPECT_FALSE(RunStartProgress([&] { return ++polls, false; }, out, {.limit = 50ms, .pause = 5ms, .redraw = 1ms}));
  // The exact number of polls depends on scheduling, so the test only asks for more than one.
  EXPECT_GT(polls, 1);
  EXPECT_TRUE(out.str().ends_with(
      "\nTimed out, please refer the log file under /opt/halvek/zomi/log to get more detail!\n"
      "Or check if the jvmargs is valid(yub jvmargs show)\n"))
      << out.str();
}

}  // namespace
}  // namespace yub::admin::cmd
