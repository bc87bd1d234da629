// A stand-in for the Windows Env's tests. With no argument it acts as an action program: when its
// standard input holds "spawn", it starts a copy of itself that only sleeps, prints
// "<own pid> <child pid>" (and writes it to the file "ready" in its working folder) and sleeps. With the argument "tool" it acts as the add-on tool: it
// starts itself as an action program through Env, passes that program's line on and sleeps.
#include <windows.h>

#include <cstdio>
#include <string>

#include "addon-tool/platform/env.h"

namespace {

std::wstring Self() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::wstring(buf, n);
}

int Sleep() {
  ::Sleep(600000);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"sleep") return Sleep();
  if (mode == L"tool") {
    auto& env = yub::addon::platform::Env::Default();
    std::string self = env.ExecutablePath().value();
    auto p = env.StartProcess({self, "", "spawn"});
    if (!p) return 2;
    char buf[256];
    std::string line;
    while (line.find('\n') == std::string::npos) {
      auto got = (*p)->Read(yub::addon::platform::Console::kOut, buf, sizeof buf);
      if (!got || *got == 0) return 3;
      line.append(buf, *got);
    }
    std::printf("%lu %s", ::GetCurrentProcessId(), line.c_str());
    std::fflush(stdout);
    return Sleep();
  }
  char input[64] = {};
  DWORD got = 0;
  ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), input, sizeof input - 1, &got, nullptr);
  if (std::string(input, got).find("spawn") == std::string::npos) return 4;
  std::wstring line = L"\"" + Self() + L"\" sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 5;
  std::printf("%lu %lu\n", ::GetCurrentProcessId(), pi.dwProcessId);
  std::fflush(stdout);
  // The same line in the file "ready" of its folder, for a runner that cannot read its output.
  if (FILE* f = std::fopen("ready.tmp", "w")) {
    std::fprintf(f, "%lu %lu\n", ::GetCurrentProcessId(), pi.dwProcessId);
    std::fclose(f);
    ::MoveFileExW(L"ready.tmp", L"ready", MOVEFILE_REPLACE_EXISTING);
  }
  return Sleep();
}
