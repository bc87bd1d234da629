// Reference one-shot client: connects, calls Ref.Ping once and exits.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/keeper-rpc/ref.grpc.pb.h"

// Reports the outcome of a single blocking call through its exit status: 0 for an OK reply, 4 for
// a failed call, 2 for a wrong argument count.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  auto stub = bench::Ref::NewStub(
      grpc::CreateChannel(std::string("127.0.0.1:") + argv[1], grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  // The channel connects lazily, so this minute covers connection set-up as well as the call.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  google::protobuf::Empty req, rep;
  grpc::Status st = stub->Ping(&ctx, req, &rep);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error_message().c_str());
    return 4;
  }
  return 0;
}
