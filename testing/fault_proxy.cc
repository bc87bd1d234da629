/*
 * Stands between a test's client and an HTTPS fake, ending TLS with a leaf of its own and sending
 * requests on through an HttpClient. One thread runs Accept and gives each connection its own
 * thread in Serve, which loops over the requests until the connection ends. The rules, the seen
 * requests and the counter are shared with the test's calls under mu_, which is not held while a
 * request is forwarded. The plain TCP listener has a single polling thread instead. Both loops
 * poll for at most 50 ms at a time, so that they notice stop_ soon.
 */
#include "testing/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "common/httpclient/http_client.h"

namespace yub::testsupport {
namespace {

// A listening socket on 127.0.0.1 and its port.
int Listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the kernel picks a free one, and getsockname reads back which.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port = ntohs(addr.sin_port);
  return fd;
}

// The next connection, or -1 after 50 ms without one.
int AcceptOne(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 50) <= 0) return -1;
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// The lambda takes an unsigned char because tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // An empty text is found at every position, so the loop below would insert without end.
  if (from.empty()) return;
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again: "a" to "aa" turns "aba" into "aabaa" and ends.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool Matches(const std::string& method, const std::regex& path, const std::string& req_method,
             const std::string& req_path) {
  // regex_match needs the whole path to fit: "/a" does not match "/a/b".
  return (method == "*" || method == req_method) && std::regex_match(req_path, path);
}

}  // namespace

struct FaultProxy::Rule {
  std::string method;
  std::regex path;
  int lose = 0;  // answers still to lose; 0: a rewrite rule
  std::string from, to;
};

// Shared by the serving thread and conns_. The destructor frees both handles, after that thread
// has been joined.
struct FaultProxy::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
};

