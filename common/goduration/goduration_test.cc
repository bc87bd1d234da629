/*
 * Compares Parse and Format with tables of texts and nanosecond counts, error messages included.
 * The rows crowd around the limits of a 64-bit count, where one nanosecond decides between a value
 * and an error. The formatting test also parses each text again, which ties the two functions
 * together.
 */
#include "common/goduration/goduration.h"

#include <gtest/gtest.h>

#include <limits>

namespace yub::goduration {
namespace {

using std::chrono::nanoseconds;
// Signed 64-bit counts of nanoseconds, each built on the one before, so that expected values can
// be written as sums.
constexpr std::int64_t kNs = 1, kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kM = 60 * kS,
                       kH = 60 * kM;

TEST(GoDurationTest, ParseAsGoDoes) {
  struct Case {
    const char* text;
    std::int64_t ns;
  };
  // Some rows guard precision. "9007199254740993ns" is 2^53 + 1, which a double cannot hold, so
  // whole numbers must stay integers. The long fractions of an hour near the end have more digits
  // than fit in f and must still come out right when the rest is dropped. Several rows reach the
  // largest or smallest count by different routes: one number, a fraction, or a sum of units.
  const Case ok[] = {
      {"0", 0},
      {"5s", 5 * kS},
      {"30s", 30 * kS},
      {"1478s", 1478 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"-0", 0},
      {"+0", 0},
      {"5.0s", 5 * kS},
      {"5.6s", 5 * kS + 600 * kMs},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"1.0s", kS},
      {"1.00s", kS},
      {"1.004s", kS + 4 * kMs},
      {"1.0040s", kS + 4 * kMs},
      {"100.00100s", 100 * kS + 1 * kMs},
      {"10ns", 10 * kNs},
      {"11us", 11 * kUs},
      {"12\xc2\xb5s", 12 * kUs},
      {"12\xce\xbcs", 12 * kUs},
      {"13ms", 13 * kMs},
      {"14s", 14 * kS},
      {"15m", 15 * kM},
      {"16h", 16 * kH},
      {"3h30m", 3 * kH + 30 * kM},
      {"1h30m", kH + 30 * kM},
      {"10.5s4m", 4 * kM + 10 * kS + 500 * kMs},
      {"-2m3.4s", -(2 * kM + 3 * kS + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kH + 2 * kM + 3 * kS + 4 * kMs + 5 * kUs + 6 * kNs},
      {"39h9m14.425s", 39 * kH + 9 * kM + 14 * kS + 425 * kMs},
      {"52763797000ns", 52763797000 * kNs},
      {"0.3333333333333333333h", 20 * kM},
      {"9007199254740993ns", (1LL << 53) + 1},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<std::int64_t>::max()},
      {"9223372036s854ms775us807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775.808us", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036s854ms775us808ns", std::numeric_limits<std::int64_t>::min()},
      {"-2562047h47m16.854775808s", std::numeric_limits<std::int64_t>::min()},
      {"0.100000000000000000000h", 6 * kM},
      {"0.830103483285477580700h", 49 * kM + 48 * kS + 372539827 * kNs},
  };
  for (const auto& c : ok) {
    auto d = Parse(c.text);
    // The streamed message is evaluated only on failure, so error() is read only when there is
    // one.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // The overflow rows stop at different checks. "3000000h" exceeds the 2562047 whole hours that
  // fit, "-9223372036854775809ns" fails while its digits are read, and "9223372036854775808ns"
  // gets as far as the final test for positive values. The last row shows the line feed as \x0a,
  // where GoQuote would write \n.
  const Bad bad[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"\"1s", "time: invalid duration \"\\\"1s\""},
      {"1\xc2\xb5h", "time: unknown unit \"\\xc2\\xb5h\" in duration \"1\\xc2\\xb5h\""},
      {"1\ns", "time: unknown unit \"\\x0as\" in duration \"1\\x0as\""},
  };
  for (const auto& c : bad) {
    auto d = Parse(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    // Compares the full message, so a change of wording or quoting in Parse breaks these rows.
    EXPECT_EQ(d.error(), c.error);
  }
}

TEST(GoDurationTest, FormatAsGoDoes) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  // The row of 8 minutes and 1 ns needs all nine fraction digits, leading zeros included, while 3
  // minutes keeps its "0s". The smallest count checks that the sign is removed without overflow.
  const Case cases[] = {
      {0, "0s"},
      {1 * kNs, "1ns"},
      {1100 * kNs, "1.1\xc2\xb5s"},
      {2200 * kUs, "2.2ms"},
      {500 * kMs, "500ms"},
      {3300 * kMs, "3.3s"},
      {1500 * kMs, "1.5s"},
      {3 * kM, "3m0s"},
      {4 * kM + 5 * kS, "4m5s"},
      {4 * kM + 5001 * kMs, "4m5.001s"},
      {5 * kH + 6 * kM + 7001 * kMs, "5h6m7.001s"},
      {kH + 30 * kM, "1h30m0s"},
      {8 * kM + 1 * kNs, "8m0.000000001s"},
      {-1 * kNs, "-1ns"},
      {-1500 * kMs, "-1.5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(nanoseconds(c.ns)), c.text) << c.ns;
    // Holds for every row because Format drops only zeros that carry no value, so Parse must give
    // back the exact count, even at both limits.
    auto back = Parse(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->count(), c.ns) << c.text;
  }
}

}  // namespace
}  // namespace yub::goduration
