/*
 * Turns SIGINT and SIGTERM into a context cancellation by way of a pipe: the handler writes a
 * byte, and a detached thread blocked on the read end wakes and cancels.
 */
#include "operator/runtime/manager/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace yub::op::runtime::manager {

namespace {

std::atomic<int> signals_seen{0};
int wake_pipe[2] = {-1, -1};

void OnSignal(int) {
  // fetch_add returns the count before this signal: 0 for the first, 1 for the second, which exits
  // without running destructors.
  if (signals_seen.fetch_add(1) > 0) _exit(1);
  const char c = 1;
  [[maybe_unused]] auto n = write(wake_pipe[1], &c, 1);
}

}  // namespace

base::Context SetupSignalHandler() {
  static bool installed = false;
  if (installed) {
    std::fprintf(stderr, "SetupSignalHandler called twice\n");
    std::abort();
  }
  installed = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The pipe must exist before sigaction installs the handler that writes to it.
  if (pipe(wake_pipe) != 0) {
    std::perror("pipe");
    std::abort();
  }
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The handler may only write to the pipe; the context is cancelled off the signal.
  std::thread([cancel = cancel] {
    char c;
    while (read(wake_pipe[0], &c, 1) < 0) {
    }
    cancel();
  }).detach();
  return ctx;
}

}  // namespace yub::op::runtime::manager
