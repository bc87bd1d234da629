// Rate limiters say how long an item waits before it is retried. The per-item limiter doubles
// an item's delay with each failure until Forget; the bucket limiter spaces all retries to an
// overall rate with a burst; the default controller limiter is the larger of the two:
// 5 ms doubling to 1000 s per item, and 10 per second with a burst of 100 overall.
// Every limiter is safe from any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "operator/informer/pkg/sync/clock.h"

namespace yub::op::runtime::workqueue {

// Delays and expiries are measured on the operator's clock seam, in its steady time.
using Clock = informer::sync::Clock;
using Duration = informer::sync::Duration;
using Time = informer::sync::SteadyTime;
using informer::sync::RealClock;
using informer::sync::Wakeable;

template <class T>
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // How long the item waits now; counts one more retry of it.
  virtual Duration When(const T& item) = 0;
  // Forgets the item's failures.
  virtual void Forget(const T& item) = 0;
  virtual int NumRequeues(const T& item) = 0;
};

// base * 2^failures, at most `max`.
template <class T>
class ItemExponentialFailureRateLimiter : public RateLimiter<T> {
 public:
  ItemExponentialFailureRateLimiter(Duration base, Duration max) : base_(base), max_(max) {}

  Duration When(const T& item) override {
    std::lock_guard g(mu_);
    const int exp = failures_[item]++;
    const double delay = std::chrono::duration<double>(base_).count() * std::pow(2.0, exp);
    if (delay >= std::chrono::duration<double>(max_).count()) return max_;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(delay));
  }
  void Forget(const T& item) override {
    std::lock_guard g(mu_);
    failures_.erase(item);
  }
  int NumRequeues(const T& item) override {
    std::lock_guard g(mu_);
    auto it = failures_.find(item);
    return it == failures_.end() ? 0 : it->second;
  }

 private:
  Duration base_, max_;
  std::mutex mu_;
  std::map<T, int> failures_;
};

// A token bucket: `qps` tokens a second, at most `burst` kept; starts full. Each When takes a
// token, waiting for it when the bucket is empty.
class TokenBucket {
 public:
  TokenBucket(double qps, int burst, std::shared_ptr<Clock> clock);
  Duration Reserve();

 private:
  double qps_;
  double burst_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  double tokens_;
  Time last_;
};

template <class T>
class BucketRateLimiter : public RateLimiter<T> {
 public:
  BucketRateLimiter(double qps, int burst, std::shared_ptr<Clock> clock = RealClock())
      : bucket_(qps, burst, std::move(clock)) {}
  Duration When(const T&) override { return bucket_.Reserve(); }
  void Forget(const T&) override {}
  int NumRequeues(const T&) override { return 0; }

 private:
  TokenBucket bucket_;
};

// The longest delay of its limiters; the most requeues.
template <class T>
class MaxOfRateLimiter : public RateLimiter<T> {
 public:
  explicit MaxOfRateLimiter(std::vector<std::shared_ptr<RateLimiter<T>>> limiters)
      : limiters_(std::move(limiters)) {}
  Duration When(const T& item) override {
    Duration d{0};
    for (auto& l : limiters_) d = std::max(d, l->When(item));
    return d;
  }
  void Forget(const T& item) override {
    for (auto& l : limiters_) l->Forget(item);
  }
  int NumRequeues(const T& item) override {
    int n = 0;
    for (auto& l : limiters_) n = std::max(n, l->NumRequeues(item));
    return n;
  }

 private:
  std::vector<std::shared_ptr<RateLimiter<T>>> limiters_;
};

template <class T>
std::shared_ptr<RateLimiter<T>> DefaultControllerRateLimiter(std::shared_ptr<Clock> clock = RealClock()) {
  using namespace std::chrono_literals;
  return std::make_shared<MaxOfRateLimiter<T>>(std::vector<std::shared_ptr<RateLimiter<T>>>{
      std::make_shared<ItemExponentialFailureRateLimiter<T>>(5ms, 1000s),
      std::make_shared<BucketRateLimiter<T>>(10.0, 100, std::move(clock))});
}

}  // namespace yub::op::runtime::workqueue
