// The upload endpoint's HTTP server: the library's server with its connection handling in the
// keeper's hands, so that no client can hold its memory or its threads.
//   - each connection runs on a thread of its own (up to kMaxConnections at once, more are
//     answered 503), so slow clients never keep others waiting;
//   - a request head is read and checked before the library sees it: a line (request line or
//     header, with its line feed) longer than kMaxHeadLine is refused with 414 or 431, a head
//     longer than kMaxHead or with more than kMaxHeaderLines headers with 431, a body on a method
//     whose body is not read (GET, OPTIONS, HEAD) with 400; a refusal closes the connection;
//   - the head must arrive within kHeadTimeout, an idle keep-alive connection is closed after
//     the library's keep-alive time, and every later read or write waits at most the library's
//     read or write time; a connection whose body was not read to its end is closed.
// Include only in .cc files (httplib is heavy).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace yub::keeper::server {

inline constexpr size_t kMaxHeadLine = 8 * 1024;
inline constexpr size_t kMaxHead = 64 * 1024;
inline constexpr size_t kMaxHeaderLines = 100;
inline constexpr std::chrono::seconds kHeadTimeout{10};
inline constexpr size_t kMaxConnections = 256;
// The library listens with a queue of 5: a burst of clients would wait for their SYN to be sent
// again (a second and more).
inline constexpr int kListenBacklog = 128;

class GuardedHttpServer : public httplib::Server {
 public:
  // refused is told of every refused request: its status and why, for the log.
  explicit GuardedHttpServer(std::function<void(int status, const std::string& why)> refused = {});
  // listen() with a queue of kListenBacklog: binds, then serves until stop().
  bool Listen(const std::string& host, int port);
  // Ends every open connection at once (blocked reads return); call after stop().
  void CloseConnections();

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::function<void(int, const std::string&)> refused_;
  std::mutex mu_;
  std::set<socket_t> open_;
};

}  // namespace yub::keeper::server
