/*
 * Tests the cache against scripted sources, one per kind, with the informers on a fake clock. The
 * Fixture builds the factory, the sources and the cache; a test scripts a source's lists, starts
 * the cache on a thread of its own because Start blocks while informers run, and wraps calls that
 * depend on the informers' polls in Drive, which moves the clock for them. The cache-sync limit
 * does not follow the fake clock. Lookups before the start return without waiting, so tests of the
 * wait start the cache first.
 */
#include "operator/informer/pkg/cache/informer_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/informer/scripted_lister_watcher.h"

namespace yub::op::informer::cache {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedListerWatcher;
using testing::Widget;
using testing::WidgetKind;

const kube::GroupVersionKind kGadget{"example.com", "v1", "Gadget"};

// Members are destroyed in reverse order, so the cache, whose destructor joins the informers'
// threads, goes while the clock, the log sink and the sources they use still exist.
struct Fixture {
  sync::FakeClock clock;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::mutex mu;
  std::map<kube::GroupVersionKind, std::shared_ptr<ScriptedListerWatcher>> sources;
  std::atomic<int> factory_calls = 0;
  std::unique_ptr<InformerCache> cache;
  base::Derived run = base::WithCancel(base::Context::Background());
  std::thread start;

  explicit Fixture(std::vector<CacheOption> extra = {}) {
    auto factory = std::make_shared<ClientFactoryFunc>(
        [this](const kube::GroupVersionKind& gvk) -> base::Result<std::shared_ptr<ListerWatcher>> {
          ++factory_calls;
          if (gvk.kind == "Refused") return base::Fail(base::Error::New("kind not served"));
          std::this_thread::sleep_for(1ms);  // widens the window for callers racing on a new kind
          return std::static_pointer_cast<ListerWatcher>(Source(gvk));
        });
    std::vector<CacheOption> opts{WithCacheLogger(base::Logger(sink, 0)),
                                  WithInformerOptions({WithKeyFunc(kube::MetaNamespaceKeyFunc), WithClock(&clock)})};
    opts.insert(opts.end(), extra.begin(), extra.end());
    cache = NewInformerCache(factory, opts);
  }
  // The test and the factory's callers share one source per kind, whichever asks first, so a test
  // can script it before the informer exists.
  std::shared_ptr<ScriptedListerWatcher> Source(const kube::GroupVersionKind& gvk) {
    std::lock_guard lk(mu);
    auto& s = sources[gvk];
    if (!s) s = std::make_shared<ScriptedListerWatcher>();
    return s;
  }
  void Start() {
    start = std::thread([this] { cache->Start(run.ctx); });
  }
  // Runs fn on a thread of its own while moving the clock on by the 100 ms polls.
  template <class F>
  auto Drive(F fn) {
    auto fut = std::async(std::launch::async, fn);
    while (fut.wait_for(0s) != std::future_status::ready) {
      // Steps only when a waiter asks for exactly 100 ms, so fake time stands still while the
      // informers are busy. The short bound lets the loop see that fn has finished when nothing
      // polls.
      if (clock.AwaitWaiter([](const sync::FakeClock::Waiter& w) { return w.requested == 100ms; }, 2ms)) {
        clock.Advance(100ms);
      }
    }
    return fut.get();
  }
  // Starts the cache and returns once it runs: an informer made before the start has synced.
  void StartAndSync() {
    // The Gadget informer is what proves the start: with no informer WaitForCacheSync would return
    // true at once, perhaps before the thread had reached Start, and later lookups would then not
    // wait.
    Source(kGadget)->PushList({});
    ASSERT_TRUE(cache->GetInformerForKind(base::Context(), kGadget));
    Start();
    ASSERT_TRUE(Drive([&] { return cache->WaitForCacheSync(base::Context()); }));
  }
  ~Fixture() {
    // With informers running, Start returns only after the run context ends, so the cancel must
    // precede the join. A test that never started the thread, or has joined it already, leaves
    // nothing to join.
    run.cancel();
    if (start.joinable()) start.join();
  }
};

TEST(InformerCacheTest, LateInformerIsRunningAndSyncedWhenTheCallReturns) {
  Fixture f;
  f.Source(WidgetKind())->PushList({Widget("n", "a", "1"), Widget("m", "b", "1")});
  f.Source(kGadget)->PushList({});
  // Made before Start: it does not run yet.
  auto early = f.cache->GetInformerForKind(base::Context(), kGadget);
  ASSERT_TRUE(early);
  EXPECT_EQ(f.Source(kGadget)->WatchCalls(), 0u);
  EXPECT_FALSE((*early)->HasSynced());
  // The informer is not running, so a live context would block here; an ended one gives false.
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_FALSE(f.cache->WaitForCacheSync(ended.ctx));
  f.Start();
  EXPECT_TRUE(f.Drive([&] { return f.cache->WaitForCacheSync(base::Context()); }));
  EXPECT_TRUE((*early)->HasSynced());

  auto late = f.Drive([&] { return f.cache->GetInformerForKind(base::Context(), WidgetKind()); });
  ASSERT_TRUE(late);
  EXPECT_TRUE((*late)->HasSynced());
  int late_runs = 0;
  // The early informer logs "InformerCache.Start" as its context, so only the late one is counted.
  for (const auto& r : f.sink->WithMessage("start")) late_runs += r.Value("context") == "InformerCache.entryForKind";
  EXPECT_EQ(late_runs, 1);

  // Reads go through the kind's reader; a list kind names the item kind plus "List".
  kube::Unstructured got(WidgetKind());
  ASSERT_TRUE(f.cache->Get(base::Context(), {"n", "a"}, got));
  EXPECT_EQ(got.Content()["spec"]["value"], "1");
  // The list's last delta may still be being applied when the informer reports synced.
  auto* widgets = dynamic_cast<GenericInformer*>(*late);
  while (widgets->GetStore().ListKeys().size() < 2) std::this_thread::sleep_for(1ms);
  auto list = NewList(WidgetKind());
  ASSERT_TRUE(f.cache->List(base::Context(), *list));
  EXPECT_EQ(list->Size(), 2u);
  auto wrong = NewList(WidgetKind());
  // Gives the list the item kind, which lacks the "List" ending, so the call is refused before any
  // lookup.
  wrong->SetGroupVersionKind(WidgetKind());
  auto refused = f.cache->List(base::Context(), *wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "non-list type yub::op::informer::cache::List (kind \"example.com/v1, Kind=Widget\") passed as output");
}

TEST(InformerCacheTest, OneFactoryCallForRacingCallersAndNoEntryForARefusal) {
  Fixture f;
  std::vector<std::thread> callers;
  std::vector<kube::Informer*> got(8);
  std::atomic<bool> go = false;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      got[i] = *f.cache->GetInformerForKind(base::Context(), WidgetKind());
    });
  }
  go = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(f.factory_calls, 1);
  for (auto* i : got) EXPECT_EQ(i, got[0]);

  kube::GroupVersionKind refused{"g", "v", "Refused"};
  for (int i = 0; i < 2; ++i) {
    auto r = f.cache->GetInformerForKind(base::Context(), refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "creating listWatcher for type g/v, Kind=Refused: kind not served");
  }
  // One call for the Widget kind and two for the refused one, since a refusal is not remembered.
  EXPECT_EQ(f.factory_calls, 3);
}

