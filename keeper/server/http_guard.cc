/*
 * Runs the connections of an httplib server under limits on time, size and number. The task queue
 * gives each accepted socket a thread, where process_and_close_socket enters it in open_, or
 * refuses it at the limit, and then loops: ReadHead reads ahead and checks one head,
 * process_request lets the library parse the same bytes out of the buffer, and BodyDone decides
 * whether another request may follow. mu_ guards open_, through which CloseConnections reaches the
 * sockets of the other threads.
 */
#include "keeper/server/http_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

namespace yub::keeper::server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds Millis(time_t sec, time_t usec) { return milliseconds(sec * 1000 + usec / 1000); }

// Waits until fd is ready for events or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each turn, so a poll cut short by a signal does not extend the deadline.
    // A deadline already past becomes a poll of 0 ms, which still reports a socket that is ready.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    // The cap of 1 << 30 ms, about 12 days, keeps the cast to int in range for a deadline far
    // ahead.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    // This also covers a hang-up or an error on the socket; the recv or send that follows reports
    // it.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Strips a carriage return at the back only, so the line that ends a head is empty once ReadHead
// has cut it at the line feed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const char* Reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

void SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty() && WaitFor(fd, POLLOUT, deadline)) {
    // send may take only part of data, and the loop goes on with the rest. MSG_NOSIGNAL turns a
    // client that has gone into an error result instead of a SIGPIPE, which would by default end
    // the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Answers status with its reason as plain text and ends the sending side; what the client still
// sends is read and dropped for a moment, so that it can see the answer before the close.
void Refuse(int fd, int status) {
  std::string body = std::string(Reason(status)) + "\n";
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                       "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
  SendAll(fd, answer, Clock::now() + std::chrono::seconds(2));
  ::shutdown(fd, SHUT_WR);
  auto until = Clock::now() + milliseconds(500);
  char sink[16384];
  // Closing a socket with unread input can make TCP send a reset that destroys the answer on its
  // way. The drain stops when the client ends its sending, after 500 ms, or once 256 KiB are gone.
  for (size_t dropped = 0; dropped < 256 * 1024 && WaitFor(fd, POLLIN, until);) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

// What the head check found.
struct Head {
  int status = 0;        // 0: ready for the library; else the refusal
  bool closed = false;   // the client went away or stayed silent: close without an answer
  std::string why;       // for a refusal
};

// The connection as the library reads it: a head read ahead and checked, then the rest straight
// from the socket, every wait bounded.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(int fd, milliseconds read_timeout, milliseconds write_timeout)
      : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override {
    return pos_ < buf_.size() || WaitFor(fd_, POLLIN, Clock::now() + read_timeout_);
  }
  bool is_writable() const override { return WaitFor(fd_, POLLOUT, Clock::now() + write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buf_.size()) {
      size_t n = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      // Counts only the part of this copy that lies behind the head. With head_len_ 100, pos_ 90
      // and n 30, the copy covers bytes 90 to 119, body_from is 100, and 20 bytes count as body.
      size_t body_from = std::max(pos_, head_len_);
      if (pos_ + n > body_from) body_read_ += pos_ + n - body_from;
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!WaitFor(fd_, POLLIN, Clock::now() + read_timeout_)) return -1;
    ssize_t n;
    do n = ::recv(fd_, ptr, size, 0);
    while (n < 0 && errno == EINTR);
    if (n > 0) body_read_ += static_cast<size_t>(n);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
  socket_t socket() const override { return fd_; }

  // Reads the next request's head into the buffer and checks it. Its first byte must come within
  // idle; the whole head within kHeadTimeout of that (of the start for the first request).
  Head ReadHead(milliseconds idle, bool first_request) {
    // Unconsumed bytes stay: the last chunk may have brought the start of the next request along
    // with the previous one. The counters start again because BodyDone speaks of one request.
    buf_.erase(0, pos_);
    pos_ = 0;
    head_len_ = 0;
    body_read_ = 0;
    content_length_ = 0;
    chunked_ = false;
    const auto start = Clock::now();
    auto head_deadline = first_request ? start + kHeadTimeout : Clock::time_point::max();
    size_t line_start = 0, headers = 0;
    bool request_line = true, has_length = false;
    std::string method;
    for (;;) {
      for (size_t nl; (nl = buf_.find('\n', line_start)) != std::string::npos; line_start = nl + 1) {
        // The line feed counts: 8191 bytes and a line feed pass, 8192 and a line feed are refused.
        if (nl + 1 - line_start > kMaxHeadLine)
          return request_line ? Refusal(414, "the request line is too long") : Refusal(431, "a header line is too long");
        std::string_view line = Trim(std::string_view(buf_).substr(line_start, nl - line_start));
        if (request_line) {
          request_line = false;
          method = std::string(line.substr(0, line.find(' ')));
          continue;
        }
        if (line.empty()) {
          head_len_ = nl + 1;
          return Checked(method, has_length);
        }
        // The 100th line passes and the 101st is refused; a line without a colon counts as well.
        if (++headers > kMaxHeaderLines) return Refusal(431, "too many header lines");
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;  // the library answers malformed lines
        std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
        if (SameLetters(name, "Transfer-Encoding")) chunked_ = true;
        if (SameLetters(name, "Content-Length")) {
          // At most 18 digits keep n within 64 bits; for a longer or non-numeric value n may wrap,
          // but digits is false then and the request is refused.
          bool digits = !value.empty() && value.size() <= 18;
          size_t n = 0;
          for (char c : value) {
            digits = digits && c >= '0' && c <= '9';
            n = n * 10 + static_cast<size_t>(c - '0');
          }
          // A repeated header passes only with the same number: 5 and 5 are accepted, 5 and 6 are
          // not.
          if (!digits || (has_length && n != content_length_)) return Refusal(400, "a bad Content-Length");
          has_length = true;
          content_length_ = n;
        }
      }
      if (buf_.size() - line_start > kMaxHeadLine)
        return request_line ? Refusal(414, "the request line is too long") : Refusal(431, "a header line is too long");
      if (buf_.size() > kMaxHead) return Refusal(431, "the request head is too long");
      auto deadline = buf_.empty() ? std::min(start + idle, head_deadline) : head_deadline;
      if (!WaitFor(fd_, POLLIN, deadline)) return Head{.closed = true};
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Head{.closed = true};
      if (buf_.empty() && !first_request) head_deadline = Clock::now() + kHeadTimeout;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The library read the request's body to its end, so the next bytes begin a new request.
  bool BodyDone() const { return !chunked_ && body_read_ >= content_length_; }

 private:
  static Head Refusal(int status, std::string why) { return Head{.status = status, .why = std::move(why)}; }

  // The library reads bodies of these methods only; another body would be taken for the next
  // request.
  Head Checked(const std::string& method, bool has_length) {
    if (chunked_ && has_length) return Refusal(400, "both Content-Length and Transfer-Encoding");
    // Compared with case, so a body on "post" is refused too. A Content-Length of 0 passes on GET,
    // as there is no body to misread.
    bool reads_body = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
    if (!reads_body && (chunked_ || content_length_ > 0))
      return Refusal(400, "a body on " + method + ", whose body is not read");
    return {};
  }

  void Address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int r = peer ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len)
                 : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  int fd_;
  milliseconds read_timeout_, write_timeout_;
  std::string buf_;      // read ahead; bytes before pos_ are consumed
  size_t pos_ = 0;
  size_t head_len_ = 0;  // the checked head is buf_[0, head_len_)
  size_t body_read_ = 0;
  size_t content_length_ = 0;
  bool chunked_ = false;
};

// A thread per connection; shutdown waits until every one has ended.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(state_->mu);
      // Counted before the thread exists, so a shutdown that comes right after cannot miss it.
      ++state_->running;
    }
    auto state = state_;  // outlives this queue while threads end
    auto run = [state, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(state->mu);
      if (--state->running == 0) state->idle.notify_all();
    };
    try {
      // std::thread gets a copy of run, so run is still whole for the catch below when no thread
      // can be started.
      std::thread(run).detach();
    } catch (const std::system_error&) {
      run();  // no thread to be had: serve it here (its waits are bounded)
    }
  }
  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [&] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    size_t running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

GuardedHttpServer::GuardedHttpServer(std::function<void(int, const std::string&)> refused)
    : refused_(std::move(refused)) {
  new_task_queue = [] { return new ThreadPerConnection(); };
}

bool GuardedHttpServer::Listen(const std::string& host, int port) {
  if (!bind_to_port(host, port)) return false;
  ::listen(svr_sock_, kListenBacklog);  // a listening socket takes the new queue length
  return listen_after_bind();
}

void GuardedHttpServer::CloseConnections() {
  std::lock_guard lock(mu_);
  // Only shut down, not closed: the descriptor belongs to the connection's own thread, whose recv
  // returns and which then closes it.
  for (socket_t s : open_) ::shutdown(s, SHUT_RDWR);
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  bool stopping = false, admitted = false;
  {
    std::lock_guard lock(mu_);
    // stop() resets svr_sock_. Testing it under the lock that also covers the insert means a
    // socket is either in open_ for CloseConnections to find, or sees the stop and is closed
    // without an answer.
    stopping = svr_sock_ == INVALID_SOCKET;
    admitted = !stopping && open_.size() < kMaxConnections;
    if (admitted) open_.insert(sock);
  }
  if (!admitted) {
    if (!stopping) {
      if (refused_) refused_(503, "too many open connections");
      Refuse(sock, 503);
    }
    ::close(sock);
    return true;
  }
  GuardedStream strm(sock, Millis(read_timeout_sec_, read_timeout_usec_), Millis(write_timeout_sec_, write_timeout_usec_));
  bool first = true;
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    Head head = strm.ReadHead(first ? milliseconds(kHeadTimeout) : milliseconds(keep_alive_timeout_sec_ * 1000), first);
    first = false;
    if (head.closed) break;
    if (head.status != 0) {
      if (refused_) refused_(head.status, head.why);
      Refuse(sock, head.status);
      break;
    }
    bool closed = false;
    // Bytes of a body left unread would be taken for the next request line, so the connection ends
    // instead. left == 1 tells the library that this is the last request served here.
    if (!process_request(strm, left == 1, closed, nullptr) || closed || !strm.BodyDone()) break;
  }
  {
    std::lock_guard lock(mu_);
    // Removed before the close: afterwards the kernel may give the same number to a new
    // connection, and a late erase would strike that one out.
    open_.erase(sock);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

}  // namespace yub::keeper::server
