#include "operator/informer/pkg/cache/informer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/informer/scripted_lister_watcher.h"

namespace yub::op::informer::cache {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedListerWatcher;
using testing::Widget;

std::string Show(const ObjPtr& o) {
  const auto& u = dynamic_cast<const kube::Unstructured&>(*o);
  return o->Namespace() + "/" + o->Name() + "=" + u.Content()["spec"]["value"].get<std::string>();
}

// Records what it is told, in order.
class Recorder : public kube::ResourceEventHandler {
 public:
  void OnAdd(const ObjPtr& o) override { Note("add " + Show(o)); }
  void OnUpdate(const ObjPtr& a, const ObjPtr& b) override { Note("update " + Show(a) + ">" + Show(b)); }
  void OnDelete(const ObjPtr& o) override { Note("delete " + Show(o)); }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::size_t Count() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  void Note(std::string s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// An informer over a scripted source on a fake clock, run on a thread of its own.
struct Harness {
  sync::FakeClock clock;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<ScriptedListerWatcher> lw = std::make_shared<ScriptedListerWatcher>();
  std::unique_ptr<GenericInformer> informer;
  sync::Signal stop;
  std::atomic<bool> finished = false;
  std::thread run;

  explicit Harness(std::vector<Option> opts = {}) {
    opts.insert(opts.begin(), {WithLogger(base::Logger(sink, 2)), WithKeyFunc(kube::MetaNamespaceKeyFunc),
                               WithClock(&clock)});
    informer = NewGenericInformer(lw, opts);
  }
  void Start() {
    run = std::thread([this] {
      informer->Run(stop.Ctx());
      finished = true;
    });
  }
  // Moves the clock on by the 100 ms polls until `done` holds.
  template <class F>
  void DriveUntil(F done) {
    for (int i = 0; i < 100000 && !done(); ++i) {
      if (clock.AwaitWaiter([](const sync::FakeClock::Waiter& w) { return w.requested == 100ms; }, 2ms)) {
        clock.Advance(100ms);
      }
    }
    ASSERT_TRUE(done());
  }
  // Waits (real time, without moving the clock) until `done` holds; the limit only keeps a
  // broken test from hanging.
  template <class F>
  void WaitUntil(F done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done());
  }
  void WaitSleepAndAdvance() {
    sync::FakeClock::Waiter got{};
    ASSERT_TRUE(clock.AwaitWaiter([&](const sync::FakeClock::Waiter& w) {
      if (w.sleep) got = w;
      return w.sleep;
    }));
    clock.Advance(got.requested);
  }
  std::size_t Stored() { return informer->GetStore().ListKeys().size(); }
  void Stop() {
    stop.Set();
    // A back-off sleep does not watch the stop: move time on until Run has returned.
    while (!finished) {
      clock.AwaitWaiter([](const sync::FakeClock::Waiter&) { return true; }, 2ms);
      clock.Advance(200s);
    }
    if (run.joinable()) run.join();
  }
  ~Harness() { Stop(); }
};

TEST(GenericInformerTest, FailingListsBackOffByDoublingThenStartOver) {
  Harness h;
  h.lw->PushListError(base::Error::New("boom"));
  std::mutex mu;
  std::vector<sync::TimePoint> lists;
  h.lw->OnList([&] {
    std::lock_guard lk(mu);
    lists.push_back(h.clock.Now());
  });
  h.Start();
  // Eleven sleeps of the first series, then the first of the next one.
  for (int i = 0; i < 12; ++i) h.WaitSleepAndAdvance();
  for (int i = 0; i < 100000 && h.lw->ListCalls() < 14; ++i) std::this_thread::sleep_for(1ms);
  // A stop during a back-off sleep is seen after the sleep: no further cycle.
  ASSERT_TRUE(h.clock.AwaitWaiter([](const sync::FakeClock::Waiter& w) { return w.sleep && w.requested == 200ms; }));
  h.Stop();
  EXPECT_EQ(h.lw->ListCalls(), 14u);
  std::vector<std::chrono::milliseconds> gaps;
  for (std::size_t i = 1; i < 14; ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(lists[i] - lists[i - 1]));
  }
  std::vector<std::chrono::milliseconds> want;
  for (int i = 0; i < 11; ++i) want.push_back(100ms * (1 << i));
  want.push_back(0ms);  // the thirteenth at once
  want.push_back(100ms);
  EXPECT_EQ(gaps, want);
  EXPECT_FALSE(h.informer->HasSynced());
  auto failures = h.sink->WithMessage("listWatch loop");
  EXPECT_EQ(failures.size(), h.lw->ListCalls());
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures[0].error_text, "processList: listing: boom");
}

