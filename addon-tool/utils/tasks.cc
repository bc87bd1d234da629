#include "addon-tool/utils/tasks.h"

#include <condition_variable>
#include <mutex>

namespace yub::addon::utils {
namespace {

struct Finishing {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
};

Finishing& Work() {
  static Finishing* w = new Finishing();  // never destroyed: work may still end after main
  return *w;
}

}  // namespace

bool WaitForBackgroundTasks(int count, std::chrono::milliseconds limit, platform::Env& env) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (env.ThreadCount() <= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    env.SleepFor(std::chrono::milliseconds(500));
  }
}

FinishingWork::FinishingWork() {
  Finishing& w = Work();
  std::lock_guard lock(w.mu);
  ++w.held;
}

FinishingWork::~FinishingWork() {
  Finishing& w = Work();
  {
    std::lock_guard lock(w.mu);
    --w.held;
  }
  w.cv.notify_all();
}

int FinishingWork::Count() {
  Finishing& w = Work();
  std::lock_guard lock(w.mu);
  return w.held;
}

bool WaitForFinishingWork(std::chrono::milliseconds limit) {
  Finishing& w = Work();
  std::unique_lock lock(w.mu);
  return w.cv.wait_for(lock, limit, [&] { return w.held == 0; });
}

}  // namespace yub::addon::utils
