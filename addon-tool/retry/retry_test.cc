/*
 * Pins down how many attempts the policy makes and how long it sleeps, mostly on a fake clock so
 * that hours pass at once. Each operation counts its calls, and the error text carries that count
 * to show which attempt's error came back.
 */
#include "addon-tool/retry/retry.h"

#include <gtest/gtest.h>

namespace yub::addon::retry {
namespace {

using namespace std::chrono_literals;

// A clock that only moves when the run sleeps or an attempt "takes" time.
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now; }
  void SleepUntil(std::chrono::steady_clock::time_point t) override {
    // A target that is not ahead adds nothing, so slept holds just the time really waited between
    // attempts.
    if (t > now) {
      slept += t - now;
      now = t;
    }
  }
  std::chrono::steady_clock::time_point now{};
  std::chrono::nanoseconds slept{0};
};

TEST(RetryTest, AttemptsForDelayAndLimit) {
  struct Case {
    std::string name;
    Retry policy;
    std::chrono::nanoseconds attempt_takes;
    int attempts;
    std::chrono::nanoseconds slept;
  };
  // By default, attempts start at 0, 3, ... 14397 s, which makes 4800, as the 4 h end is excluded.
  // In the slow case they start at 0, 5, 10, 15 and 20 s; the next would start at 25 s, past the
  // 20 s limit.
  std::vector<Case> cases = {
      {"defaults: every 3 s for 4 h", New(), 0s, 4800, 4799 * 3s},
      {"delay 1 s, limit 30 s", New().WithDelay(1s).WithLimit(30s), 0s, 31, 30s},
      {"limit shorter than delay", New().WithLimit(1s), 0s, 1, 0s},
      {"slow attempts follow at once", New().WithDelay(3s).WithLimit(20s), 5s, 5, 0s},
  };
  EXPECT_EQ(New().delay(), 3s);
  EXPECT_EQ(New().total(), 4h);
  EXPECT_EQ(New().limit(), 0s);
  for (auto& c : cases) {
    FakeClock clock;
    int attempts = 0;
    auto result = c.policy.WithClock(clock).StartWithError([&]() -> errors::Status {
      ++attempts;
      // Moving the clock inside the operation makes the attempt itself take time, without counting
      // it as sleep.
      clock.now += c.attempt_takes;
      return std::unexpected(errors::Newf("attempt {}", attempts));
    });
    EXPECT_EQ(attempts, c.attempts) << c.name;
    EXPECT_EQ(clock.slept, c.slept) << c.name;
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Plain(), fmt::format("attempt {}", c.attempts)) << c.name;
  }
}

TEST(RetryTest, StopsAtTheFirstSuccess) {
  FakeClock clock;
  int attempts = 0;
  auto ok_now = New().WithClock(clock).StartWithError([&]() -> errors::Status {
    ++attempts;
    return {};
  });
  EXPECT_TRUE(ok_now);
  EXPECT_EQ(attempts, 1);

  attempts = 0;
  auto ok_third = New().WithDelay(1s).WithClock(clock).StartWithError([&]() -> errors::Status {
    // Fails twice and then succeeds, so a fourth call would show that the loop ran on after
    // success.
    if (++attempts < 3) return std::unexpected(errors::New("not yet"));
    return {};
  });
  EXPECT_TRUE(ok_third);
  EXPECT_EQ(attempts, 3);
}

TEST(RetryTest, DefaultClockRunsOnceWhenTheLimitIsShorterThanTheDelay) {
  int attempts = 0;
  // This runs on the real clock: the next start, 1 h ahead, is past the 1 ms limit, so the run
  // returns without sleeping. A wrong limit check would make the test hang for an hour.
  auto result = New().WithDelay(1h).WithLimit(1ms).StartWithError([&]() -> errors::Status {
    ++attempts;
    return std::unexpected(errors::New("down"));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Plain(), "down");
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace yub::addon::retry
