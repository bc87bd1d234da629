/*
 * Checks the exact text of progress lines and frames without starting the drawing thread. Line
 * gets the same time point that Start got, so a running tracker has an elapsed time of exactly
 * zero and its output does not depend on the machine's speed. Draw is called directly, which lets
 * the test read the captured text without a lock.
 */
#include "addon-tool/progress/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace yub::addon::progress {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(Writer, LinesShowMessageBarPercentageAndValue) {
  Writer w;
  auto now = Tracker::Clock::now();
  Tracker half("upload disk.vmdk", 10);
  half.Start(now);
  half.SetValue(4);
  std::string line = w.Line(half, now);
  // The message has 16 characters, so 44 blanks fill it to 60; 4 of 10 on 15 cells gives 6 marks.
  EXPECT_THAT(line, StartsWith("upload disk.vmdk" + std::string(44, ' ') + " [######.........]"));
  EXPECT_THAT(line, HasSubstr("] 40.0% (4/10) 0s"));

  Tracker small("", 1000);
  small.Start(now);
  small.SetValue(5);
  // The two blanks are the separator and the padding of "0.5" to four columns.
  EXPECT_THAT(w.Line(small, now), HasSubstr("]  0.5% (5/1000)"));

  Tracker bytes("b", 2500, Units::Bytes());
  bytes.Start(now);
  bytes.SetValue(2500);
  bytes.MarkAsDone();
  // MarkAsDone reads the real clock, so the elapsed time is slightly above zero and relies on
  // rounding to give 0s.
  EXPECT_THAT(w.Line(bytes, now), HasSubstr("[###############] 100.0% (2.50KB/2.50KB) done! in 0s"));

  Tracker failed("f", 10);
  failed.Start(now);
  failed.SetValue(10);
  failed.MarkAsErrored();
  EXPECT_THAT(w.Line(failed, now), HasSubstr("fail!"));

  // Long messages are cut to the width; an indeterminate bar among determinate ones keeps five
  // blanks where the percentage goes.
  Tracker spinning(std::string(70, 'm'), 0);
  spinning.Start(now);
  line = w.Line(spinning, now);
  // Seven blanks: a separator, five in place of the percentage, and another separator. Line does
  // not advance the frame counter, so the block is still at the left end.
  EXPECT_THAT(line, StartsWith(std::string(59, 'm') + "~ [<#>............]" + std::string(7, ' ') + "(0)"));
}

TEST(Writer, OnlyIndeterminateBarsShowIndicatorWithoutNumbers) {
  WriterStyle style;
  style.show_eta = style.show_percentage = style.show_speed = style.show_time = style.show_value =
      false;
  style.message_length = 0;
  Writer w(style);
  auto now = Tracker::Clock::now();
  Tracker t("", 0);
  t.Start(now);
  std::string line = w.Line(t, now);
  EXPECT_EQ(line, "[<#>............]");
  EXPECT_THAT(line, Not(HasSubstr("%")));
  t.MarkAsDone();
  // The done mark has no switch in the style, so it appears even with every number turned off.
  EXPECT_EQ(w.Line(t, now), "[###############] done!");
}

TEST(Writer, RedrawsMoveBackOverThePreviousFrame) {
  std::string out;
  Writer w;
  w.SetOutput([&](std::string_view s) { out += s; });
  auto a = std::make_shared<Tracker>("a", 2);
  auto b = std::make_shared<Tracker>("b", 0);
  w.AppendTrackers({a, b});
  w.Draw();
  EXPECT_THAT(out, StartsWith("\x1b[Ka "));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  out.clear();
  a->SetValue(1);
  w.Draw();
  // Two lines were drawn before, hence the move up by 2; the first frame had nothing to move over.
  EXPECT_THAT(out, StartsWith("\x1b[2A\x1b[Ka "));
  EXPECT_THAT(out, HasSubstr("50.0%"));
  // The indicator moves from frame to frame.
  EXPECT_THAT(out, HasSubstr("[.<#>...........]"));

  Writer silent;
  auto t = std::make_shared<Tracker>("x", 1);
  silent.AppendTracker(t);
  silent.Draw();  // no output set: nothing to write to, nothing fails
}

TEST(Writer, DurationsRoundToThePrecision) {
  using namespace std::chrono;
  // (400 + 500) / 1000 is 0, while 1600 ms gives 2100 / 1000 = 2.
  EXPECT_EQ(FormatDuration(milliseconds(400), seconds(1)), "0s");
  EXPECT_EQ(FormatDuration(milliseconds(1600), seconds(1)), "2s");
  EXPECT_EQ(FormatDuration(seconds(65), seconds(1)), "1m5s");
  EXPECT_EQ(FormatDuration(seconds(3725), seconds(1)), "1h2m5s");
}

}  // namespace
}  // namespace yub::addon::progress
