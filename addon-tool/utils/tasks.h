// The wait for background threads at process end.
#pragma once

#include <chrono>

#include "addon-tool/platform/env.h"

namespace yub::addon::utils {

// Polls every 500 ms until at most `count` threads (the caller included) are alive or `limit`
// has passed; true when the count was reached.
bool WaitForBackgroundTasks(int count, std::chrono::milliseconds limit,
                            platform::Env& env = platform::Env::Default());

}  // namespace yub::addon::utils
