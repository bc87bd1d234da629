// The wait for background work at process end.
#pragma once

#include <chrono>

#include "addon-tool/platform/env.h"

namespace yub::addon::utils {

// Polls every 500 ms until at most `count` threads (the caller included) are alive or `limit`
// has passed; true when the count was reached.
bool WaitForBackgroundTasks(int count, std::chrono::milliseconds limit,
                            platform::Env& env = platform::Env::Default());

// Work that the process end waits for (the usage reports): held while it runs. Other threads
// (helpers that live as long as the process, drawing loops) are not waited for. Thread-safe.
class FinishingWork {
 public:
  FinishingWork();
  ~FinishingWork();
  FinishingWork(const FinishingWork&) = delete;
  FinishingWork& operator=(const FinishingWork&) = delete;

  // How many are held now.
  static int Count();
};

// Waits until no FinishingWork is held or `limit` has passed; true when none is held. Wakes as
// soon as the last one ends.
bool WaitForFinishingWork(std::chrono::milliseconds limit);

}  // namespace yub::addon::utils
