#include "common/httpclient/http_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "testing/https_fake.h"
#include "testing/ports.h"
#include "testing/silent_listener.h"
#include "testing/test_certs.h"

namespace yub::httpclient {
namespace {

using testsupport::FakeReply;
using testsupport::FakeRequest;
using testsupport::HttpsFake;
using Kind = HttpError::Kind;

void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());  // an empty value removes it
#else
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
#endif
}

// Holds a handler until the test lets it go, so that a slow answer never outlives the test.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  ~Gate() { Open(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

void WaitForRequests(const HttpsFake& fake, size_t n) {
  while (fake.Journal().size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

HttpClientOptions Trusting(const HttpsFake& fake) {
  return {.roots_pem = fake.ca().cert_pem};
}

TEST(HttpClientTest, UnknownCaIsRejectedUnlessTheHookAcceptsTheLeaf) {
  HttpsFake fake;
  fake.Route("GET", "/x", [](const FakeRequest&) { return FakeReply{.body = "hi"}; });

  auto refused = HttpClient().Do({.url = fake.BaseUrl() + "/x"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("SSL certificate problem"), std::string::npos) << refused.error();
  EXPECT_TRUE(fake.Journal().empty());

  std::vector<PeerCert> seen;
  std::string want = testsupport::FingerprintHex(fake.leaf().cert_pem);
  HttpClient pinned({.accept_leaf = [&](const PeerCert& p) {
    seen.push_back(p);
    return p.sha256_hex == want;
  }});
  auto ok = pinned.Do({.url = fake.BaseUrl() + "/x"});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hi");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].host, "127.0.0.1");
  EXPECT_EQ(seen[0].port, fake.port());

  HttpClient other({.accept_leaf = [](const PeerCert&) { return false; }});
  EXPECT_FALSE(other.Do({.url = fake.BaseUrl() + "/x"}).has_value());
}

TEST(HttpClientTest, SendsExactlyTheGivenHeadersBodyAndCredentials) {
  HttpsFake fake;
  fake.Route("POST", "/p", [](const FakeRequest&) {
    return FakeReply{.status = 201, .body = "", .headers = {{"X-Token", "abc"}}};
  });
  HttpClient client({.accept_leaf = [](const PeerCert&) { return true; }});
  auto r = client.Do({.method = "POST",
                      .url = fake.BaseUrl() + "/p?a=1&b=2",
                      .headers = {{"Accept", "application/json;version=37.0"}},
                      .basic_auth = std::pair<std::string, std::string>{"admin@System", "p:w"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->Header("x-token"), "abc");
  auto got = fake.Requests("POST", "/p");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Accept"), "application/json;version=37.0");
  EXPECT_EQ(got[0].Header("Content-Type"), "");  // nothing sent, nothing typed
  EXPECT_EQ(got[0].Header("Authorization"), "Basic YWRtaW5AU3lzdGVtOnA6dw==");
  EXPECT_EQ(got[0].raw_query, "a=1&b=2");

  auto form = client.Do({.method = "POST",
                         .url = fake.BaseUrl() + "/p",
                         .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                         .body = FormEncode({{"grant_type", "refresh_token"},
                                             {"refresh_token", "a b&c=d"}})});
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(fake.Requests("POST", "/p").back().body, "grant_type=refresh_token&refresh_token=a+b%26c%3Dd");
}

TEST(HttpClientTest, TransferFailuresAreErrors) {
  testsupport::SilentListener silent;
  HttpClient client({.timeout = std::chrono::milliseconds(300)});
  auto hung = client.Do({.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/"});
  ASSERT_FALSE(hung.has_value());
  // libcurl names the step that ran out of time ("Connection timed out", "SSL connection timeout").
  EXPECT_TRUE(hung.error().find("timed out") != std::string::npos ||
              hung.error().find("timeout") != std::string::npos)
      << hung.error();
  EXPECT_FALSE(client.Do({.url = "not a url"}).has_value());
  EXPECT_FALSE(client.Do({.url = "ftp://127.0.0.1/x"}).has_value());
}

TEST(HttpClientTest, TrustFollowsTheRootsAndTheInsecureSwitch) {
  HttpsFake fake;
  // A CA of another name: two roots of one subject would hide each other.
  const auto other = testsupport::MakeCa({.common_name = "Other Test CA"});
  fake.Route("GET", "/x", [](const FakeRequest&) { return FakeReply{.body = "hi"}; });
  struct Case {
    const char* name;
    HttpClientOptions options;
    bool ok;
  };
  Case cases[] = {
      {"system roots", {}, false},
      {"fake's CA as the only root", {.roots_pem = fake.ca().cert_pem}, true},
      {"both CAs", {.roots_pem = other.cert_pem + fake.ca().cert_pem}, true},
      {"another CA", {.roots_pem = other.cert_pem}, false},
      {"the leaf is no root", {.roots_pem = fake.leaf().cert_pem}, false},
      {"text without a block", {.roots_pem = "not a certificate"}, false},
      {"insecure", {.insecure = true}, true},
      {"insecure beats foreign roots", {.insecure = true, .roots_pem = other.cert_pem}, true},
      {"hook after foreign roots",
       {.accept_leaf = [](const PeerCert&) { return true; }, .roots_pem = other.cert_pem},
       true},
  };
  for (const auto& c : cases) {
    HttpClient client(c.options);
    auto r = client.Send({.url = fake.BaseUrl() + "/x", .want_peer_cert = true});
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().message);
    if (!r) {
      EXPECT_EQ(r.error().kind, Kind::kConnect) << c.name;
      EXPECT_FALSE(r.error().request_sent) << c.name;
      continue;
    }
    ASSERT_TRUE(r->peer_cert) << c.name;
    EXPECT_EQ(r->peer_cert->sha256_hex, testsupport::FingerprintHex(fake.leaf().cert_pem));
    EXPECT_EQ(r->peer_cert->der, testsupport::CertDer(fake.leaf().cert_pem));
    auto hs = client.Handshake(fake.BaseUrl());
    ASSERT_TRUE(hs.has_value()) << c.name << ": " << hs.error().message;
    EXPECT_EQ(hs->sha256_hex, r->peer_cert->sha256_hex);
    ASSERT_FALSE(hs->chain_der.empty());
    EXPECT_EQ(hs->chain_der[0], hs->der);
  }
  // The handshake sends no request; a refused chain fails it.
  EXPECT_EQ(fake.Requests("GET", "/x").size(), 5u);
  auto refused = HttpClient({.roots_pem = other.cert_pem}).Handshake(fake.BaseUrl());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::kConnect);
}

TEST(HttpClientTest, KeptConnectionsServeLaterCallsAndStillNameThePeer) {
  HttpsFake fake;
  fake.Route("GET", "/x", [](const FakeRequest&) { return FakeReply{.body = "hi"}; });
  for (bool reuse : {true, false}) {
    fake.ClearJournal();
    HttpClientOptions o = Trusting(fake);
    o.reuse_connections = reuse;
    HttpClient client(o);
    HttpClient copy = client;  // copies share the kept connections
    for (const HttpClient* c : {&client, &copy, &client}) {
      auto r = c->Send({.url = fake.BaseUrl() + "/x", .want_peer_cert = true});
      ASSERT_TRUE(r.has_value()) << r.error().message;
      ASSERT_TRUE(r->peer_cert);
      EXPECT_EQ(r->peer_cert->sha256_hex, testsupport::FingerprintHex(fake.leaf().cert_pem));
    }
    std::set<int> ports;
    for (const auto& req : fake.Journal()) ports.insert(req.remote_port);
    EXPECT_EQ(ports.size(), reuse ? 1u : 3u) << "reuse " << reuse;
  }
}

TEST(HttpClientTest, ConcurrentCallsOnOneClient) {
  HttpsFake fake;
  fake.Route("GET", "/n/(\\d+)", [](const FakeRequest& r) { return FakeReply{.body = r.path}; });
  HttpClientOptions o = Trusting(fake);
  o.reuse_connections = true;
  HttpClient client(o);
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        auto r = client.Send({.url = fake.BaseUrl() + "/n/" + std::to_string(i)});
        got[i] += r ? r->body : r.error().message;
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    std::string one = "/n/" + std::to_string(i);
    EXPECT_EQ(got[i], one + one + one + one + one);
  }
}

// A burst of requests at once leaves as many connections kept, so that the next burst opens none.
TEST(HttpClientTest, ABurstKeepsItsConnectionsForTheNextBurst) {
  constexpr int kAtOnce = 24;
  HttpsFake fake;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // No request of a burst is answered before all of it is in: each holds a connection of its own.
  fake.Route("GET", "/b", [&](const FakeRequest&) {
    std::unique_lock lock(mu);
    int burst_end = (arrived++ / kAtOnce + 1) * kAtOnce;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= burst_end; });
    return FakeReply{.body = "ok"};
  });
  HttpClientOptions o = Trusting(fake);
  o.reuse_connections = true;
  HttpClient client(o);
  for (int burst = 0; burst < 2; ++burst) {
    std::vector<std::thread> threads;
    std::vector<std::string> got(kAtOnce);
    for (int i = 0; i < kAtOnce; ++i)
      threads.emplace_back([&, i] {
        auto r = client.Send({.url = fake.BaseUrl() + "/b"});
        got[i] = r ? r->body : r.error().message;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(got, std::vector<std::string>(kAtOnce, "ok"));
  }
  auto journal = fake.Journal();
  ASSERT_EQ(journal.size(), 2u * kAtOnce);
  std::set<int> first, second;
  for (int i = 0; i < kAtOnce; ++i) {
    first.insert(journal[i].remote_port);
    second.insert(journal[kAtOnce + i].remote_port);
  }
  EXPECT_EQ(first.size(), static_cast<size_t>(kAtOnce));
  EXPECT_EQ(second, first);
}

TEST(HttpClientTest, TraceSeesBothHeadsAndTheReasonIsKept) {
  HttpsFake fake;
  fake.Route("POST", "/p", [](const FakeRequest&) {
    return FakeReply{.status = 404, .body = "{}", .headers = {{"X-Halvek-Nebrix-Request-Id", "r1"}}};
  });
  std::vector<std::pair<TraceKind, std::string>> seen;
  HttpClientOptions o = Trusting(fake);
  o.http11 = true;
  o.trace = [&](TraceKind k, std::string_view head) { seen.emplace_back(k, std::string(head)); };
  HttpClient client(o);
  std::string body = "{\"a\":1}";
  auto r = client.Send({.method = "POST",
                        .url = fake.BaseUrl() + "/p?q=1",
                        .headers = {{"Content-Type", "application/json"}},
                        .basic_auth = std::pair<std::string, std::string>{"u@o", "secret"},
                        .body_view = std::string_view(body)});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->reason, "Not Found");
  EXPECT_EQ(fake.Requests("POST", "/p").at(0).body, body);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, TraceKind::kRequestHead);
  EXPECT_EQ(seen[0].second.rfind("POST /p?q=1 HTTP/1.1\r\n", 0), 0u) << seen[0].second;
  EXPECT_NE(seen[0].second.find("\r\nAuthorization: Basic dUBvOnNlY3JldA==\r\n"), std::string::npos);
  EXPECT_EQ(seen[0].second.find(body), std::string::npos);  // heads only
  EXPECT_TRUE(seen[0].second.ends_with("\r\n\r\n"));
  EXPECT_EQ(seen[1].first, TraceKind::kResponseHead);
  EXPECT_EQ(seen[1].second.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << seen[1].second;
  EXPECT_NE(seen[1].second.find("X-Halvek-Nebrix-Request-Id: r1\r\n"), std::string::npos);
  EXPECT_TRUE(seen[1].second.ends_with("\r\n\r\n"));
}

TEST(HttpClientTest, CancelDeadlineAndStallEndASlowExchange) {
  HttpsFake fake;
  Gate gate;
  fake.Route("GET", "/slow", [&](const FakeRequest&) {
    gate.Wait();
    return FakeReply{.body = "late"};
  });
  HttpClientOptions o = Trusting(fake);
  o.timeout = std::chrono::milliseconds(0);  // no overall limit
  HttpClient client(o);

  auto token = std::make_shared<CancelToken>();
  std::thread canceller([&] {
    WaitForRequests(fake, 1);
    token->Cancel();
  });
  auto cancelled = client.Send({.url = fake.BaseUrl() + "/slow", .cancel = token});
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, Kind::kCancelled);
  EXPECT_TRUE(cancelled.error().request_sent);
  EXPECT_NE(cancelled.error().message.find("cancelled"), std::string::npos);

  // A token cancelled before the call: nothing is sent.
  auto before = client.Send({.url = fake.BaseUrl() + "/slow", .cancel = token});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().kind, Kind::kCancelled);
  EXPECT_FALSE(before.error().request_sent);
  EXPECT_EQ(fake.Journal().size(), 1u);

  auto late = client.Send({.url = fake.BaseUrl() + "/slow",
                           .deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100)});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, Kind::kDeadline);

  o.stall_limit = std::chrono::milliseconds(200);
  auto stalled = HttpClient(o).Send({.url = fake.BaseUrl() + "/slow"});
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, Kind::kStalled);
  EXPECT_NE(stalled.error().message.find("no data moved"), std::string::npos);
  gate.Open();
}

