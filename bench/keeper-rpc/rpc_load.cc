// Load: <clients> threads, a channel (and connection) each, <total> unary calls in all,
// against the keeper's TestRPC or the reference's Ping. Prints calls per second and latencies.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One unary call with an empty request body, by method path: the load client links only the
// gRPC library, the same for both servers.
grpc::Status Call(grpc::GenericStub& stub, const std::string& path) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  ctx.set_wait_for_ready(true);
  grpc::Slice nothing(std::string{});
  grpc::ByteBuffer req(&nothing, 1), rep;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status result;
  stub.UnaryCall(&ctx, path, grpc::StubOptions(), &req, &rep, [&](grpc::Status st) {
    std::lock_guard lock(mu);
    result = std::move(st);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s keeper|ref <port> <clients> <total>\n", argv[0]);
    return 2;
  }
  const std::string target = argv[1];
  const std::string path = target == "keeper" ? "/messages.Keeper/TestRPC" : "/bench.Ref/Ping";
  const std::string address = std::string("127.0.0.1:") + argv[2];
  const int clients = std::atoi(argv[3]);
  const int total = std::atoi(argv[4]);
  std::atomic<int> errors{0};
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      grpc::ChannelArguments args;
      args.SetInt("yub.bench.client", c);  // a distinct channel: no shared connection
      auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
      grpc::GenericStub stub(channel);
      int calls = total / clients + (c < total % clients ? 1 : 0);
      latencies[c].reserve(calls);
      for (int i = 0; i < calls; ++i) {
        auto t0 = Clock::now();
        grpc::Status st = Call(stub, path);
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!st.ok()) ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
  std::printf("%s calls=%zu errors=%d seconds=%.3f calls_per_s=%.0f p50_ms=%.3f p99_ms=%.3f\n", target.c_str(),
              all.size(), errors.load(), seconds, all.size() / seconds, pct(0.50), pct(0.99));
  return errors.load() == 0 ? 0 : 1;
}
