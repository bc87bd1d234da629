// yub-manager-lab: a program that runs a controller manager (over an in-process fake API server)
// under the shutdown-signal handler, for the tests of signals and exit statuses. It prints
// "runnable started" once it runs; with --block-stop its runnable ignores the stop, so the
// manager waits out its grace period.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "operator/runtime/manager/manager.h"
#include "operator/runtime/manager/signals.h"
#include "testing/kube_fake/api_server.h"

using namespace yub::op;

int main(int argc, char** argv) {
  bool block_stop = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--block-stop") == 0) block_stop = true;
  }
  auto stop = runtime::manager::SetupSignalHandler();

  yub::testsupport::kube::FakeApiServer server;
  runtime::manager::Options opts{.metrics_bind_address = std::string("0")};
  auto mgr = runtime::manager::Manager::New(kube::RestConfig{.host = server.BaseUrl()}, std::move(opts));
  if (!mgr) {
    std::fprintf(stderr, "unable to start manager: %s\n", mgr.error().Text().c_str());
    return 1;
  }
  auto runnable = std::make_shared<runtime::manager::RunnableFunc>([block_stop](const base::Context& ctx) {
    std::printf("runnable started\n");
    std::fflush(stdout);
    ctx.Wait();
    std::printf("runnable stopping\n");
    std::fflush(stdout);
    while (block_stop) std::this_thread::sleep_for(std::chrono::seconds(1));
    return base::Status{};
  });
  if (auto s = (*mgr)->Add(runnable); !s) return 1;
  if (auto s = (*mgr)->Start(stop); !s) {
    std::fprintf(stderr, "problem running manager: %s\n", s.error().Text().c_str());
    return 1;
  }
  std::printf("manager stopped\n");
  return 0;
}
