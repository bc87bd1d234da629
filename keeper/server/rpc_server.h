// The administration RPC server (registry "RPC"): binds the services the handlers use and
// serves the Keeper interface over plain TCP. Start runs on a thread of its own until Stop,
// which may come from another thread at any time (also before Start).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <string>

#include "keeper/server/handler_services.h"
#include "keeper/server/server.h"

namespace grpc {
class Server;
}

namespace yub::keeper::server {

class KeeperHandlers;


// Addresses of the loopback interface ("127.x.y.z", "::1", "localhost").
bool IsLoopbackAddress(const std::string& address);

// Why the address cannot be listened on ("listen tcp ADDR:PORT: bind: ..."), or nothing: a
// listener opened and closed again, so that a port in use is told with the system's reason.
std::string ListenProblem(const std::string& address, int port);

inline constexpr char kRpcError[] = "RPC Error";

// Bounds of the RPC port, which needs no login.
inline constexpr size_t kRpcMaxMessageBytes = 4 * 1024 * 1024;     // one received message
inline constexpr size_t kRpcMemoryQuotaBytes = 32 * 1024 * 1024;   // what the transport holds
inline constexpr int kRpcMaxThreads = 128;                         // pollers and calls together

class RPCServiceServerObject : public WYXServiceServer {
 public:
  RPCServiceServerObject(ServiceServerObject base, std::string address, int port);
  ~RPCServiceServerObject() override;

  // Binds CERT, DB, CONFIG, PLR, SYSTEM, VALIDATE and ENDPOINT for the handlers.
  Status Init() override;
  std::vector<std::string> Dependencies() const override;
  // Listens on "<address>:<port>" and serves until Stop. A listener that cannot be opened
  // ends the process with status 1.
  Status Start() override;
  Status Stop() override;  // closes the listener and every connection, cancels running calls

 private:
  ServiceServerObject base_;
  std::string address_;
  int port_;
  std::mutex mu_;
  bool stopped_ = false;
  HandlerServices services_;
  std::unique_ptr<KeeperHandlers> handlers_;
  std::unique_ptr<grpc::Server> server_;
  std::jthread trimmer_;  // gives freed heap memory back to the system
};

}  // namespace yub::keeper::server
