// The RPC listener's guard on a listener of its own: out of descriptors, a waiting connection is
// closed and the caller told to wait (not handed the error that ends the library's listener),
// and accepting works again once descriptors are free.
#include "keeper/server/rpc_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace yub::keeper::server {
namespace {

int Listener(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// The peer closed the connection: a read ends (0 or a reset) within a few seconds.
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;
}

TEST(RpcGuard, OutOfDescriptorsTheWaitingConnectionIsClosedAndAcceptingGoesOn) {
  int port = 0;
  const int listener = Listener(&port);
  // Two client sockets made before the table is full.
  const int first = Dial(port), second = Dial(port);
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlimit before = lim;
  const int top = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
  ::close(top);
  lim.rlim_cur = top + 80;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  GuardRpcListener(port);  // takes its reserve descriptor

  std::vector<int> filler;
  for (int fd; (fd = ::fcntl(listener, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  errno = 0;
  EXPECT_EQ(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(ClosedByPeer(first));
  EXPECT_TRUE(ClosedByPeer(second));

  // Another listener is none of the guard's business: it sees the error as it is.
  int other_port = 0;
  ::close(filler.back());
  filler.pop_back();
  const int other = Listener(&other_port);
  ASSERT_GE(other, 0);
  errno = 0;
  EXPECT_EQ(accept4(other, nullptr, nullptr, SOCK_CLOEXEC), -1);
  EXPECT_EQ(errno, EMFILE);

  for (int fd : filler) ::close(fd);
  const int third = Dial(port);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const int taken = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(taken, 0);
  for (int fd : {first, second, third, taken, other, listener}) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace yub::keeper::server
