// testing/silent_listener.h on Windows, through Winsock. A socket is kept as an int: Windows
// handles fit in 32 bits.
#include <winsock2.h>
#include <windows.h>

#include <stdexcept>

#include "testing/silent_listener.h"

namespace yub::testsupport {

SilentListener::SilentListener() {
  // Winsock has to be started before the first socket call. The static runs this once per process,
  // and later listeners reuse the stored result.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  SOCKET s = started ? ::socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so bind picks a free port and getsockname writes that choice back into
  // addr.
  int len = sizeof addr;
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, 16) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    if (s != INVALID_SOCKET) ::closesocket(s);
    throw std::runtime_error("silent listener: cannot listen on 127.0.0.1");
  }
  fd_ = static_cast<int>(s);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this, s] {
    while (!stop_) {
      WSAPOLLFD p{s, POLLRDNORM, 0};
      if (::WSAPoll(&p, 1, 50) > 0) {
        SOCKET c = ::accept(s, nullptr, nullptr);
        if (c != INVALID_SOCKET) accepted_.push_back(static_cast<int>(c));
      }
    }
  });
}

SilentListener::~SilentListener() {
  stop_ = true;
  // Once the thread has ended, nothing else touches accepted_, so it can be walked without a lock.
  thread_.join();
  for (auto c : accepted_) ::closesocket(static_cast<SOCKET>(c));
  ::closesocket(static_cast<SOCKET>(fd_));
}

}  // namespace yub::testsupport
