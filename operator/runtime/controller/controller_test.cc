/*
 * Drives a real controller against a fake cache. Events emitted on a fake informer pass through a
 * Kind source, its predicates and an event handler into the queue, and a scripted reconciler
 * records the requests that come out. The fixture runs Start on a task of its own, and TearDown
 * cancels its context and expects success. Tests of delays put a fake clock in the options and
 * wait for a sleeper before advancing it, so they depend on exact steps of that clock.
 */
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "operator/base/log.h"
#include "operator/kube/types.h"
#include "operator/runtime/controller/controller.h"
#include "operator/runtime/controller/cache_stand.h"

namespace yub::op::runtime::controller {
namespace {

using namespace std::chrono_literals;
using testing::FakeCache;

std::shared_ptr<kube::ConfigMap> Cm(const std::string& ns, const std::string& name, const std::string& v = "") {
  auto cm = std::make_shared<kube::ConfigMap>();
  cm->Meta().namespace_ = ns;
  cm->Meta().name = name;
  cm->data["v"] = v;
  return cm;
}

// A reconciler whose answers the test scripts; it records every request and checks that no two
// reconciles overlap.
class Recorder : public Reconciler {
 public:
  // Gets the request and the zero-based index of the call, counted over all requests. The worker
  // reads it without a lock, so a test sets it before Run.
  std::function<base::Result<Result>(const Request&, int call)> answer = [](const Request&, int) {
    return Result{};
  };

  base::Result<Result> Reconcile(const base::Context&, const Request& req, const base::Logger& log) override {
    // fetch_add returns the count before the increment: anything but 0 means another reconcile is
    // still between here and the decrement. The flag is never cleared, so one overlap is enough.
    if (running_.fetch_add(1) != 0) overlapped_ = true;
    log.Info("Reconciling");
    int call;
    {
      std::lock_guard g(mu_);
      call = static_cast<int>(calls_.size());
      calls_.push_back(req);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // widen any overlap
    // Lowered before the answer runs, so an answer that throws can't leave the count raised.
    running_.fetch_sub(1);
    cv_.notify_all();
    return answer(req, call);
  }

  // Waits (real time, bounded) for n calls in all.
  bool WaitFor(std::size_t n) {
    // The predicate is checked before sleeping, so calls already recorded count. A call is
    // recorded before its answer runs, so true doesn't mean that the nth reconcile has finished.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return calls_.size() >= n; });
  }
  std::vector<Request> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  bool Overlapped() const { return overlapped_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> calls_;
  std::atomic<int> running_{0};
  std::atomic<bool> overlapped_{false};
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { recorder = std::make_shared<Recorder>(); }
  void TearDown() override { Stop(); }

  // A controller of ConfigMaps on the fake cache, started.
  void Run(Options opts = {}) {
    opts.metrics = metrics;
    auto c = Controller::New("configmap", recorder, std::move(opts), base::Logger(sink, 2));
    ASSERT_TRUE(c) << c.error().Text();
    controller = std::move(*c);
    ASSERT_TRUE(controller->Watch(std::make_shared<Kind>(cache, kube::ConfigMap::Kind()),
                                  std::make_shared<EnqueueRequestForObject>()));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    // Start blocks until the context ends, so it needs a thread of its own; a deferred task would
    // not begin until get().
    run = std::async(std::launch::async, [this, ctx] { return controller->Start(ctx); });
    // Started once the informer has the controller's handler.
    for (int i = 0; i < 2000 && cache.Informer(kube::ConfigMap::Kind()).Handlers() == 0; ++i) {
      // 2000 rounds of 5 ms bound the wait to about ten seconds.
      std::this_thread::sleep_for(5ms);
    }
  }
  // May be called twice: get() leaves the future invalid and stop is reset, so TearDown does
  // nothing after a test's own Stop.
  void Stop() {
    if (stop) stop();
    if (run.valid()) {
      EXPECT_TRUE(run.get());
    }
    stop = nullptr;
  }
  testing::FakeInformer& Configmaps() { return cache.Informer(kube::ConfigMap::Kind()); }

  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  prometheus::Registry registry;
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>(registry);
  // Declared before the controller and so destroyed after it: Kind sources keep a reference to the
  // cache.
  FakeCache cache;
  std::shared_ptr<Recorder> recorder;
  std::unique_ptr<Controller> controller;
  std::function<void()> stop;
  std::future<base::Status> run;
};

TEST_F(ControllerTest, ReconcilesEachChangeOnceWithTheRequestInItsLogger) {
  Run();
  for (const char* n : {"a", "b", "c"}) Configmaps().EmitAdd(Cm("ns", n));
  ASSERT_TRUE(recorder->WaitFor(3));
  // Sent after the first three calls were seen, so ns/b is no longer waiting in the queue and the
  // update must bring a fourth call.
  Configmaps().EmitUpdate(Cm("ns", "b", "2"));
  ASSERT_TRUE(recorder->WaitFor(4));
  auto calls = recorder->Calls();
  EXPECT_EQ(calls, (std::vector<Request>{{"ns", "a"}, {"ns", "b"}, {"ns", "c"}, {"ns", "b"}}));

  std::vector<std::string> logged;
  for (auto& r : sink->WithMessage("Reconciling")) {
    logged.push_back(r.Value("request"));
    EXPECT_EQ(r.Value("controller"), "configmap");
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"ns/a", "ns/b", "ns/c", "ns/b"}));
  // WaitFor can return while the last reconcile is still running. Start returns once it has
  // finished, so stopping first makes the metrics below final.
  Stop();
  EXPECT_EQ(recorder->Calls().size(), 4u);

