#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "addon-tool/platform/stop.h"

namespace yub::addon::platform {
namespace internal {
void SetGrace(std::chrono::nanoseconds grace);
}  // namespace internal

namespace {

// Runs on a thread of its own for every event; Ctrl-C counts as SIGINT, the others as SIGTERM.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      internal::OnInterrupt(SIGINT);
      return TRUE;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      internal::OnInterrupt(SIGTERM);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void InstallInterruptHandlers(std::chrono::nanoseconds grace) {
  static std::once_flag once;
  std::call_once(once, [grace] {
    internal::SetGrace(grace);
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  });
}

// The console's events come on threads of the system's own: no helper to end.
void EndInterruptHandlers() {}

void ExitNow(int status) {
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

}  // namespace yub::addon::platform
