// Per-archive retries with exponential back-off. A WithRetries call runs on one thread and its
// waits block only that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <random>

#include "image-pusher/pkg/utils/error.h"

namespace yub::image_pusher::pkg::utils {

using Millis = std::chrono::milliseconds;

// Waits that grow by 2 up to a ceiling, each drawn within +-50% of the current interval. Once the
// time since the start plus a drawn wait passes the elapsed limit, every further wait is zero.
class ExponentialBackOff {
 public:
  static constexpr Millis kElapsedLimit = std::chrono::minutes(15);

  ExponentialBackOff(Millis initial, Millis max, std::uint64_t seed);
  Millis Next(Millis elapsed);
  Millis interval() const { return interval_; }

 private:
  Millis interval_;
  Millis max_;
  std::mt19937_64 rng_;
};

struct Retry {
  Millis initialInterval;
  Millis maxInterval;
  int attempts = 1;
  // Seams for tests; empty means the real sleep and the steady clock.
  std::function<void(Millis)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;

  using Attempt = std::function<std::expected<void, Error>(int attempt, bool will_retry)>;
  // Runs attempt 1, 2, ... until one succeeds or attempt `attempts` fails (its failure is returned).
  std::expected<void, Error> WithRetries(const Attempt& attempt) const;
};

}  // namespace yub::image_pusher::pkg::utils
