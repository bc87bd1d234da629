// The administration RPC server (registry "RPC"). This object binds the services the handlers
// use; serving the Keeper interface plugs in here.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "keeper/server/server.h"

namespace yub::keeper::server {

inline constexpr char kRpcError[] = "RPC Error";

class RPCServiceServerObject : public WYXServiceServer {
 public:
  RPCServiceServerObject(ServiceServerObject base, std::string address, int port)
      : base_(base), address_(std::move(address)), port_(port) {}

  // Binds CERT, DB, CONFIG, PLR, CLOUDIAN, ECS, SYSTEM into Shared().
  Status Init() override;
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
