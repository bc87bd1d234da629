// A TCP listener on 127.0.0.1 that accepts connections and never answers: the peer that makes
// a client's time limit fire.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace yub::testsupport {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> accepted_;
  std::thread thread_;
};

}  // namespace yub::testsupport
