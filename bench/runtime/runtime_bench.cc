// The controllers' work queue against a plain queue (a mutex, a deque and a set of pending keys):
// 1,000,000 adds over 10,000 keys from 8 producers to one worker that takes and finishes items
// until every add is drained. Items per second counts adds.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "operator/runtime/workqueue/queue.h"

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
      for (int i = p; i < kAdds; i += kProducers) q.Add(keys[(i * 7919) % kKeys]);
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

}  // namespace

BENCHMARK_MAIN();