TEST(GenericInformerTest, ErrorAndUnknownEventsEndTheCycleAndObjectlessEventsAreIgnored) {
  Harness h;
  h.lw->PushList({});
  h.Start();
  h.DriveUntil([&] { return h.informer->HasSynced(); });
  // No object: ignored, the cycle goes on.
  h.lw->WatchChannel(1).Send({kube::kAdded, nullptr, {}});
  h.lw->Send(1, kube::kError, Widget("n", "bad"));
  h.WaitSleepAndAdvance();
  h.lw->Send(2, kube::kBookmark, Widget("n", "mark"));
  h.WaitSleepAndAdvance();
  // An API server's error event carries its Status as the error.
  h.lw->WatchChannel(3).Send({kube::kError, nullptr, base::Error::New("too old resource version")});
  h.WaitSleepAndAdvance();
  h.lw->WatchChannel(4);
  h.Stop();
  auto failures = h.sink->WithMessage("listWatch loop");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_TRUE(failures[0].error_text.starts_with("processWatch: received error event for object: {"))
      << failures[0].error_text;
  EXPECT_NE(failures[0].error_text.find("\"bad\""), std::string::npos);
  EXPECT_EQ(failures[1].error_text, "processWatch: unknown event type: BOOKMARK");
  EXPECT_EQ(failures[2].error_text, "processWatch: received error event for object: too old resource version");
  auto& m = h.informer->Metrics();
  EXPECT_EQ(m.EnqueuedEventsTotal.Add({{"kind", h.informer->Kind()}, {"event_type", "Error"}}).Value(), 2);
  EXPECT_EQ(m.EnqueuedEventsTotal.Add({{"kind", h.informer->Kind()}, {"event_type", "Unknown"}}).Value(), 1);
  EXPECT_EQ(m.EnqueuedEventsTotal.Add({{"kind", h.informer->Kind()}, {"event_type", "Added"}}).Value(), 0);
}

// A failed watch (refused, or a 410 as an "ERROR" event) is followed by a relist: the next
// cycle lists into the store first and then watches from the list's version, so that changes
// keep arriving while every watch fails; the back-off between the cycles stays.
TEST(GenericInformerTest, AFailedWatchIsFollowedByARelistAndAWatchFromItsVersion) {
  Harness h;
  h.lw->PushList({Widget("n", "a")});
  h.lw->PushList({Widget("n", "a"), Widget("n", "b")});
  h.lw->PushWatchError(base::Error::New("the server has asked for the client to provide credentials"));
  h.lw->PushWatchError(base::Error::New("too old resource version: 1 (7)"));
  h.Start();
  h.WaitSleepAndAdvance();  // the first watch was refused before anything was listed
  h.WaitUntil([&] { return h.informer->HasSynced(); });
  EXPECT_EQ(h.Stored(), 1u);
  h.WaitSleepAndAdvance();  // the relist's watch was refused too
  h.WaitUntil([&] { return h.Stored() == 2; });
  h.WaitUntil([&] { return h.lw->Calls().size() == 5; });
  EXPECT_EQ(h.lw->Calls(), (std::vector<std::string>{"watch", "list", "watch@1", "list", "watch@2"}));
  // A 410 on the running watch: a relist again.
  h.lw->WatchChannel(1).Send({kube::kError, nullptr, base::Error::New("too old resource version: 2 (9)")});
  h.WaitSleepAndAdvance();
  h.WaitUntil([&] { return h.lw->Calls().size() == 7; });
  EXPECT_EQ(h.lw->Calls()[5], "list");
  EXPECT_EQ(h.lw->Calls()[6], "watch@3");
  // A cycle whose watch ends without error goes back to watching first.
  h.lw->WatchChannel(2).Close();
  h.WaitUntil([&] { return h.lw->Calls().size() == 9; });
  EXPECT_EQ(h.lw->Calls()[7], "watch");
  EXPECT_EQ(h.lw->Calls()[8], "list");
  h.Stop();
  EXPECT_EQ(h.sink->WithMessage("listWatch loop").size(), 3u);
}

TEST(GenericInformerTest, ResyncPeriodRelistsAndUpdatesEveryObjectEachPeriod) {
  Harness h({WithResyncPeriod(10min)});
  auto rec = std::make_shared<Recorder>();
  h.informer->AddEventHandler(rec);
  h.lw->PushList({Widget("n", "a", "1"), Widget("n", "b", "1")});
  h.Start();
  // A listed object reaches the handler without the clock moving. Each 100 ms poll step is
  // taken only after that: steps taken while a loaded machine has not got the list through
  // yet add up to the resync period and fire the timer early.
  h.WaitUntil([&] { return rec->Count() == 2; });
  h.DriveUntil([&] { return h.informer->HasSynced(); });
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(h.clock.AwaitWaiter([](const sync::FakeClock::Waiter& w) { return w.requested == 10min; }));
    h.clock.Advance(10min);
    h.WaitUntil([&] { return rec->Count() == 2 + 2u * round; });
  }
  EXPECT_EQ(rec->Seen(), (std::vector<std::string>{"add n/a=1", "add n/b=1", "update n/a=1>n/a=1", "update n/b=1>n/b=1",
                                                   "update n/a=1>n/a=1", "update n/b=1>n/b=1"}));
  EXPECT_EQ(h.lw->ListCalls(), 3u);
  EXPECT_EQ(h.sink->WithMessage("returning due to resync").size(), 2u);
  EXPECT_TRUE(h.sink->WithMessage("listWatch loop").empty());
}

