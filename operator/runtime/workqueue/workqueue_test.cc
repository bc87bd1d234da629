/*
 * Checks the queue's merging, delaying, shutdown and reporting, and the delays the rate limiters
 * compute. Timed tests run on a fake clock: a getter blocks in a second thread, the test waits
 * until it sleeps on that clock, then advances the time by hand, so the results do not hang on
 * real waits. Tests that are not about retry delays give the queue a limiter with zero delay.
 */
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "operator/runtime/workqueue/queue.h"

namespace yub::op::runtime::workqueue {
namespace {

using namespace std::chrono_literals;
using informer::sync::FakeClock;

// With base and cap both zero, the limiter's cap test (0 >= 0) holds at once, so When gives zero
// at any failure count.
std::shared_ptr<RateLimiter<std::string>> NoDelay() {
  return std::make_shared<ItemExponentialFailureRateLimiter<std::string>>(0ms, 0ms);
}

TEST(WorkQueue, MergesPendingItemsAndRequeuesAnItemAddedWhileInFlight) {
  Queue<std::string> q(NoDelay());
  q.Add("a");
  q.Add("b");
  q.Add("a");
  EXPECT_EQ(q.Len(), 2u);

  auto a = q.Get();
  ASSERT_EQ(a, "a");
  // Added while a worker holds it: not handed to a second worker, queued again on Done.
  q.Add("a");
  q.Add("a");
  // Only "b" counts here: "a" is in flight, and its two adds wait for Done, which queues it once.
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get(), "b");
  EXPECT_EQ(q.Len(), 0u);
  q.Done("a");
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get(), "a");
  q.Done("a");
  q.Done("b");
  EXPECT_EQ(q.Len(), 0u);
}

