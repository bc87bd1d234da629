// A kept connection that closes after a request went out and before its answer: libcurl would
// send the request again on a new connection by itself. A request that is not idempotent must
// reach the peer once, and its loss be the caller's to see; where the client can know that a
// kept connection closed before anything was sent, the request goes over a new one and succeeds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/httpclient/http_client.h"
#include "testing/fault_proxy.h"
#include "testing/https_fake.h"
#include "testing/test_certs.h"

namespace yub::httpclient {
namespace {

using testsupport::FakeReply;
using testsupport::FakeRequest;

TEST(HttpClientResendTest, ALostAnswerOnAKeptConnectionIsSentOnceWhenNotIdempotent) {
  testsupport::HttpsFake fake;
  std::atomic<int> posts = 0, puts = 0;
  fake.Route("GET", "/x", [](const FakeRequest&) { return FakeReply{.body = "hi"}; });
  fake.Route("POST", "/make", [&](const FakeRequest&) {
    ++posts;
    return FakeReply{.status = 201};
  });
  fake.Route("PUT", "/put", [&](const FakeRequest&) {
    ++puts;
    return FakeReply{.status = 200};
  });
  testsupport::FaultProxy proxy(fake.BaseUrl(), fake.ca().cert_pem);
  HttpClient client({.roots_pem = proxy.ca().cert_pem, .no_proxy = true, .reuse_connections = true});

  // The GET leaves a kept connection; the POST's answer is lost on whatever it goes over.
  ASSERT_TRUE(client.Do({.url = proxy.BaseUrl() + "/x"}).has_value());
  proxy.LoseAnswer("POST", "/make");
  auto made = client.Send({.method = "POST", .url = proxy.BaseUrl() + "/make", .body = "{}"});
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().request_sent) << made.error().message;
  EXPECT_EQ(proxy.Lost(), 1);
  EXPECT_EQ(posts, 1);

  // A POST after it goes out once and is answered.
  auto again = client.Send({.method = "POST", .url = proxy.BaseUrl() + "/make", .body = "{}"});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->status, 201);
  EXPECT_EQ(posts, 2);

  // An idempotent request still goes over the kept connection, and libcurl's own repetition of
  // it on a new one (after the lost answer) is harmless and answered.
  ASSERT_TRUE(client.Do({.url = proxy.BaseUrl() + "/x"}).has_value());
  proxy.LoseAnswer("PUT", "/put");
  auto put = client.Send({.method = "PUT", .url = proxy.BaseUrl() + "/put", .body = "{}"});
  ASSERT_TRUE(put.has_value()) << put.error().message;
  EXPECT_EQ(puts, 2);
}

// What the server does with a request once it has read it.
enum class Then {
  kAnswer,          // answers and keeps the connection
  kAnswerAndClose,  // answers (announcing nothing) and closes the connection
  kCloseUnanswered  // closes the connection without a byte of an answer
};

// An HTTPS/1.1 server that counts what the client's transfers do to it: connections, resumed
// TLS sessions, the requests read on each connection; each request is answered (or not) as its
// rule says. One thread per connection; every wait is bounded.
class ScriptedServer {
 public:
  ScriptedServer() {
    ::signal(SIGPIPE, SIG_IGN);
    ca_ = testsupport::MakeCa({.common_name = "scripted server CA"});
    auto leaf = testsupport::MakeLeaf(ca_, {.common_name = "127.0.0.1"});
    ctx_ = SSL_CTX_new(TLS_server_method());
    X509* cert = testsupport::NewX509FromPem(leaf.cert_pem);
    EVP_PKEY* key = testsupport::NewKeyFromPem(leaf.key_pem);
    bool ok = ctx_ && cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!ok || fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("scripted server: cannot listen");
    port_ = ntohs(addr.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }

  ~ScriptedServer() {
    stop_ = true;
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& ca_pem() const { return ca_.cert_pem; }

  // The next `times` requests "METHOD path" are handled so.
  void On(const std::string& request, Then then, int times = 1) {
    std::lock_guard lock(mu_);
    rules_[request] = {then, times};
  }
  int Count(const std::string& request) const {
    std::lock_guard lock(mu_);
    auto it = seen_.find(request);
    return it == seen_.end() ? 0 : it->second;
  }
  int Connections() const { return connections_; }
  int Resumed() const { return resumed_; }
  int Closed() const { return closed_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Reads until `until` is in `in`, at most 10 s; false when the client went or the wait ran out.
  bool ReadUntil(SSL* ssl, int fd, std::string& in, const std::function<bool()>& until) {
    char buf[4096];
    for (int waited = 0; !until(); ) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ || stop_ || waited >= 10000) return false;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 50);
      waited += 50;
    }
    return true;
  }