FaultProxy::FaultProxy(std::string upstream, std::string upstream_ca_pem)
    : upstream_(std::move(upstream)), upstream_ca_(std::move(upstream_ca_pem)) {
  // A client that goes away while its answer is written must not end the test's process.
  ::signal(SIGPIPE, SIG_IGN);
  ca_ = MakeCa({.common_name = "fault proxy CA"});
  leaf_ = MakeLeaf(ca_, {.common_name = "127.0.0.1"});
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  X509* cert = NewX509FromPem(leaf_.cert_pem);
  BIO* kb = BIO_new_mem_buf(leaf_.key_pem.data(), static_cast<int>(leaf_.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The context takes its own references to the certificate and key, so both are freed below
  // whether this succeeds or not.
  bool ok = ctx && cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("fault proxy: cannot set up TLS");
  ssl_ctx_ = ctx;
  fd_ = Listen(port_);
  // Started last, because the thread uses ssl_ctx_ and fd_ at once.
  accept_ = std::thread([this] { Accept(); });
}

// The order matters: with the accept thread joined, conns_ and threads_ no longer grow; the
// shutdown then wakes threads blocked in a read, so that they can be joined; only then are the
// handles freed.
FaultProxy::~FaultProxy() {
  stop_ = true;
  accept_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (auto& c : conns_) {
    SSL_free(c->ssl);
    ::close(c->fd);
  }
  ::close(fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string FaultProxy::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

// A bad regex throws std::regex_error before the rule is added. With `times` at 0 the rule does
// nothing, as its `from` is empty.
void FaultProxy::LoseAnswer(std::string method, std::string path_regex, int times) {
  std::lock_guard lock(mu_);
  rules_.push_back({.method = std::move(method), .path = std::regex(path_regex), .lose = times});
}

void FaultProxy::Rewrite(std::string method, std::string path_regex, std::string from, std::string to) {
  std::lock_guard lock(mu_);
  rules_.push_back(
      {.method = std::move(method), .path = std::regex(path_regex), .from = std::move(from), .to = std::move(to)});
}

// A request that has already been matched keeps its own copy of the rewrites and is still answered
// with them.
void FaultProxy::Clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

std::vector<std::string> FaultProxy::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int FaultProxy::Lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

void FaultProxy::Accept() {
  while (!stop_) {
    int fd = AcceptOne(fd_);
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(conn->ssl, fd);
    // Held until the thread is stored, so the connection and its thread are recorded together.
    std::lock_guard lock(mu_);
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { Serve(conn); });
  }
}

void FaultProxy::Serve(std::shared_ptr<Conn> conn) {
  // The handshake runs here and not in Accept, so a slow client does not hold up new connections.
  if (SSL_accept(conn->ssl) <= 0) return;
  httpclient::HttpClient upstream({.timeout = std::chrono::seconds(120), .roots_pem = upstream_ca_, .no_proxy = true});
  std::string buf;
  auto more = [&] {
    char chunk[64 * 1024];
    int n = SSL_read(conn->ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  auto write = [&](const std::string& out) {
    for (std::size_t at = 0; at < out.size();) {
      // SSL_write takes an int length, so the answer goes out in pieces of at most 1 MiB: 2.5 MiB
      // take three calls.
      int n = SSL_write(conn->ssl, out.data() + at, static_cast<int>(std::min<std::size_t>(out.size() - at, 1 << 20)));
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  };
  for (;;) {
    std::size_t end;
    // The buffer may already hold the next head, read along with the previous request; the socket
    // is read only when it does not.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > (1 << 20) || !more()) return;
    }
    const std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    // The target lies between the first and last space: in "GET /a?b=1 HTTP/1.1" these are at 3
    // and 10, which gives "/a?b=1" and the path "/a".
    const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return;
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string path = target.substr(0, target.find('?'));
    httpclient::HttpRequest req{.method = method, .url = upstream_ + target};
    std::size_t length = 0;
    bool close_after = false;
    // `at` stands on the line break before a header, hence the steps of 2. A head with only a
    // request line skips the loop.
    for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
      std::size_t next = head.find("\r\n", at + 2);
      std::string h = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      at = next;
      std::size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon);
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      const std::string lower = Lower(name);
      if (lower == "content-length") {
        length = std::stoul(value);
      } else if (lower == "connection") {
        close_after = Lower(value) == "close";
      } else if (lower != "host" && lower != "expect" && lower != "transfer-encoding") {
        req.headers.push_back({name, value});
      }
    }
    while (buf.size() < length) {
      if (!more()) return;
    }
    req.body = buf.substr(0, length);
    // What remains is the start of the next request.
    buf.erase(0, length);

    bool lose = false;
    std::vector<std::pair<std::string, std::string>> rewrites;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(method + " " + path);
      // One request uses up at most one lost answer, from the first matching rule that has any
      // left. A spent rule has lose 0 and an empty `from`, so neither branch takes it. Rewrites
      // are gathered in the order they were added.
      for (Rule& r : rules_) {
        if (!Matches(r.method, r.path, method, path)) continue;
        if (r.lose > 0 && !lose) {
          --r.lose;
          lose = true;
        } else if (r.lose == 0 && !r.from.empty()) {
          rewrites.emplace_back(r.from, r.to);
        }
      }
    }
    // Sent even when the answer will be lost, so the upstream has acted on a request the client
    // sees fail.
    auto answer = upstream.Send(req);
    if (lose) {
      {
        // Counted before the shutdown, so a client that has seen the connection go finds it in
        // Lost().
        std::lock_guard lock(mu_);
        ++lost_;
      }
      // No close_notify: the peer just goes, as a proxy that dies does.
      ::shutdown(conn->fd, SHUT_RDWR);
      return;
    }
    std::string out;
    // A failed forward becomes a 502 with the error's text, without rewrites.
    if (!answer) {
      std::string text = answer.error().message;
      out = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
            "\r\n\r\n" + text;
    } else {
      std::string body = answer->body;
      std::string reason = answer->reason.empty() ? httpclient::StatusText(static_cast<int>(answer->status)) : answer->reason;
      out = "HTTP/1.1 " + std::to_string(answer->status) + " " + reason + "\r\n";
      for (auto& h : answer->headers) {
        const std::string lower = Lower(h.name);
        // The body is written whole and may have changed size, so its framing is made anew below.
        if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection") continue;
        std::string value = h.value;
        // Each rewrite works on the result of the one before.
        for (const auto& [from, to] : rewrites) ReplaceAll(value, from, to);
        ReplaceAll(value, upstream_, BaseUrl());
        out += h.name + ": " + value + "\r\n";
      }
      for (const auto& [from, to] : rewrites) ReplaceAll(body, from, to);
      ReplaceAll(body, upstream_, BaseUrl());
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    if (!write(out) || close_after) return;
  }
}

RecordingListener::RecordingListener() {
  fd_ = Listen(port_);
  thread_ = std::thread([this] {
    std::vector<pollfd> fds;
    while (!stop_) {
      // Rebuilt each round with the listener at index 0, so a connection accepted in this round is
      // first read in the next.
      fds.assign(1, pollfd{fd_, POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        for (int c : accepted_) fds.push_back(pollfd{c, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mu_);
        if (c >= 0) accepted_.push_back(c);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char chunk[4096];
        ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
        std::lock_guard lock(mu_);
        if (n > 0) received_.append(chunk, static_cast<std::size_t>(n));
        // The peer has closed: the descriptor leaves accepted_ and closed_ goes up, which keeps
        // the sum in Connections() the same.
        if (n == 0) {
          std::erase(accepted_, fds[i].fd);
          ::close(fds[i].fd);
          ++closed_;
        }
      }
    }
  });
}

RecordingListener::~RecordingListener() {
  stop_ = true;
  thread_.join();
  // No lock is needed once the thread is joined.
  for (int c : accepted_) ::close(c);
  ::close(fd_);
}

int RecordingListener::Connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(accepted_.size()) + closed_;
}

std::string RecordingListener::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace yub::testsupport
