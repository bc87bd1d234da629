// The controller runtime against plain code doing the same work.
//
// Work queue: 1,000,000 adds over 10,000 keys from 8 producers to one worker that takes and
// finishes items until every add is drained, against a mutex, a deque and a set of pending keys.
// Items per second counts adds.
//
// Reconcile loop: a controller applying 1,000 ConfigMaps (server-side apply through the apply
// engine, reads from the cache) on the in-process fake API server, against a loop making one GET
// and one apply per object on the same fake. The first pass creates them, the steady pass finds
// nothing to change; "requests" counts what reached the server in the pass (watches aside),
// "writes" the applies that were not dry runs.
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "operator/kube/apply.h"
#include "operator/kube/types.h"
#include "operator/runtime/manager/builder.h"
#include "operator/runtime/manager/manager.h"
#include "operator/runtime/workqueue/queue.h"
#include "testing/kube_fake/api_server.h"

namespace {

using namespace yub::op::runtime::workqueue;

constexpr int kProducers = 8;
constexpr int kAdds = 1'000'000;
constexpr int kKeys = 10'000;

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < kKeys; ++i) k.push_back("plr-yub/object-" + std::to_string(i));
    return k;
  }();
  return keys;
}

// The reference: merges pending keys, nothing else.
class PlainQueue {
 public:
  void Add(const std::string& k) {
    std::lock_guard g(mu_);
    if (!pending_.insert(k).second) return;
    q_.push_back(k);
    cv_.notify_one();
  }
  std::optional<std::string> Get() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || done_; });
    if (q_.empty()) return std::nullopt;
    std::string k = std::move(q_.front());
    q_.pop_front();
    pending_.erase(k);
    return k;
  }
  void Done(const std::string&) {}
  void ShutDown() {
    std::lock_guard g(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  std::set<std::string> pending_;
  bool done_ = false;
};

template <class Q>
void Run(Q& q) {
  std::thread worker([&] {
    while (auto k = q.Get()) q.Done(*k);
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      const auto& keys = Keys();
      for (int i = p; i < kAdds; i += kProducers) {
        q.Add(keys[static_cast<std::size_t>((static_cast<long long>(i) * 7919) % kKeys)]);
      }
    });
  }
  for (auto& t : producers) t.join();
  // Drained once the worker has taken everything added.
  q.ShutDownWhenEmpty();
  worker.join();
}

struct Ours : Queue<std::string> {
  Ours() : Queue<std::string>(std::make_shared<ItemExponentialFailureRateLimiter<std::string>>(Duration(0), Duration(0))) {}
  void ShutDownWhenEmpty() {
    while (Len() > 0) std::this_thread::yield();
    ShutDown();
  }
};

struct Reference : PlainQueue {
  void ShutDownWhenEmpty() { ShutDown(); }  // Get drains the rest before it answers nothing
};

void BM_WorkQueue(benchmark::State& state) {
  for (auto _ : state) {
    Ours q;
    Run(q);
  }
  state.SetItemsProcessed(state.iterations() * kAdds);
}

void BM_WorkQueueReference(benchmark::State& state) {
  for (auto _ : state) {
    Reference q;
    Run(q);
  }
  state.SetItemsProcessed(state.iterations() * kAdds);
}

BENCHMARK(BM_WorkQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkQueueReference)->UseRealTime()->Unit(benchmark::kMillisecond);

namespace op = yub::op;
using op::runtime::controller::Request;
using op::runtime::controller::Result;

// YUB_BENCH_OBJECTS overrides the count, for a quick look.
const int kObjects = [] {
  const char* v = std::getenv("YUB_BENCH_OBJECTS");
  return v ? std::atoi(v) : 1000;
}();

op::kube::Unstructured Desired(const std::string& name) {
  op::kube::Unstructured u(op::kube::ConfigMap::Kind());
  u.Meta().namespace_ = "plr-yub";
  u.Meta().name = name;
  u.Content()["data"] = {{"setting", "value of " + name}};
  return u;
}

std::string Name(int i) { return "object-" + std::to_string(i); }

struct Sent {
  int requests = 0, writes = 0;
};
Sent Count(const yub::testsupport::kube::FakeApiServer& server) {
  Sent s;
  for (const auto& e : server.Journal()) {
    if (e.query.find("watch=true") != std::string::npos) continue;
    ++s.requests;
    if (e.method == "PATCH" && e.query.find("dryRun") == std::string::npos) ++s.writes;
  }
  return s;
}

