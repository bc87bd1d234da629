#include "keeper/server/rpc_server.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <sys/socket.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "keeper/server/keeper_handlers.h"
#include "keeper/server/rpc_guard.h"

#include "keeper/service/cert.h"
#include "keeper/service/config.h"
#include "keeper/service/db.h"
#include "keeper/service/endpoint_service.h"
#include "keeper/service/log.h"
#include "keeper/service/plr.h"
#include "keeper/service/system.h"
#include "keeper/service/validate.h"

namespace yub::keeper::server {

using service::Fail;
using service::GetServiceAs;

std::vector<std::string> RPCServiceServerObject::Dependencies() const {
  return {"CERT", "DB", "CONFIG", "PLR", "SYSTEM", "VALIDATE", "ENDPOINT"};
}

Status RPCServiceServerObject::Init() {
  const auto& reg = *base_.Services;
  auto& s = services_;
  if (!(s.cert = GetServiceAs<service::CertificateService>("CERT", reg))) {
    KLOG("Failed to initialize CertificateService");
    return Fail(kRpcError);
  }
  if (!(s.db = GetServiceAs<service::DBService>("DB", reg))) {
    KLOG("Failed to initialize DBService");
    return Fail(kRpcError);
  }
  if (!(s.config = GetServiceAs<service::ConfigService>("CONFIG", reg))) {
    KLOG("Failed to initialize ConfigService");
    return Fail(kRpcError);
  }
  if (!(s.plr = GetServiceAs<service::PLRService>("PLR", reg))) {
    KLOG("Failed to initialize PLRService");
    return Fail(kRpcError);
  }
  if (!(s.system = GetServiceAs<service::SystemService>("SYSTEM", reg))) {
    KLOG("Failed to initialize SystemService");
    return Fail("Get SystemService Error");
  }
  if (!(s.validate = GetServiceAs<service::ValidateService>("VALIDATE", reg))) {
    KLOG("Failed to initialize ValidateService");
    return Fail("Get ValidateService Error");
  }
  if (!(s.endpoint = GetServiceAs<service::EndpointService>("ENDPOINT", reg))) {
    KLOG("Failed to initialize EndpointService");
    return Fail("Get EndpointService Error");
  }
  return {};
}

namespace {


// The transport frees what a large message took in many small blocks, which the C library keeps
// in its heap: once enough lies free, it goes back to the system.
void TrimFreedMemory(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    if (stop.stop_requested()) return;
    struct mallinfo2 info = mallinfo2();
    if (info.fordblks > 8 * 1024 * 1024) malloc_trim(0);
  }
}

}  // namespace

std::string ListenProblem(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string where = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  if (int rc = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return where + gai_strerror(rc);
  }
  std::string problem;
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    problem = where + "socket: " + std::strerror(errno);
  } else {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) problem = where + "bind: " + std::strerror(errno);
    close(fd);
  }
  freeaddrinfo(found);
  return problem;
}

bool IsLoopbackAddress(const std::string& address) {
  if (address == "localhost" || address == "::1") return true;
  in_addr a{};
  return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

RPCServiceServerObject::RPCServiceServerObject(ServiceServerObject base, std::string address, int port)
    : base_(base), address_(std::move(address)), port_(port) {}
RPCServiceServerObject::~RPCServiceServerObject() = default;

Status RPCServiceServerObject::Start() {
  std::unique_lock lock(mu_);
  if (stopped_) return {};
  const std::string listen = address_ + ":" + std::to_string(port_);
  if (std::string problem = ListenProblem(address_, port_); !problem.empty()) {
    KLOG("Failed to listen: {}", problem);
    // Started by hand, the keeper would otherwise end with nothing said where it was started.
    std::fprintf(stderr, "Failed to listen: %s\n", problem.c_str());
    std::_Exit(1);
  }
  handlers_ = std::make_unique<KeeperHandlers>(services_, base_.Message);
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &bound);
  // One keeper per port: a second one must fail to listen, not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, 600 * 1000);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, 60 * 1000);
  // The port needs no login: what a caller sends and how many calls run are bounded here.
  // A message over the limit is refused from its length prefix, and what the transport buffers
  // counts against the memory quota, past which the library sheds calls rather than grow.
  builder.SetMaxReceiveMessageSize(static_cast<int>(kRpcMaxMessageBytes));
  grpc::ResourceQuota quota("yub-keeper-rpc");
  quota.Resize(kRpcMemoryQuotaBytes);
  // Every call runs on a thread of the library's pool; past this many, a call is answered
  // RESOURCE_EXHAUSTED at once instead of starting another thread.
  quota.SetMaxThreads(kRpcMaxThreads);
  builder.SetResourceQuota(quota);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  // A call is taken by a waiting thread, which leaves when more than MAX_POLLERS wait: with
  // a few kept waiting, a steady stream of calls does not start and end a thread per call.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 4);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 8);
  // An answer the caller does not take holds memory and a call thread: both are bounded.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> guards;
  guards.push_back(SendGuardFactory(kRpcMaxMessageBytes));
  builder.experimental().SetInterceptorCreators(std::move(guards));
  builder.RegisterService(handlers_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || bound == 0) {
    KLOG("Failed to listen: listen tcp {}: the address cannot be bound", listen);
    std::fprintf(stderr, "Failed to listen: listen tcp %s: the address cannot be bound\n", listen.c_str());
    std::_Exit(1);
  }
  if (!IsLoopbackAddress(address_)) {
    KLOG("[Start] WARNING: the RPC server listens on {}, which is not a loopback address; its callers "
         "are not authenticated and can read every stored secret",
         listen);
  }
  GuardRpcListener(bound);
  KLOG("Prepare to start RPC server");
  trimmer_ = std::jthread(TrimFreedMemory);
  grpc::Server* server = server_.get();
  lock.unlock();
  server->Wait();
  return {};
}

Status RPCServiceServerObject::Stop() {
  KLOG("Prepare to stop RPC server");
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
  trimmer_.request_stop();
  return {};
}

}  // namespace yub::keeper::server
