// The heartbeat (registry "HEART"): posts "HEART" every Interval seconds, and "HOURBEAT" after a
// beat in minute 0 of a local hour. Start runs on its own thread until Stop.
#pragma once

#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>

#include "keeper/server/server.h"

namespace yub::keeper::server {

class HeartbeatServerObject : public WYXServiceServer {
 public:
  // interval_seconds <= 0 means no pause between beats (the queue paces them).
  HeartbeatServerObject(ServiceServerObject base, int interval_seconds)
      : base_(base), interval_(interval_seconds) {}

  Status Init() override { return {}; }
  Status Start() override;
  Status Stop() override;

  std::function<std::time_t()> Now = [] { return std::time(nullptr); };

 private:
  ServiceServerObject base_;
  int interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

}  // namespace yub::keeper::server
