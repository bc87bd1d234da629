#include "addon-tool/utils/times.h"

#include <gtest/gtest.h>

namespace yub::addon::utils {
namespace {

using namespace std::chrono;

TEST(TimesTest, Rfc3339NanoText) {
  sys_days day = 2024y / May / 6;
  struct Case {
    system_clock::time_point at;
    std::string text;
  };
  auto at = [&](nanoseconds since_midnight) {
    return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + since_midnight));
  };
  std::vector<Case> cases = {
      {at(7h + 8min + 9s + 500ms), "2024-05-06T07:08:09.5Z"},
      {at(7h + 8min + 9s), "2024-05-06T07:08:09Z"},
      {at(23h + 59min + 59s + 123456789ns), "2024-05-06T23:59:59.123456789Z"},
      {at(1ns * 1000), "2024-05-06T00:00:00.000001Z"},
      {system_clock::time_point(sys_days(1969y / December / 31) + 23h + 59min + 59s + 250ms),
       "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimeRfc3339Nano(c.at), c.text);
  EXPECT_TRUE(NowRfc3339Nano().ends_with("Z"));
}

TEST(TimesTest, Rfc3339ParsedBack) {
  const auto t = system_clock::time_point(duration_cast<system_clock::duration>(
      (sys_days(2024y / May / 6) + 7h + 8min + 9s + 123456789ns).time_since_epoch()));
  EXPECT_EQ(ParseTimeRfc3339(FormatTimeRfc3339Nano(t)), t);
  EXPECT_EQ(ParseTimeRfc3339("2024-05-06T09:08:09.123456789+02:00"), t);
  EXPECT_EQ(ParseTimeRfc3339("2024-05-06T07:08:09Z"), system_clock::time_point(sys_days(2024y / May / 6) + 7h + 8min + 9s));
  for (const char* bad : {"", "2024-05-06", "2024-05-06T07:08:09", "2024-13-06T07:08:09Z", "2024-05-06T07:08:09.Z",
                          "2024-05-06T07:08:09Zx", "yesterday"}) {
    EXPECT_FALSE(ParseTimeRfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace yub::addon::utils