TEST(GenericInformerTest, WatchEventsAndTombstonesReachTheStoreAndHandlersInOrder) {
  Harness h;
  auto rec = std::make_shared<Recorder>();
  h.informer->AddEventHandler(rec);
  h.lw->PushList({Widget("n", "a", "1"), Widget("n", "b", "1")});
  h.Start();
  h.DriveUntil([&] { return rec->Count() == 2; });
  h.lw->Send(1, kube::kModified, Widget("n", "a", "2"));
  h.lw->Send(1, kube::kAdded, Widget("n", "c", "1"));
  h.lw->Send(1, kube::kDeleted, Widget("n", "c", "1"));
  // Unknown to store and queue: nothing applied, still counted.
  h.lw->Send(1, kube::kDeleted, Widget("n", "ghost", "1"));
  h.DriveUntil([&] { return rec->Count() == 5; });
  // The stream closes: the next cycle starts at once and lists again; b has vanished.
  h.lw->PushList({Widget("n", "a", "3")});
  h.lw->WatchChannel(1).Close();
  h.DriveUntil([&] { return rec->Count() == 7; });
  auto seen = rec->Seen();
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5),
            (std::vector<std::string>{"add n/a=1", "add n/b=1", "update n/a=1>n/a=2", "add n/c=1", "delete n/c=1"}));
  std::vector<std::string> relist(seen.begin() + 5, seen.end());
  std::sort(relist.begin(), relist.end());
  EXPECT_EQ(relist, (std::vector<std::string>{"delete n/b=1", "update n/a=2>n/a=3"}));
  EXPECT_EQ(h.informer->GetStore().ListKeys(), std::vector<std::string>{"n/a"});
  auto& m = h.informer->Metrics();
  std::string kind = h.informer->Kind();
  EXPECT_EQ(m.EnqueuedEventsTotal.Add({{"kind", kind}, {"event_type", "Deleted"}}).Value(), 2);
  EXPECT_EQ(m.StoreItems.Add({{"kind", kind}}).Value(), 1);
  EXPECT_EQ(m.RequestsTotal.Add({{"kind", kind}}).Value(), 4);
  EXPECT_TRUE(h.sink->WithMessage("listWatch loop").empty());
}

TEST(GenericInformerTest, HandlerAddedWhileRunningFirstGetsEveryStoredObject) {
  Harness h;
  h.lw->PushList({Widget("n", "a"), Widget("n", "b"), Widget("n", "c")});
  EXPECT_TRUE(h.informer->AddIndexers({{"namespace", kube::MetaNamespaceIndexFunc}}));
  h.Start();
  h.DriveUntil([&] { return h.informer->HasSynced() && h.Stored() == 3; });
  auto rec = std::make_shared<Recorder>();
  h.informer->AddEventHandler(rec);
  h.lw->Send(1, kube::kModified, Widget("n", "a", "2"));
  h.DriveUntil([&] { return rec->Count() == 4; });
  auto seen = rec->Seen();
  std::vector<std::string> first(seen.begin(), seen.begin() + 3);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"add n/a=", "add n/b=", "add n/c="}));
  EXPECT_EQ(seen[3], "update n/a=>n/a=2");

  auto late = h.informer->AddIndexers({{"other", kube::MetaNamespaceIndexFunc}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "cannot add indexers to running index");
  EXPECT_EQ(h.informer->AddEventHandlerWithResyncPeriod(rec, 1s).error().Text(), "not supported");
  EXPECT_EQ(h.informer->LastSyncResourceVersion().error().Text(), "not supported");

  h.Stop();
  h.informer->AddEventHandler(std::make_shared<Recorder>());
  EXPECT_EQ(h.sink->WithMessage("handler was not added to shared informer because it has stopped already").size(), 1u);
}

