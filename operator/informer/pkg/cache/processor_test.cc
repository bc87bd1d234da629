/*
 * Exercises the processor's delivery order, independence of listeners, start and stop with real
 * threads. Handlers record each call as text, and the tests wait on those records before comparing
 * them with the expected sequence, since delivery happens on each listener's own run task. A
 * handler can also be held inside its first call, which pins that task at a known point. Most
 * tests drive a whole processor on a background thread that is stopped and joined at scope end.
 */
#include "operator/informer/pkg/cache/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace yub::op::informer::cache {
namespace {

using Obj = std::string;

// Records what it is told; can be held at its first call until released.
class Recorder : public EventHandler<Obj> {
 public:
  explicit Recorder(bool block = false) : block_(block) {}
  void OnAdd(const Obj& o) override { Note("add " + o); }
  void OnUpdate(const Obj& a, const Obj& b) override { Note("update " + a + ">" + b); }
  void OnDelete(const Obj& o) override { Note("delete " + o); }

  void Release() {
    std::lock_guard lk(mu_);
    block_ = false;
    cv_.notify_all();
  }
  // Waits until n calls have begun.
  void WaitEntered(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_ >= n; });
  }
  // Waits until n calls were recorded.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  // Counts the call before the hold and records it after, so a held call shows in entered_ but not
  // yet in seen_. The wait gives up mu_, which lets the test thread look and release meanwhile.
  void Note(std::string s) {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !block_; });
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex mu_;
  // Shared by waits on entered_, seen_ and block_, hence notify_all everywhere: a single wake-up
  // could reach a waiter whose condition is still false.
  std::condition_variable cv_;
  bool block_;
  std::size_t entered_ = 0;
  std::vector<std::string> seen_;
};

struct Running {
  SharedProcessor<Obj> p;
  base::Derived stop = base::WithCancel(base::Context::Background());
  std::thread t;
  void Start() { t = std::thread([this] { p.Run(stop.ctx); }); }
  // Run returns only once stop ends, so cancelling must precede the join. The join must finish
  // before the members go, as the thread uses p and stop.
  ~Running() {
    stop.cancel();
    if (t.joinable()) t.join();
  }
};

TEST(ProcessorTest, BlockingHandlerDelaysNeitherTheOtherHandlerNorTheDistributor) {
  auto slow = std::make_shared<Recorder>(true);
  auto fast = std::make_shared<Recorder>();
  Running r;
  r.p.AddListener(std::make_shared<ProcessorListener<Obj>>(slow, 1024));
  r.p.AddListener(std::make_shared<ProcessorListener<Obj>>(fast, 1024));
  r.Start();
  // More than the buffer's first room: it grows.
  std::vector<std::string> want;
  // Makes 9000 notifications. The slow listener's run task swaps its one-slot buffer in when it
  // first takes some, so later ones grow the room from 1 by doubling.
  for (int i = 0; i < 3000; ++i) {
    std::string o = "o" + std::to_string(i);
    r.p.Distribute(AddNotification<Obj>{o});
    r.p.Distribute(UpdateNotification<Obj>{o, o + "'"});
    r.p.Distribute(DeleteNotification<Obj>{o});
    want.insert(want.end(), {"add " + o, "update " + o + ">" + o + "'", "delete " + o});
  }
  // Distribution returned although the slow handler has not finished a single call.
  EXPECT_EQ(fast->WaitFor(want.size()), want);
  // Needed before r is destroyed: its destructor waits for the run task, which stays inside the
  // handler until released.
  slow->Release();
  EXPECT_EQ(slow->WaitFor(want.size()), want);
}

TEST(ProcessorTest, ListenerAddedWhileRunningGetsLaterNotifications) {
  auto first = std::make_shared<Recorder>();
  auto late = std::make_shared<Recorder>();
  Running r;
  r.p.AddListener(std::make_shared<ProcessorListener<Obj>>(first, 1024));
  r.Start();
  r.p.Distribute(AddNotification<Obj>{"a"});
  // By now Run has begun starting listeners under the shared lock, so the next AddListener waits
  // for that to finish and then starts the new listener itself.
  first->WaitFor(1);
  r.p.AddListener(std::make_shared<ProcessorListener<Obj>>(late, 1024));
  r.p.Distribute(AddNotification<Obj>{"b"});
  EXPECT_EQ(late->WaitFor(1), (std::vector<std::string>{"add b"}));
  EXPECT_EQ(first->WaitFor(2), (std::vector<std::string>{"add a", "add b"}));
}