TEST(InformerCacheTest, IndexFieldServesExactFieldLists) {
  Fixture f;
  f.Source(WidgetKind())->PushList({Widget("n", "a", "x"), Widget("m", "b", "x"), Widget("n", "c", "y")});
  kube::Unstructured probe(WidgetKind());
  ASSERT_TRUE(f.cache->IndexField(base::Context(), probe, "spec.value", [](const kube::Object& o) {
    return std::vector<std::string>{dynamic_cast<const kube::Unstructured&>(o).Content()["spec"]["value"].get<std::string>()};
  }));
  // An extractor with no values files nothing, and a second index on the same informer must not
  // disturb the first.
  ASSERT_TRUE(f.cache->IndexField(base::Context(), probe, "namespace-free", [](const kube::Object&) {
    return std::vector<std::string>{};
  }));
  f.Start();
  ASSERT_TRUE(f.Drive([&] { return f.cache->WaitForCacheSync(base::Context()); }));
  auto* informer = dynamic_cast<GenericInformer*>(*f.cache->GetInformer(base::Context(), probe));
  while (informer->GetStore().ListKeys().size() < 3) std::this_thread::sleep_for(1ms);
  auto list = NewList(WidgetKind());
  // Without a namespace the lookup covers both "n/a" and "m/b"; with "n" just "a" is left, as "c"
  // holds "y".
  ASSERT_TRUE(f.cache->List(base::Context(), *list, {.field_selector = "spec.value=x"}));
  EXPECT_EQ(list->Size(), 2u);
  ASSERT_TRUE(f.cache->List(base::Context(), *list, {.namespace_ = "n", .field_selector = "spec.value=x"}));
  ASSERT_EQ(list->Size(), 1u);
  EXPECT_EQ(list->At(0).Name(), "a");
}