TEST(GenericInformerTest, LongListsAndWatchStreamsArriveWholeAndInOrder) {
  Harness h;
  auto rec = std::make_shared<Recorder>();
  h.informer->AddEventHandler(rec);
  const int n = 1500;  // more than a batch of the queues and the watch
  std::vector<std::shared_ptr<kube::Object>> items;
  std::vector<std::string> want;
  for (int i = 0; i < n; ++i) {
    items.push_back(Widget("n", "o" + std::to_string(i), "1"));
    want.push_back("add n/o" + std::to_string(i) + "=1");
  }
  h.lw->PushList(items);
  h.Start();
  h.DriveUntil([&] { return h.informer->HasSynced(); });
  // Synced only once every earlier listed object had been stored.
  EXPECT_GE(h.Stored(), static_cast<std::size_t>(n - 1));
  for (int i = 0; i < n; ++i) {
    std::string name = "o" + std::to_string(i);
    h.lw->Send(1, kube::kModified, Widget("n", name, "2"));
    want.push_back("update n/" + name + "=1>n/" + name + "=2");
    if (i % 3 == 0) {
      h.lw->Send(1, kube::kDeleted, Widget("n", name, "2"));
      want.push_back("delete n/" + name + "=2");
    }
  }
  h.DriveUntil([&] { return rec->Count() >= want.size(); });
  EXPECT_EQ(rec->Seen(), want);
  EXPECT_EQ(h.Stored(), static_cast<std::size_t>(n - n / 3));
}

TEST(GenericInformerTest, DuplicateKeysInAListAreSkippedAndCounted) {
  Harness h;
  h.lw->PushList({Widget("n", "a", "1"), Widget("n", "a", "2"), Widget("n", "b")});
  h.Start();
  h.DriveUntil([&] { return h.informer->HasSynced() && h.Stored() == 2; });
  EXPECT_EQ(h.sink->WithMessage("skipping 1 duplicate keys").size(), 1u);
  auto& m = h.informer->Metrics();
  std::string kind = h.informer->Kind();
  EXPECT_EQ(kind, "yub::testing::ScriptedListerWatcher");
  EXPECT_EQ(m.DuplicateKeysTotal.Add({{"kind", kind}, {"event_type", "Sync"}}).Value(), 1);
  EXPECT_EQ(m.EnqueuedEventsTotal.Add({{"kind", kind}, {"event_type", "Sync"}}).Value(), 2);
  EXPECT_EQ(m.HasSynced.Add({{"kind", kind}}).Value(), 1);
  kube::Unstructured got;
  auto stored = h.informer->GetStore().GetByKey("n/a");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(Show(*stored), "n/a=1");
}

TEST(GenericInformerTest, RegistryHoldsOnlyTheQueueDepthGaugeAndOnlyDuringACycle) {
  Harness h;
  EXPECT_TRUE(h.informer->Metrics().Gatherer()->Gather().empty());
  h.lw->PushList({Widget("n", "a")});
  h.Start();
  h.DriveUntil([&] { return h.informer->HasSynced() && h.Stored() == 1; });
  auto fams = h.informer->Metrics().Gatherer()->Gather();
  ASSERT_EQ(fams.size(), 1u);
  EXPECT_EQ(fams[0].name, "informer_queue_depth");
  ASSERT_EQ(fams[0].metric.size(), 1u);
  EXPECT_EQ(fams[0].metric[0].gauge.value, 0);
  h.Stop();
  EXPECT_TRUE(h.informer->Metrics().Gatherer()->Gather().empty());
}

TEST(GenericInformerTest, AListThatNeverReturnsHoldsTheCycleUntilStop) {
  Harness h;
  auto rec = std::make_shared<Recorder>();
  h.informer->AddEventHandler(rec);
  h.lw->PushListHang();
  h.Start();
  h.lw->Send(1, kube::kAdded, Widget("n", "a"));
  h.clock.Advance(1h);
  EXPECT_FALSE(h.informer->HasSynced());
  EXPECT_EQ(rec->Count(), 0u);
  h.Stop();
  EXPECT_EQ(rec->Count(), 0u);
  EXPECT_EQ(h.sink->WithMessage("done").back().Value("context"), "informer.Run");
}

TEST(DecorateKeyFuncTest, KeysDeltaListsAndTombstonesAndDecoratesOnce) {
  auto key = DecorateKeyFunc(DecorateKeyFunc(kube::MetaNamespaceKeyFunc));
  Deltas d{{queue::kAdded, ObjPtr(Widget("n", "old"))}, {queue::kUpdated, ObjPtr(Widget("n", "new"))}};
  EXPECT_EQ(*key(d), "n/new");
  EXPECT_EQ(*key(Tombstone{"gone/key", std::nullopt}), "gone/key");
  EXPECT_EQ(*key(*Widget("", "bare")), "bare");
  auto empty = key(Deltas{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "couldn't create key for object []: 0 length Deltas object; can't get key");
}

}  // namespace
}  // namespace yub::op::informer::cache