TEST(WorkQueue, DelayedItemComesBackNoSoonerThanItsDelay) {
  auto clock = std::make_shared<FakeClock>();
  Queue<std::string> q(NoDelay(), clock);
  q.AddAfter("a", 200ms);
  q.AddAfter("a", 300ms);  // the earlier of two pending delays wins
  q.AddAfter("b", 500ms);
  EXPECT_EQ(q.Len(), 0u);

  auto got = std::async(std::launch::async, [&] { return q.Get(); });
  // The getter must be asleep on the fake clock before time moves; otherwise the advance could
  // come before it has begun to wait.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(199ms);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(got.wait_for(0ms), std::future_status::timeout);
  // 199 ms + 1 ms reaches the 200 ms delay exactly.
  clock->Advance(1ms);
  EXPECT_EQ(got.get(), "a");
  q.Done("a");

  auto next = std::async(std::launch::async, [&] { return q.Get(); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // The clock stands at 200 ms, so 300 ms more reaches b's 500 ms. Had the 300 ms add of "a"
  // survived, "a" would be due before "b".
  clock->Advance(300ms);
  EXPECT_EQ(next.get(), "b");
}

TEST(WorkQueue, ShutDownEndsGetAndDropsLaterAdds) {
  Queue<std::string> q(NoDelay());
  // ShutDown may run before or after this Get blocks; both orders must end in nullopt.
  auto blocked = std::async(std::launch::async, [&] { return q.Get(); });
  q.ShutDown();
  EXPECT_EQ(blocked.get(), std::nullopt);
  q.Add("a");
  q.AddAfter("b", 1ms);
  EXPECT_TRUE(q.ShuttingDown());
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(q.Get(), std::nullopt);
}

TEST(WorkQueue, ReportsDepthAddsAndRetries) {
  std::vector<std::size_t> depths;
  int adds = 0, retries = 0;
  Queue<std::string> q(NoDelay(), RealClock(),
                       {[&](std::size_t d) { depths.push_back(d); }, [&] { ++adds; }, [&] { ++retries; }});
  q.Add("a");
  q.Add("a");
  q.Add("b");
  q.Get();
  q.AddRateLimited("c");
  // "a" gives 1, its duplicate reports nothing, "b" gives 2, Get brings it to 1, and "c" with its
  // zero delay makes 2 again.
  EXPECT_EQ(depths, (std::vector<std::size_t>{1, 2, 1, 2}));
  EXPECT_EQ(adds, 3);
  EXPECT_EQ(retries, 1);
}

TEST(RateLimiter, PerItemDelayDoublesToItsCapAndForgetStartsAgain) {
  ItemExponentialFailureRateLimiter<std::string> l(5ms, 1000s);
  std::vector<Duration> got;
  for (int i = 0; i < 4; ++i) got.push_back(l.When("a"));
  EXPECT_EQ(got, (std::vector<Duration>{5ms, 10ms, 20ms, 40ms}));
  EXPECT_EQ(l.When("b"), 5ms);  // per item
  EXPECT_EQ(l.NumRequeues("a"), 4);
  // Brings the count to 34. The cap is reached long before: 5 ms * 2^17 is 655.36 s, and 2^18
  // would give 1310.72 s.
  for (int i = 0; i < 30; ++i) l.When("a");
  EXPECT_EQ(l.When("a"), Duration(1000s));
  l.Forget("a");
  EXPECT_EQ(l.NumRequeues("a"), 0);
  EXPECT_EQ(l.When("a"), 5ms);
}

TEST(RateLimiter, BucketSpacesRetriesAfterItsBurst) {
  auto clock = std::make_shared<FakeClock>();
  BucketRateLimiter<std::string> l(10, 100, clock);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(l.When("x"), Duration::zero()) << i;
  // The clock has not moved, so nothing was refilled: the balance is -1, and 1 / 10 per second is
  // 100 ms. The next call makes it -2, hence 200 ms.
  EXPECT_EQ(l.When("x"), Duration(100ms));
  EXPECT_EQ(l.When("y"), Duration(200ms));
  clock->Advance(1s);  // ten tokens back, two of them promised already
  // -2 + 10 leaves 8 tokens, so eight calls pass and the ninth goes to -1.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(l.When("x"), Duration::zero()) << i;
  EXPECT_EQ(l.When("x"), Duration(100ms));
}

TEST(RateLimiter, DefaultIsTheLargerOfPerItemAndOverall) {
  auto clock = std::make_shared<FakeClock>();
  auto l = DefaultControllerRateLimiter<std::string>(clock);
  EXPECT_EQ(l->When("a"), 5ms);
  EXPECT_EQ(l->When("a"), 10ms);
  // With the two calls for "a" this takes all 100 tokens of the burst.
  for (int i = 0; i < 98; ++i) l->When("k" + std::to_string(i));
  // The bucket is empty now: a fresh item waits for a token (100 ms), not 5 ms.
  EXPECT_EQ(l->When("b"), Duration(100ms));
  // The bucket reports no requeues, so the maximum is the per-item count.
  EXPECT_EQ(l->NumRequeues("a"), 2);
}

TEST(RateLimiter, QueueRetriesAnItemWithGrowingDelays) {
  auto clock = std::make_shared<FakeClock>();
  Queue<std::string> q(std::make_shared<ItemExponentialFailureRateLimiter<std::string>>(5ms, 1000s), clock);
  // Done does not clear the failure count, so each round doubles the delay; only Forget resets it.
  for (Duration want : {Duration(5ms), Duration(10ms), Duration(20ms)}) {
    q.AddRateLimited("a");
    auto got = std::async(std::launch::async, [&] { return q.Get(); });
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(want - 1ms);
    ASSERT_TRUE(clock->WaitForSleepers(1));
    EXPECT_EQ(got.wait_for(0ms), std::future_status::timeout) << "back before " << want.count();
    clock->Advance(1ms);
    EXPECT_EQ(got.get(), "a");
    q.Done("a");
  }
  EXPECT_EQ(q.NumRequeues("a"), 3);
  q.Forget("a");
  EXPECT_EQ(q.NumRequeues("a"), 0);
}

}  // namespace
}  // namespace yub::op::runtime::workqueue
