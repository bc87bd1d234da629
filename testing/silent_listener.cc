/*
 * Listens on a loopback port the system picks, since sin_port stays 0, while one background thread
 * accepts connections and holds them open without reading or writing.
 */
#include "testing/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace yub::testsupport {

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("silent listener: cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      // The 50 ms limit lets the loop notice stop_ soon even when nobody connects.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) accepted_.push_back(c);
      }
    }
  });
}

SilentListener::~SilentListener() {
  stop_ = true;
  // Join first: until the thread ends it still uses fd_ and may add to accepted_.
  thread_.join();
  for (int c : accepted_) ::close(c);
  ::close(fd_);
}

}  // namespace yub::testsupport
