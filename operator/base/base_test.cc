/*
 * Exercises error chains, context cancellation and the logger through their public interfaces. The
 * context tests build chains of up to three levels and check that an end travels down to derived
 * contexts but not up to the parent, with one real thread blocked in Wait. The logger test writes
 * to a sink in memory and reads the records back.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "operator/base/context.h"
#include "operator/base/errors.h"
#include "operator/base/log.h"

namespace yub::op::base {
namespace {

using namespace std::chrono_literals;

// A detail type of this test's own, to show that As finds a kind by its exact type.
struct Conflict {
  int code = 0;
};

TEST(ErrorsTest, ChainKeepsKindsAndSentinels) {
  Error root = Error::Of(Conflict{412}, "[412 ] stale");
  Error mid = Wrap(root, "update entity");
  // Wrapping takes the text as it is and adds nothing, so the cause's text has to be quoted by
  // hand.
  Error top = Error::Wrapping("commit failed: " + mid.Text() + " (gave up)", mid);

  EXPECT_EQ(top.Text(), "commit failed: update entity: [412 ] stale (gave up)");
  ASSERT_NE(top.As<Conflict>(), nullptr);
  EXPECT_EQ(top.As<Conflict>()->code, 412);
  EXPECT_EQ(top.As<int>(), nullptr);
  EXPECT_TRUE(top.Is(root));
  EXPECT_TRUE(top.Is(mid));
  // The search runs from an error to its causes, so root does not know the errors that wrap it.
  EXPECT_FALSE(root.Is(mid));
  EXPECT_FALSE(Error::New("x").Is(Error::New("x")));  // identity, not text
  EXPECT_EQ(Error().Text(), "<nil>");
  EXPECT_FALSE(Error());
  EXPECT_EQ(Errorf("a {} b", 3).Text(), "a 3 b");
  EXPECT_EQ(fmt::format("[{}]", Wrap(Error::New("c"), "w")), "[w: c]");
}

TEST(ContextTest, CancelReachesEveryDerivedContext) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  // An hour is far beyond the test's run, so the end seen below must come from the cancel.
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  EXPECT_FALSE(grandchild.Done());
  EXPECT_FALSE(grandchild.Err());
  ASSERT_TRUE(grandchild.Deadline());
  EXPECT_FALSE(parent.Deadline());

  std::atomic<bool> woke = false;
  // The thread holds its own copy of the handle. Wait returns whether it starts before or after
  // the cancel, because it checks the stored reason before it sleeps.
  std::thread waiter([&, c = grandchild] {
    c.Wait();
    woke = true;
  });
  auto check = grandchild.DoneCheck();
  EXPECT_FALSE(check());
  int hooked = 0, removed = 0;
  grandchild.OnDone([&] { ++hooked; });
  grandchild.StopOnDone(grandchild.OnDone([&] { ++removed; }));
  cancel_parent();
  // Plain ints are enough for these counters: the hooks run on this thread, before cancel_parent
  // returns.
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(removed, 0);
  grandchild.OnDone([&] { ++hooked; });  // already ended: runs at once
  EXPECT_EQ(hooked, 2);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(check());
  EXPECT_EQ(child.Err(), Canceled());
  EXPECT_EQ(grandchild.Err(), Canceled());
  EXPECT_EQ(Canceled().Text(), "context canceled");

  // Derived from an ended context: ended at once.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancel_child();
  cancel_grandchild();
  cancel_late();
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, CancellingAChildLeavesItsParentRunning) {
  auto [parent, cancel_parent] = WithCancel(Context());
  {
    auto [child, cancel_child] = WithCancel(parent);
    // Cancels the first child at the end of this block, while the parent lives on.
    CancelOnExit release(cancel_child);
  }
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel_parent();
}

TEST(ContextTest, DeadlineEndsWaitsAndIsInherited) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);  // the earlier deadline wins
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // Returns after about 20 ms, not an hour, since the wait is cut at the inherited deadline.
  EXPECT_TRUE(child.WaitFor(1h));
  EXPECT_EQ(child.Err(), DeadlineExceeded());
  EXPECT_EQ(DeadlineExceeded().Text(), "context deadline exceeded");
  cancel_child();  // after the deadline the reason stays
  EXPECT_EQ(child.Err(), DeadlineExceeded());
  cancel_parent();

  auto [running, cancel_running] = WithCancel(Context::Background());
  EXPECT_FALSE(running.WaitFor(1ms));
  cancel_running();
}

TEST(LogTest, NamesVerbosityValuesAndErrors) {
  auto sink = std::make_shared<MemorySink>();
  Logger root(sink, 1);
  Logger log = root.WithName("plrclient").WithValues({{"session", 7}});

  log.Info("milestone", {{"version", std::string("38.0")}, {"fixed", false}});
  log.V(1).Info("progress");
  log.V(2).Info("trace");
  EXPECT_TRUE(log.V(1).Enabled());
  EXPECT_FALSE(log.V(2).Enabled());
  log.V(2).Error(Error::New("boom"), "Failed to refresh token", {{"n", 2}});
  root.WithName("a").WithName("b").Info("nested");

  auto records = sink->Records();
  // The four are milestone, progress, the error and nested; trace is dropped, as its verbosity 2
  // is above the root's limit of 1.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].logger, "plrclient");
  EXPECT_EQ(records[0].Value("session"), "7");
  EXPECT_EQ(records[0].Value("version"), "38.0");
  EXPECT_EQ(records[0].Value("fixed"), "false");
  EXPECT_EQ(records[1].verbosity, 1);
  EXPECT_TRUE(records[2].error);  // errors are written at every verbosity
  EXPECT_EQ(records[2].error_text, "boom");
  EXPECT_EQ(records[2].fields.back().value, "2");
  EXPECT_EQ(records[3].logger, "a.b");
  EXPECT_EQ(sink->WithMessage("progress").size(), 1u);
  // The text has the logger name, message and error first, then the values, inherited ones before
  // those of the call.
  EXPECT_NE(sink->AllText().find("plrclient Failed to refresh token boom session=7 n=2"), std::string::npos);

  Logger discard;
  EXPECT_FALSE(discard.Enabled());
  discard.Info("nothing");
  discard.Error(Error::New("x"), "nothing");
  Logger(ConsoleSink(), 0).WithName("console").Info("written to stderr", {{"k", "v w"}});
}

}  // namespace
}  // namespace yub::op::base