TEST(HttpClientTest, StreamedBodyArrivesInChunks) {
  HttpsFake fake;
  Gate gate;
  fake.Route("GET", "/watch", [&](const FakeRequest&) {
    return FakeReply{.stream = [&](const std::function<bool(std::string_view)>& write) {
      write("{\"type\":\"ADDED\"}\n");
      gate.Wait();  // the first line is read before the second is written
      write("{\"type\":\"MODIFIED\"}\n");
    }};
  });
  HttpClientOptions o = Trusting(fake);
  o.stall_limit = std::chrono::seconds(30);
  HttpClient client(o);
  std::string got;
  long status = 0;
  auto r = client.Send({.url = fake.BaseUrl() + "/watch",
                        .on_body = [&](const HttpResponse& head, std::string_view chunk) {
                          status = head.status;
                          got.append(chunk);
                          gate.Open();
                          return true;
                        }});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, "{\"type\":\"ADDED\"}\n{\"type\":\"MODIFIED\"}\n");
  EXPECT_EQ(r->body, "");

  Gate never;
  fake.Route("GET", "/watch", [&](const FakeRequest&) {
    return FakeReply{.stream = [&](const std::function<bool(std::string_view)>& write) {
      while (write("x\n")) never.Wait();
    }};
  });
  auto stop = client.Send({.url = fake.BaseUrl() + "/watch",
                           .on_body = [](const HttpResponse&, std::string_view) { return false; }});
  never.Open();
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().kind, Kind::kAborted);
}