  auto text = prometheus::TextSerializer().Serialize(registry.Collect());
  EXPECT_NE(text.find(R"(controller_runtime_reconcile_total{controller="configmap",result="success"} 4)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(workqueue_depth{name="configmap"} 0)"), std::string::npos) << text;
}

TEST_F(ControllerTest, RequeueAfterComesBackNoSooner) {
  auto clock = std::make_shared<informer::sync::FakeClock>();
  // Only the first call asks to come back; its positive delay counts although requeue is false.
  recorder->answer = [](const Request&, int call) { return call == 0 ? Result{false, 200ms} : Result{}; };
  Run({.clock = clock});
  Configmaps().EmitAdd(Cm("ns", "a"));
  ASSERT_TRUE(recorder->WaitFor(1));
  // The delay must be pending on the fake clock before time moves, or it would be measured from a
  // later moment.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(199ms);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(recorder->Calls().size(), 1u);
  // 199 ms + 1 ms reaches the requested 200 ms exactly.
  clock->Advance(1ms);
  ASSERT_TRUE(recorder->WaitFor(2));
}

TEST_F(ControllerTest, ErrorsAndThrownExceptionsAreRetriedWithGrowingDelays) {
  auto clock = std::make_shared<informer::sync::FakeClock>();
  // Counts the calls for ns/a alone, because the index passed to the answer also counts ns/other.
  // Calls 0 and 2 fail, call 1 throws and call 3 succeeds, which makes three retries.
  auto a_calls = std::make_shared<int>(0);
  recorder->answer = [a_calls](const Request& r, int) -> base::Result<Result> {
    if (r.name != "a") return Result{};
    const int n = (*a_calls)++;
    if (n == 1) throw std::runtime_error("boom");
    if (n < 3) return base::Fail(base::Error::New("not yet"));
    return Result{};
  };
  Run({.clock = clock});
  Configmaps().EmitAdd(Cm("ns", "a"));
  ASSERT_TRUE(recorder->WaitFor(1));
  std::size_t calls = 1;
  for (auto delay : {5ms, 10ms, 20ms}) {
    // True in the second round only: calls goes from 1 to 2 in the first, then to 3 with ns/other
    // and 4 with the retry, and the last round ends at 5.
    if (calls == 2) {
      // After the exception the controller goes on serving other requests.
      Configmaps().EmitAdd(Cm("ns", "other"));
      ASSERT_TRUE(recorder->WaitFor(++calls));
    }
    ASSERT_TRUE(clock->WaitForSleepers(1));
    // Stops 1 ms short of the back-off, for example at 4 of 5 ms; the retry must still be sleeping
    // then, and the last millisecond releases it.
    clock->Advance(delay - 1ms);
    ASSERT_TRUE(clock->WaitForSleepers(1));
    EXPECT_EQ(recorder->Calls().size(), calls) << "retried before " << delay.count() << " ms";
    clock->Advance(1ms);
    ASSERT_TRUE(recorder->WaitFor(++calls));
  }
  auto errors = sink->WithMessage("Reconciler error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].error_text, "not yet");
  // The exception is the second failure, so it comes second in the log, its text wrapped as a
  // recovered panic.
  EXPECT_EQ(errors[1].error_text, "panic: boom [recovered]");
  EXPECT_EQ(errors[1].Value("request"), "ns/a");
  auto text = prometheus::TextSerializer().Serialize(registry.Collect());
  EXPECT_NE(text.find(R"(controller_runtime_reconcile_errors_total{controller="configmap"} 3)"), std::string::npos)
      << text;
}

TEST_F(ControllerTest, NeverRunsTwoReconcilesAtOnce) {
  Run();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([this, p] {
      // The names p * 50 + i run from 0 to 199 without repeats, so no two adds can be merged and
      // exactly 200 calls are due.
      for (int i = 0; i < 50; ++i) Configmaps().EmitAdd(Cm("ns", std::to_string(p * 50 + i)));
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(recorder->WaitFor(200));
  EXPECT_FALSE(recorder->Overlapped());
}

TEST_F(ControllerTest, RunTimeWatchFiltersEventsAndMapsThemToRequests) {
  Run();
  auto secrets = std::make_shared<Kind>(cache, kube::Secret::Kind());
  auto preds = std::make_shared<PredicateFuncs>();
  // Refuses creates; update and delete stay unset and so pass.
  preds->create = [](const CreateEvent&) { return false; };
  preds->generic = [](const GenericEvent&) { return false; };
  auto handler = EnqueueRequestsFromMapFunc([](const kube::Object& o) {
    // An object without the label maps to no request at all.
    if (o.Meta().labels.count("app") == 0) return std::vector<Request>{};
    return std::vector<Request>{{o.Namespace(), o.Meta().labels.at("app")}};
  });
  ASSERT_TRUE(controller->Watch(secrets, handler, {preds}));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::CancelOnExit release(cancel);
  // Success implies that the informer already has the handler, so the events emitted below can't
  // be missed.
  ASSERT_TRUE(secrets->WaitForSync(ctx));

  auto s = std::make_shared<kube::Secret>();
  s->Meta().namespace_ = "ns";
  s->Meta().name = "s1";
  s->Meta().labels["app"] = "owner";
  auto& informer = cache.Informer(kube::Secret::Kind());
  informer.EmitAdd(s);  // dropped
  informer.EmitUpdate(s);
  // Waiting here keeps the delete's request from merging with the update's, as both map to
  // ns/owner.
  ASSERT_TRUE(recorder->WaitFor(1));
  informer.EmitDelete(s);
  ASSERT_TRUE(recorder->WaitFor(2));
  EXPECT_EQ(recorder->Calls(), (std::vector<Request>{{"ns", "owner"}, {"ns", "owner"}}));
}

TEST_F(ControllerTest, WatchThatNeverSyncsFailsItsWaitAndTheControllerGoesOn) {
  Run();
  cache.Informer(kube::Secret::Kind()).synced = false;
  auto secrets = std::make_shared<Kind>(cache, kube::Secret::Kind());
  ASSERT_TRUE(controller->Watch(secrets, std::make_shared<EnqueueRequestForObject>()));
  // The wait ends through this real-time limit, since the informer never reports sync.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  base::CancelOnExit release(cancel);
  auto s = secrets->WaitForSync(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "timed out waiting for cache to be synced for Kind /v1, Kind=Secret");

  cache.Refuse(kube::Deployment::Kind());
  auto deployments = std::make_shared<Kind>(cache, kube::Deployment::Kind());
  // Watch succeeds even for a refused kind: the source asks for its informer on another thread and
  // keeps the error for WaitForSync.
  ASSERT_TRUE(controller->Watch(deployments, std::make_shared<EnqueueRequestForObject>()));
  // The background context never ends, so only the stored start error can end this wait.
  auto d = deployments->WaitForSync(base::Context::Background());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "refused kind apps/v1, Kind=Deployment");

  Configmaps().EmitAdd(Cm("ns", "a"));
  ASSERT_TRUE(recorder->WaitFor(1));
}

TEST_F(ControllerTest, StartFailsWhenItsSourcesDoNotSyncInTime) {
  Configmaps().synced = false;
  // Built without Run, because the fixture's Stop expects Start to succeed.
  auto c = Controller::New("configmap", recorder, {.cache_sync_timeout = 200ms}, base::Logger(sink, 0));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Watch(std::make_shared<Kind>(cache, kube::ConfigMap::Kind()),
                          std::make_shared<EnqueueRequestForObject>()));
  // Called on the test's own thread: the 200 ms sync limit makes it return without a cancel.
  auto s = (*c)->Start(base::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "failed to wait for configmap caches to sync: timed out waiting for cache to be synced for Kind "
            "/v1, Kind=ConfigMap");
  EXPECT_FALSE((*c)->Start(base::Context::Background()));  // once only
}

TEST(Handlers, EnqueueTheObjectOrWhatItMapsTo) {
  workqueue::Queue<Request> q(std::make_shared<workqueue::ItemExponentialFailureRateLimiter<Request>>(0ms, 0ms));
  EnqueueRequestForObject own;
  // The names differ, so both requests are added, the new object's first.
  own.Update({Cm("a", "old"), Cm("a", "new")}, q);
  own.Delete({Cm("a", "gone")}, q);
  auto mapped = EnqueueRequestsFromMapFunc([](const kube::Object& o) {
    return std::vector<Request>{{"x", "owner"}, {"x", o.Name()}};
  });
  // The function returns x/owner and x/same for the old and for the new object; of these four
  // requests two are added.
  mapped->Update({Cm("a", "same"), Cm("a", "same")}, q);
  std::vector<Request> got;
  while (q.Len() > 0) got.push_back(*q.Get());
  EXPECT_EQ(got, (std::vector<Request>{{"a", "new"}, {"a", "old"}, {"a", "gone"}, {"x", "owner"}, {"x", "same"}}));
}

}  // namespace
}  // namespace yub::op::runtime::controller
