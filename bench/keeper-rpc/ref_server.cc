// Reference server: Ref.Ping on 127.0.0.1:<port>, built like the keeper, until SIGTERM.
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/keeper-rpc/ref.grpc.pb.h"

namespace {

// Ping is answered on gRPC's threads while main sleeps in sigwait; SIGTERM or SIGINT then leads to
// Shutdown, which lets Wait return in the waiter thread so that it can be joined.
class Ref final : public bench::Ref::Service {
  grpc::Status Ping(grpc::ServerContext*, const google::protobuf::Empty*, google::protobuf::Empty*) override {
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before any thread starts, because new threads inherit the mask; otherwise a signal
  // could kill the process instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Ref service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  std::thread waiter([&] { server->Wait(); });
  int sig = 0;
  sigwait(&set, &sig);
  server->Shutdown();
  waiter.join();
  return 0;
}
