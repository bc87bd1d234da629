#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "addon-tool/platform/stop.h"

namespace yub::addon::platform {
namespace internal {
void SetGrace(std::chrono::nanoseconds grace);
}  // namespace internal

namespace {

int wake_fds[2] = {-1, -1};
std::atomic<int> signals_seen{0};
std::atomic<bool> ending{false};

// Only what is safe in a handler: the first signal wakes the helper thread, a second one (or any
// once the process is ending) ends the process at once.
void OnSignal(int signal) {
  if (signals_seen.fetch_add(1) > 0 || ending.load()) _exit(128 + signal);
  const unsigned char byte = static_cast<unsigned char>(signal);
  const int saved = errno;
  (void)!write(wake_fds[1], &byte, 1);
  errno = saved;
}

}  // namespace

void InstallInterruptHandlers(std::chrono::nanoseconds grace) {
  static std::once_flag once;
  std::call_once(once, [grace] {
    internal::SetGrace(grace);
    // Not inherited by the programs the run starts.
    if (pipe2(wake_fds, O_CLOEXEC) != 0) return;
    std::thread([] {
      unsigned char byte = 0;
      while (true) {
        const ssize_t n = read(wake_fds[0], &byte, 1);
        // A zero byte is the process's end: nothing more to wait for.
        if (n == 1 && byte == 0) return;
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      internal::OnInterrupt(byte);
    }).detach();
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A closed terminal stops the run as SIGTERM does.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    // A closed output (a reader that went away) fails the write instead of ending the run. Caught,
    // not ignored: the programs the run starts get the default back at their exec.
    struct sigaction pipe_action {};
    pipe_action.sa_handler = [](int) {};
    sigemptyset(&pipe_action.sa_mask);
    pipe_action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &pipe_action, nullptr);
  });
}

void EndInterruptHandlers() {
  if (ending.exchange(true) || wake_fds[1] < 0) return;
  const unsigned char none = 0;
  (void)!write(wake_fds[1], &none, 1);
}

void ExitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace yub::addon::platform
