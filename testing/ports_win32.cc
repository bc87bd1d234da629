// testing/ports.h on Windows: a port of a range apart from the Linux tests' own, claimed by a named
// mutex that the process holds until it ends, and checked to be bindable.
#include <winsock2.h>
#include <windows.h>

#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "testing/ports.h"

namespace yub::testsupport {
namespace {

bool Bindable(int port) {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup");
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket");
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::closesocket(s);
  return ok;
}

}  // namespace

int FreePort() {
  static std::mutex mu;
  static std::set<int> given;
  std::lock_guard lock(mu);
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(10000, 17000);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    int port = pick(rng);
    if (given.count(port)) continue;
    std::wstring name = L"Local\\yub-test-port-" + std::to_wstring(port);
    HANDLE claim = ::CreateMutexW(nullptr, FALSE, name.c_str());  // kept open: the process's claim
    if (claim == nullptr) continue;
    if (::GetLastError() == ERROR_ALREADY_EXISTS || !Bindable(port)) {
      ::CloseHandle(claim);
      continue;
    }
    given.insert(port);
    return port;
  }
  throw std::runtime_error("no free port");
}

}  // namespace yub::testsupport
