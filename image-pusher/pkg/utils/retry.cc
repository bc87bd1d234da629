/*
 * Repeats an attempt until it succeeds or the attempts run out, pausing in between for a random
 * time around a growing interval.
 */
#include "image-pusher/pkg/utils/retry.h"

#include <thread>

namespace yub::image_pusher::pkg::utils {

ExponentialBackOff::ExponentialBackOff(Millis initial, Millis max, std::uint64_t seed)
    : interval_(initial), max_(max), rng_(seed) {}

Millis ExponentialBackOff::Next(Millis elapsed) {
  const double i = static_cast<double>(interval_.count());
  std::uniform_real_distribution<double> draw(i - 0.5 * i, i + 0.5 * i);
  Millis wait(static_cast<Millis::rep>(draw(rng_)));
  // The ceiling is applied to the doubled value: with a maximum of 120 s, 80 s is followed by 120
  // s, not 160 s.
  if (interval_ * 2 >= max_) {
    interval_ = max_;
  } else {
    interval_ *= 2;
  }
  // The interval has already grown at this point, even when the wait is dropped.
  if (elapsed + wait > kElapsedLimit) return Millis(0);
  return wait;
}

std::expected<void, Error> Retry::WithRetries(const Attempt& attempt) const {
  auto clock = now ? now : [] { return std::chrono::steady_clock::now(); };
  const auto start = clock();
  ExponentialBackOff backoff(initialInterval, maxInterval, std::random_device{}());
  for (int n = 1;; ++n) {
    auto result = attempt(n, n != attempts);
    if (result || n >= attempts) return result;
    Millis wait = backoff.Next(std::chrono::duration_cast<Millis>(clock() - start));
    // A zero wait goes straight to the next attempt.
    if (wait.count() > 0) {
      if (sleep) sleep(wait);
      else std::this_thread::sleep_for(wait);
    }
  }
}

}  // namespace yub::image_pusher::pkg::utils
