/*
 * Exercises the task group, the stop signals and the fake clock with real threads. The clock tests
 * follow a fixed order: start a thread that blocks, wait until its entry is visible, then advance
 * time or set the signal, and join before reading the result. Without the middle step, time could
 * move before the thread had begun its wait, and it would then wait for a later moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "operator/informer/pkg/sync/clock.h"
#include "operator/informer/pkg/sync/group.h"

namespace yub::op::informer::sync {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, FirstErrorSetsTheSignalAndIsTheResult) {
  TaskGroup g(base::Context::Background());
  std::atomic<bool> saw_stop = false;
  g.Go([&] {
    // This task can end only after the signal is set, so its own error necessarily comes after
    // "first".
    g.Ctx().Wait();
    saw_stop = true;
    return base::Error::New("later");
  });
  g.Go([] { return base::Error(); });
  g.Go([] { return base::Error::New("first"); });
  EXPECT_EQ(g.Wait().Text(), "first");
  EXPECT_TRUE(saw_stop);
}

TEST(TaskGroupTest, ParentEndingSetsTheSignalWithoutAnError) {
  auto parent = base::WithCancel(base::Context::Background());
  TaskGroup g(parent.ctx);
  g.Go([&] {
    g.Ctx().Wait();
    return base::Error();
  });
  parent.cancel();
  // The parent's end cancels the group but stores no error, so the result is empty.
  EXPECT_FALSE(g.Wait());
}

TEST(ContextForChannelTest, EndsWithTheStopSignalOrByCancel) {
  Signal stop;
  auto d = ContextForChannel(&stop.Ctx());
  EXPECT_FALSE(d.ctx.Done());
  stop.Set();
  EXPECT_TRUE(d.ctx.Done());

  auto alone = ContextForChannel(nullptr);
  EXPECT_FALSE(alone.ctx.Done());
  alone.cancel();
  EXPECT_TRUE(alone.ctx.Done());

  // Cancel unhooks it: a later stop finds nothing to run.
  Signal other;
  auto early = ContextForChannel(&other.Ctx());
  early.cancel();
  other.Set();
  EXPECT_TRUE(early.ctx.Done());
}

TEST(WaitAnyTest, TellsWhichEnded) {
  Signal a, b;
  std::thread t([&] { b.Set(); });
  // Holds whichever thread is quicker: a context that ended earlier is still found, and a is not
  // set yet.
  EXPECT_EQ(WaitAny({&a.Ctx(), &b.Ctx()}), 1u);
  t.join();
  a.Set();
  // Both have ended by now, and the lowest position is reported.
  EXPECT_EQ(WaitAny({&a.Ctx(), &b.Ctx()}), 0u);
}

TEST(FakeClockTest, SleepsTimersAndPollsMoveOnlyWithTheClock) {
  FakeClock clock;
  auto start = clock.Now();
  std::thread sleeper([&] { clock.Sleep(2s); });
  ASSERT_TRUE(clock.AwaitWaiter([](const FakeClock::Waiter& w) { return w.sleep && w.requested == 2s; }));
  clock.Advance(1s);
  // Half of the 2 s has passed, so the entry is not yet due and the sleeper remains blocked.
  EXPECT_EQ(clock.SleepsDone(), 0u);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_EQ(clock.SleepsDone(), 1u);
  EXPECT_EQ(clock.Now() - start, 2s);

  // A timer that the stop signal cancels.
  Signal stop;
  std::atomic<int> result = -1;
  std::thread timer([&] { result = clock.WaitFor(stop.Ctx(), 1h) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiter([](const FakeClock::Waiter& w) { return !w.sleep && w.requested == 1h; }));
  // Time does not move here; the stop alone ends the one-hour wait, giving 1.
  stop.Set();
  timer.join();
  EXPECT_EQ(result, 1);

  // A timer that fires; a poll that checks at once and then on every tick.
  Signal never;
  std::thread fired([&] { result = clock.WaitFor(never.Ctx(), 5s) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiter([](const FakeClock::Waiter& w) { return w.requested == 5s; }));
  clock.Advance(5s);
  fired.join();
  EXPECT_EQ(result, 0);

  std::atomic<int> checks = 0;
  // Three checks need two ticks: the first comes at once, the others after 100 ms and 200 ms.
  std::thread poll([&] { result = PollUntil(clock, 100ms, never.Ctx(), [&] { return ++checks == 3; }) ? 1 : 0; });
  for (int i = 0; i < 2; ++i) {
    // An entry already woken is not matched, so the second round waits for the poll's next sleep
    // rather than seeing the old one.
    ASSERT_TRUE(clock.AwaitWaiter([](const FakeClock::Waiter& w) { return w.requested == 100ms; }));
    clock.Advance(100ms);
  }
  poll.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(checks, 3);
  // The context has already ended, so the poll gives up without sleeping and no Advance is needed.
  EXPECT_FALSE(PollUntil(clock, 100ms, stop.Ctx(), [] { return false; }));
}

}  // namespace
}  // namespace yub::op::informer::sync
