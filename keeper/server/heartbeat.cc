/*
 * Posts a beat to the message queue on each turn of a loop, plus an hour beat in minute 0, until
 * Stop sets the flag, wakes the pause and closes the queue.
 */
#include "keeper/server/heartbeat.h"

#include <chrono>

#include "keeper/service/log.h"

namespace yub::keeper::server {

Status HeartbeatServerObject::Start() {
  KLOG("[Start] Heart beat started!");
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return {};
    }
    std::time_t now = Now();
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // A Post that returns false ends the loop with success, not an error.
    if (!base_.Message->Post({"HEART", true})) return {};
    if (tm.tm_min == 0) {
      if (!base_.Message->Post({"HOURBEAT", true})) return {};
      KLOG("[Start] Sent hour heart beat!");
    }
    if (interval_ > 0) {
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, std::chrono::seconds(interval_), [&] { return stopped_; });
    }
  }
}

Status HeartbeatServerObject::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  wake_.notify_all();
  base_.Message->Close();
  return {};
}

}  // namespace yub::keeper::server