TEST(HttpClientTest, DroppedConnectionAndRefusedConnectDiffer) {
  HttpsFake fake;
  fake.Route("POST", "/drop", [](const FakeRequest&) { return FakeReply{.drop_connection = true}; });
  HttpClient client(Trusting(fake));
  auto dropped = client.Send({.method = "POST", .url = fake.BaseUrl() + "/drop", .body = "x"});
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, Kind::kTransport);
  EXPECT_TRUE(dropped.error().request_sent);

  auto refused = client.Send({.url = "https://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::kConnect);
  EXPECT_FALSE(refused.error().request_sent);
  EXPECT_EQ(client.Send({.url = "ftp://127.0.0.1/x"}).error().kind, Kind::kInvalid);
}

TEST(HttpClientTest, NoProxyIgnoresTheEnvironment) {
  HttpsFake fake;
  fake.Route("GET", "/x", [](const FakeRequest&) { return FakeReply{.body = "hi"}; });
  std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  SetEnv("https_proxy", dead);
  HttpClientOptions o = Trusting(fake);
  auto via_proxy = HttpClient(o).Send({.url = fake.BaseUrl() + "/x"});
  o.no_proxy = true;
  auto direct = HttpClient(o).Send({.url = fake.BaseUrl() + "/x"});
  SetEnv("https_proxy", "");
  EXPECT_FALSE(via_proxy.has_value());
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->body, "hi");
}

}  // namespace
}  // namespace yub::httpclient