TEST(ProcessorTest, ListenerAddedBeforeRunHoldsTheDistributorUntilRun) {
  auto h = std::make_shared<Recorder>();
  Running r;
  r.p.AddListener(std::make_shared<ProcessorListener<Obj>>(h, 1024));
  auto sent = std::async(std::launch::async, [&] { r.p.Distribute(AddNotification<Obj>{"a"}); });
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // Must come before get(): the distributor waits inside Add, holding the shared lock, until the
  // pop task runs. Run can still enter because it takes that lock shared too.
  r.Start();
  sent.get();
  EXPECT_EQ(h->WaitFor(1), (std::vector<std::string>{"add a"}));
}

TEST(ProcessorTest, BatchesReachEveryListenerInOrder) {
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  Running r;
  // With room for 1, the first batch of 5 grows the buffer to 2, 4, then 8 within one hand-over.
  r.p.AddListener(std::make_shared<ProcessorListener<Obj>>(a, 1));
  r.p.AddListener(std::make_shared<ProcessorListener<Obj>>(b, 1));
  r.Start();
  std::vector<std::string> want;
  for (int round = 0; round < 3; ++round) {
    std::vector<Notification<Obj>> batch;
    for (int i = 0; i < 5; ++i) {
      std::string o = std::to_string(round) + "." + std::to_string(i);
      batch.push_back(AddNotification<Obj>{o});
      want.push_back("add " + o);
    }
    // The first listener gets copies and the last gets the moved originals, so both records must
    // match in full.
    r.p.DistributeAll(std::move(batch));
    r.p.Distribute(DeleteNotification<Obj>{"d" + std::to_string(round)});
    want.push_back("delete d" + std::to_string(round));
  }
  EXPECT_EQ(a->WaitFor(want.size()), want);
  EXPECT_EQ(b->WaitFor(want.size()), want);
}

TEST(ProcessorTest, AtStopWhatIsBufferedIsNotDeliveredAndTheCallInProgressCompletes) {
  auto h = std::make_shared<Recorder>(true);
  ProcessorListener<Obj> l(h, 1024);
  std::thread pop([&] { l.Pop(); });
  std::thread run([&] { l.Run(); });
  // Both go in under one lock, so the run task takes "b" along with "a" and holds it while the
  // handler is blocked; "c" may be taken too or stay buffered.
  l.AddAll(std::vector<Notification<Obj>>{AddNotification<Obj>{"a"}, AddNotification<Obj>{"b"}});
  l.Add(AddNotification<Obj>{"c"});
  h->WaitEntered(1);
  l.Close();
  // Once Pop has returned, run_stop_ is set, so the run task drops "b" after the held call.
  // Releasing earlier could let "b" through.
  pop.join();  // the run task's side is closed now
  h->Release();
  run.join();
  EXPECT_EQ(h->WaitFor(1), (std::vector<std::string>{"add a"}));
}

TEST(ProcessorTest, UnrecognisedNotificationGoesToTheErrorHandlerAndDeliveryGoesOn) {
  auto sink = std::make_shared<base::MemorySink>();
  auto h = std::make_shared<Recorder>();
  Running r;
  r.p.AddListener(std::make_shared<ProcessorListener<Obj>>(h, 1024, ProcessHandlers{base::Logger(sink, 0)}));
  r.Start();
  r.p.Distribute(OtherNotification{"cache.bogus"});
  r.p.Distribute(AddNotification<Obj>{"a"});
  EXPECT_EQ(h->WaitFor(1), (std::vector<std::string>{"add a"}));
  // One run task delivers in order, so the error was logged before "add a" was recorded.
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].error_text, "unrecognized notification: cache.bogus");
}

TEST(ProcessorTest, DistributeAfterStopDoesNothing) {
  auto h = std::make_shared<Recorder>();
  {
    Running r;
    r.p.AddListener(std::make_shared<ProcessorListener<Obj>>(h, 1024));
    r.Start();
    r.stop.cancel();
    // Run has closed the listener by the time it returns, so the Add below finds add_closed_ set.
    r.t.join();
    r.p.Distribute(AddNotification<Obj>{"late"});  // returns, delivers nothing
  }
}

class Faulty : public EventHandler<Obj> {
 public:
  void OnAdd(const Obj&) override { throw std::runtime_error("handler broke"); }
  void OnUpdate(const Obj&, const Obj&) override {}
  void OnDelete(const Obj&) override {}
};

TEST(ProcessorDeathTest, FaultInAHandlerEndsTheProcess) {
  // Runs the death test in a freshly executed child process, since forking alone is unreliable
  // with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fault strikes on the run task after Distribute returns; the sleep keeps the child from
  // stopping the listener first.
  EXPECT_DEATH(
      {
        Running r;
        r.p.AddListener(std::make_shared<ProcessorListener<Obj>>(std::make_shared<Faulty>(), 1024));
        r.Start();
        r.p.Distribute(AddNotification<Obj>{"a"});
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "panic: handler broke");
}

}  // namespace
}  // namespace yub::op::informer::cache
