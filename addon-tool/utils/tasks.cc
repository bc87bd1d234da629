#include "addon-tool/utils/tasks.h"

namespace yub::addon::utils {

bool WaitForBackgroundTasks(int count, std::chrono::milliseconds limit, platform::Env& env) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (env.ThreadCount() <= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    env.SleepFor(std::chrono::milliseconds(500));
  }
}

}  // namespace yub::addon::utils
