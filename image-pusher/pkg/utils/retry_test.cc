/*
 * Tests the retry loop and its back-off without real waiting: the sleep is replaced by a function
 * that records the waits, and one test also replaces the clock. The back-off class is tested on
 * its own with fixed seeds.
 */
#include "image-pusher/pkg/utils/retry.h"

#include <gtest/gtest.h>

namespace yub::image_pusher::pkg::utils {
namespace {

using std::chrono::seconds;

TEST(RetryTest, AttemptsAndWillRetryFlags) {
  struct Case {
    int attempts;
    int fail_first;  // attempts that fail before one succeeds
    bool ok;
    std::vector<bool> flags;
    size_t waits;
  };
  // With three attempts that all fail, the flags are true, true, false and there are two waits, as
  // nothing is waited for after the last attempt.
  const std::vector<Case> cases = {
      {1, 99, false, {false}, 0},
      {3, 99, false, {true, true, false}, 2},
      {3, 1, true, {true, true}, 1},
      {2, 0, true, {true}, 0},
  };
  for (const auto& c : cases) {
    std::vector<bool> flags;
    std::vector<Millis> waits;
    Retry r{seconds(10), seconds(120), c.attempts, [&](Millis w) { waits.push_back(w); }, nullptr};
    auto result = r.WithRetries([&](int n, bool will_retry) -> std::expected<void, Error> {
      EXPECT_EQ(n, static_cast<int>(flags.size()) + 1);
      flags.push_back(will_retry);
      if (n <= c.fail_first) return std::unexpected(Error("refused " + std::to_string(n)));
      return {};
    });
    EXPECT_EQ(result.has_value(), c.ok) << c.attempts;
    if (!c.ok) {
      EXPECT_EQ(result.error().text, "refused " + std::to_string(c.attempts));
    }
    EXPECT_EQ(flags, c.flags) << c.attempts;
    EXPECT_EQ(waits.size(), c.waits) << c.attempts;
  }
}

TEST(RetryTest, WaitsDoubleWithinHalfOfTheIntervalUpToTheCeiling) {
  const std::vector<long> intervals = {10, 20, 40, 80, 120, 120, 120};
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    ExponentialBackOff b(seconds(10), seconds(120), seed);
    for (long expected : intervals) {
      ASSERT_EQ(b.interval(), seconds(expected));
      Millis w = b.Next(Millis(0));
      // The interval is in seconds and the wait in milliseconds, so 10 s must give between 5000
      // and 15000.
      EXPECT_GE(w, Millis(expected * 500));
      EXPECT_LE(w, Millis(expected * 1500));
    }
  }
}

TEST(RetryTest, WaitsStopOnceTheElapsedLimitWouldPass) {
  auto now = std::chrono::steady_clock::now();
  std::vector<Millis> waits;
  // The replaced sleep moves the replaced clock on, so elapsed time adds up as it would in a real
  // run.
  Retry r{seconds(10), seconds(120), 4, [&](Millis w) { waits.push_back(w); now += w; },
          [&] { return now; }};
  int calls = 0;
  auto result = r.WithRetries([&](int, bool) -> std::expected<void, Error> {
    ++calls;
    // The first failure is followed by a normal wait. From the second on, the elapsed time is past
    // 15 minutes, so the waits before attempts 3 and 4 are zero.
    if (calls == 2) now += std::chrono::minutes(15);  // a slow attempt uses up the time
    return std::unexpected(Error("refused"));
  });
  EXPECT_FALSE(result);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(waits.size(), 1u);  // the zero waits after the limit are not slept at all
}

}  // namespace
}  // namespace yub::image_pusher::pkg::utils
