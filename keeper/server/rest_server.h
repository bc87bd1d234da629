// The HTTP upgrade endpoint (registry "REST"). Serving "/uploadToUpgrade" plugs in here.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "keeper/server/server.h"

namespace yub::keeper::server {

class RestServiceServerObject : public WYXServiceServer {
 public:
  RestServiceServerObject(ServiceServerObject base, std::string address, int port)
      : base_(base), address_(std::move(address)), port_(port) {}

  Status Init() override { return {}; }
  Status Start() override;  // serves until Stop
  Status Stop() override;

 private:
  ServiceServerObject base_;
  std::string address_;
  int port_;
  std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
};

}  // namespace yub::keeper::server