// A manager whose controller applies the requested objects; requests come only from the test.
struct Applier {
  yub::testsupport::kube::FakeApiServer server;
  std::unique_ptr<op::runtime::manager::Manager> mgr;
  std::shared_ptr<op::runtime::controller::Controller> controller;
  std::function<void()> stop;
  std::thread run;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;

  Applier() {
    auto m = op::runtime::manager::Manager::New(op::kube::RestConfig{.host = server.BaseUrl()},
                                                {.metrics_bind_address = std::string("0")});
    if (!m) std::abort();
    mgr = std::move(*m);
    auto none = std::make_shared<op::runtime::controller::PredicateFuncs>();
    none->create = [](const auto&) { return false; };
    none->update = [](const auto&) { return false; };
    none->delete_ = [](const auto&) { return false; };
    auto engine = std::make_shared<op::kube::ApplyEngine>(mgr->GetClient(), "bench");
    auto rec = std::make_shared<op::runtime::controller::ReconcileFunc>(
        [this, engine](const op::base::Context& ctx, const Request& r, const op::base::Logger&)
            -> op::base::Result<Result> {
          auto obj = Desired(r.name);
          auto applied = engine->Apply(ctx, obj);
          {
            std::lock_guard g(mu);
            ++done;
          }
          cv.notify_all();
          if (!applied) return op::base::Fail(applied.error());
          return Result{};
        });
    auto c = op::runtime::manager::Builder(*mgr).For(op::kube::ConfigMap(), {none}).Build(rec);
    if (!c) std::abort();
    controller = *c;
    auto [ctx, cancel] = op::base::WithCancel(op::base::Context::Background());
    stop = cancel;
    run = std::thread([this, ctx = ctx] { (void)mgr->Start(ctx); });
    mgr->WaitElected(std::chrono::seconds(30));
  }
  ~Applier() {
    stop();
    run.join();
  }
  void Pass() {
    int target;
    {
      std::lock_guard g(mu);
      target = done + kObjects;
    }
    for (int i = 0; i < kObjects; ++i) controller->GetQueue().Add({"plr-yub", Name(i)});
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done >= target; });
  }
  // Until the cache holds every applied object.
  void Settle() {
    for (;;) {
      op::kube::ConfigMapList list;
      if (mgr->GetClient().List(op::base::Context::Background(), list, {.namespace_ = "plr-yub"}) &&
          list.Size() == static_cast<std::size_t>(kObjects)) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

struct Loop {
  yub::testsupport::kube::FakeApiServer server;
  void Settle() {}
  std::unique_ptr<op::kube::WithWatch> client = std::move(*op::kube::NewClient({.host = server.BaseUrl()}));
  void Pass() {
    const auto ctx = op::base::Context::Background();
    for (int i = 0; i < kObjects; ++i) {
      op::kube::Unstructured live(op::kube::ConfigMap::Kind());
      (void)client->Get(ctx, {"plr-yub", Name(i)}, live);
      auto obj = Desired(Name(i));
      if (!client->Patch(ctx, obj, {op::kube::PatchType::kApply, ""}, {.force = true, .field_manager = "bench"})) {
        std::abort();
      }
    }
  }
};

void Report(benchmark::State& state, const Sent& s) {
  state.counters["requests"] = s.requests;
  state.counters["writes"] = s.writes;
}

// A fresh fake and runner per iteration: the pass creates every object.
template <class Runner>
void FirstPass(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Runner r;
    r.server.ClearJournal();
    state.ResumeTiming();
    r.Pass();
    state.PauseTiming();
    Report(state, Count(r.server));
    state.ResumeTiming();
  }
}

// One runner whose objects exist already: every pass finds nothing to change.
template <class Runner>
void SteadyPass(benchmark::State& state) {
  Runner r;
  r.Pass();
  r.Settle();
  Sent s;
  for (auto _ : state) {
    state.PauseTiming();
    r.server.ClearJournal();
    state.ResumeTiming();
    r.Pass();
    state.PauseTiming();
    s = Count(r.server);
    state.ResumeTiming();
  }
  Report(state, s);
}

BENCHMARK(FirstPass<Applier>)->Name("BM_ReconcileFirstPass")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(FirstPass<Loop>)->Name("BM_ReconcileFirstPassReference")->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(SteadyPass<Applier>)->Name("BM_ReconcileSteadyPass")->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(SteadyPass<Loop>)->Name("BM_ReconcileSteadyPassReference")->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