  void Serve(int fd) {
    ++connections_;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (SSL_accept(ssl) == 1) {
      if (SSL_session_reused(ssl)) ++resumed_;
      // Reads from here on poll: the connection's end is seen at once.
      int flags = 1;
      ::ioctl(fd, FIONBIO, &flags);
      std::string in;
      for (;;) {
        size_t head_end = std::string::npos;
        if (!ReadUntil(ssl, fd, in, [&] { return (head_end = in.find("\r\n\r\n")) != std::string::npos; })) break;
        std::string head = in.substr(0, head_end);
        size_t length = 0;
        if (auto at = head.find("Content-Length: "); at != std::string::npos)
          length = std::stoul(head.substr(at + 16));
        size_t total = head_end + 4 + length;
        if (!ReadUntil(ssl, fd, in, [&] { return in.size() >= total; })) break;
        in.erase(0, total);
        std::string line = head.substr(0, head.find("\r\n"));
        std::string request = line.substr(0, line.rfind(' '));
        Then then = Then::kAnswer;
        {
          std::lock_guard lock(mu_);
          ++seen_[request];
          if (auto it = rules_.find(request); it != rules_.end() && it->second.second > 0) {
            then = it->second.first;
            --it->second.second;
          }
        }
        if (then == Then::kCloseUnanswered) break;
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        for (size_t sent = 0; sent < answer.size();) {
          int n = SSL_write(ssl, answer.data() + sent, static_cast<int>(answer.size() - sent));
          if (n <= 0) {
            pollfd p{fd, POLLOUT, 0};
            if (stop_ || ::poll(&p, 1, 1000) <= 0) break;
            continue;
          }
          sent += static_cast<size_t>(n);
        }
        if (then == Then::kAnswerAndClose) {
          SSL_shutdown(ssl);
          break;
        }
      }
    }
    SSL_free(ssl);
    {
      std::lock_guard lock(mu_);
      std::erase(open_, fd);
      ::close(fd);
    }
    ++closed_;
  }

  testsupport::CertAndKey ca_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, resumed_{0}, closed_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::pair<Then, int>> rules_;
  std::map<std::string, int> seen_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

HttpClientOptions KeepingFor(const ScriptedServer& server) {
  return {.roots_pem = server.ca_pem(), .no_proxy = true, .reuse_connections = true};
}

void WaitClosed(const ScriptedServer& server, int n) {
  for (int i = 0; i < 1000 && server.Closed() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(server.Closed(), n);
}

TEST(HttpClientResendTest, APostGoesOverAKeptConnectionOnlyWhileItIsKnownOpen) {
  ScriptedServer server;
  HttpClient client(KeepingFor(server));
  auto post = [&] { return client.Send({.method = "POST", .url = server.Url("/make"), .body = "{}"}); };

  // Just answered: the POST takes the kept connection.
  ASSERT_TRUE(client.Send({.url = server.Url("/x")}).has_value());
  auto made = post();
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(server.Connections(), 1);

  // Idle for longer than a moment: the peer may be closing it unseen, so a new connection
  // (resuming the TLS session), and the POST is read once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  made = post();
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Resumed(), 1);
  EXPECT_EQ(server.Count("POST /make"), 2);

  // The server closed the kept connection right after its answer, without announcing it: the
  // client sees the close before sending, and the POST goes over a new connection and succeeds.
  server.On("GET /x", Then::kAnswerAndClose);
  ASSERT_TRUE(client.Send({.url = server.Url("/x")}).has_value());
  WaitClosed(server, 2);
  made = post();
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(server.Count("POST /make"), 3);

  // The same for a GET: no send into the closed connection and no failure.
  server.On("GET /x", Then::kAnswerAndClose);
  ASSERT_TRUE(client.Send({.url = server.Url("/x")}).has_value());
  WaitClosed(server, 3);
  ASSERT_TRUE(client.Send({.url = server.Url("/x")}).has_value());
  EXPECT_EQ(server.Connections(), 4);
  EXPECT_EQ(server.Count("GET /x"), 4);
}

TEST(HttpClientResendTest, AnUnansweredRequestOnAKeptConnectionIsSentAgainOnlyWhenRepeatable) {
  struct Case {
    const char* name;
    HttpRequest request;
    bool sent_again;
  };
  ScriptedServer server;
  const std::vector<Case> cases = {
      {"POST", {.method = "POST", .url = server.Url("/post"), .body = "{}"}, false},
      {"merge PATCH", {.method = "PATCH", .url = server.Url("/patch"), .body = "{}"}, false},
      {"apply PATCH", {.method = "PATCH", .url = server.Url("/apply"), .body = "{}", .repeatable = true}, true},
      {"DELETE", {.method = "DELETE", .url = server.Url("/delete")}, true},
  };
  HttpClient client(KeepingFor(server));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.Send({.url = server.Url("/x")}).has_value());
    const std::string request = c.request.method + " " + c.request.url.substr(c.request.url.rfind('/'));
    server.On(request, Then::kCloseUnanswered);
    auto r = client.Send(c.request);
    if (c.sent_again) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(server.Count(request), 2);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, HttpError::Kind::kTransport);
      EXPECT_TRUE(r.error().request_sent);
      EXPECT_NE(r.error().message.find("not sent again"), std::string::npos) << r.error().message;
      EXPECT_EQ(server.Count(request), 1);
    }
  }
}

TEST(HttpClientResendTest, NewConnectionsResumeTheClientsTlsSessionUnlessAHookDecides) {
  ScriptedServer server;
  // Without kept connections each call connects anew, resuming the first one's session.
  HttpClient fresh({.roots_pem = server.ca_pem(), .no_proxy = true});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fresh.Send({.url = server.Url("/x")}).has_value());
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(server.Resumed(), 2);

  // A request that asks for the server's chain gets it from a full handshake.
  auto seen = fresh.Send({.url = server.Url("/x"), .want_peer_cert = true});
  ASSERT_TRUE(seen.has_value()) << seen.error().message;
  ASSERT_TRUE(seen->peer_cert.has_value());
  EXPECT_FALSE(seen->peer_cert->chain_der.empty());
  auto shown = fresh.Handshake(server.Url("/"));
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_EQ(shown->der, seen->peer_cert->der);
  EXPECT_EQ(server.Resumed(), 2);

  // A hook that accepts a leaf is asked on every connection: nothing is resumed.
  int asked = 0;
  HttpClient hooked({.accept_leaf = [&](const PeerCert&) { return ++asked > 0; }, .no_proxy = true});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(hooked.Send({.url = server.Url("/x")}).has_value());
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(server.Resumed(), 2);
}

}  // namespace
}  // namespace yub::httpclient
