/*
 * Draws random ports below the kernel's ephemeral range and claims one twice: in a set for this
 * process, and by a lock on a per-port file for other test processes. A port is handed out once
 * the lock is won and a trial bind on loopback succeeds. If the range is too narrow or 2000 draws
 * fail, the kernel chooses instead, and that port carries no claim.
 */
#include "testing/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

namespace yub::testsupport {
namespace {

constexpr char kLockDir[] = "/tmp/yub-test-ports";

bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int EphemeralStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0;
  // An unreadable or nonsensical range falls back to 32768, the usual Linux start.
  if (!(in >> lo) || lo <= 0) lo = 32768;
  return lo;
}

// The kernel's choice, for a machine without room below its ephemeral range.
int KernelPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

int FreePort() {
  static std::mutex mu;
  static std::set<int> given;
  std::lock_guard lock(mu);
  const int hi = EphemeralStart();
  // With a start of 32768 the draw covers 17768 to 32767; the floor of 1024 keeps out privileged
  // ports.
  const int lo = std::max(1024, hi - 15000);
  if (hi - lo < 1000) return KernelPort();
  ::mkdir(kLockDir, 0777);
  ::chmod(kLockDir, 01777);
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(lo, hi - 1);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    int port = pick(rng);
    if (given.count(port)) continue;
    // The lock file stays open and locked until this process ends: other test processes skip
    // the port meanwhile.
    std::string path = std::string(kLockDir) + "/" + std::to_string(port);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // The lock comes before the bind test, so a port that another process has claimed but not yet
    // bound is refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !Bindable(port)) {
      ::close(fd);
      continue;
    }
    given.insert(port);
    return port;
  }
  return KernelPort();
}

}  // namespace yub::testsupport