// A reader that finds the kind's entry made by another caller, whose list is still under way,
// waits for the first sync instead of answering "not found" from the empty store.
TEST(InformerCacheTest, EveryReaderOfANewKindWaitsForItsFirstSync) {
  Fixture f;
  f.StartAndSync();
  auto source = f.Source(WidgetKind());
  source->PushList({Widget("n", "a", "1")});
  std::promise<void> listing, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_list = true;
  source->OnList([&] {
    // Holds the first list only: exchange returns true once. A later list must pass, as setting
    // the promise again would throw.
    if (!first_list.exchange(false)) return;
    listing.set_value();
    released.wait();
  });
  auto get = [&] {
    kube::Unstructured got(WidgetKind());
    auto st = f.cache->Get(base::Context(), {"n", "a"}, got);
    return st ? std::string("found") : st.error().Text();
  };
  auto first = std::async(std::launch::async, get);
  listing.get_future().wait();  // the entry exists; its list has not come back
  auto second = std::async(std::launch::async, get);
  auto list = std::async(std::launch::async, [&] {
    auto l = NewList(WidgetKind());
    auto st = f.cache->List(base::Context(), *l);
    return st ? l->Size() : 0u;
  });
  release.set_value();
  EXPECT_EQ(first.get(), "found");
  EXPECT_EQ(second.get(), "found");
  EXPECT_EQ(list.get(), 1u);
}

// The wait is bounded: a kind whose lists keep failing fails every reader at the limit.
TEST(InformerCacheTest, AReaderOfAKindThatNeverSyncsFailsAtTheSyncLimit) {
  // These 200 ms are real time: the fake clock is not moved while the two lookups wait.
  Fixture f({WithCacheSyncTimeout(200ms)});
  f.StartAndSync();
  f.Source(WidgetKind())->PushListError(base::Error::New("lists refused"));
  const std::string want = "failed waiting for example.com/v1, Kind=Widget Informer to sync";
  auto made = f.cache->GetInformerForKind(base::Context(), WidgetKind());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), want);
  kube::Unstructured got(WidgetKind());
  // The first call made the entry and this one finds it; both paths must end in the same error.
  auto read = f.cache->Get(base::Context(), {"n", "a"}, got);
  EXPECT_FALSE(read);
  if (!read) {
    EXPECT_EQ(read.error().Text(), want);
  }
  // The informer sleeps out its back-off on the clock: move it on until the run has ended.
  f.run.cancel();
  // Joined on another thread so that this one can move the clock. The longest back-off is 100 ms
  // doubled ten times, 102.4 s, so a 200 s step ends any such sleep.
  auto joined = std::async(std::launch::async, [&] { f.start.join(); });
  while (joined.wait_for(0s) != std::future_status::ready) {
    if (f.clock.AwaitWaiter([](const sync::FakeClock::Waiter&) { return true; }, 2ms)) f.clock.Advance(200s);
  }
}

TEST(InformerCacheTest, EmptyCacheAndAnInformerThatCannotSyncBeforeTheStop) {
  Fixture f;
  EXPECT_TRUE(f.cache->WaitForCacheSync(base::Context()));
  EXPECT_TRUE(f.cache->Start(f.run.ctx));  // no informer: returns at once
  f.run.cancel();
  // The cache has been started and stopped, so the lookup fails at once instead of waiting out the
  // two-minute limit.
  auto r = f.cache->GetInformerForKind(base::Context(), WidgetKind());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed waiting for example.com/v1, Kind=Widget Informer to sync");
  // The entry stays: the next lookup returns it without waiting.
  EXPECT_TRUE(f.cache->GetInformerForKind(base::Context(), WidgetKind()));
  EXPECT_EQ(f.factory_calls, 1);
}

}  // namespace
}  // namespace yub::op::informer::cache
