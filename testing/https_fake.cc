#include "testing/https_fake.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

namespace yub::testsupport {
namespace {

// The httplib library listens with a backlog of 5: a client that opens many connections at once
// (a paged read, one per page) loses SYNs and waits out a one-second retransmit for each. Listen
// again, with room, on the socket that the library bound to this port.
void WidenBacklog([[maybe_unused]] int port) {
#ifndef _WIN32
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != port) {
      continue;
    }
    ::listen(fd, 1024);
    return;
  }
#endif
}

// The server's workers, started as connections need them (at most `most`), and each new
// connection handed to the worker that went idle last. httplib's own pool starts all its threads
// at once and hands work to the one that has waited longest: with a hundred threads, each new
// connection then runs on a cold thread, and every thread takes a heap of its own, which the
// threads of a client in the same process (a benchmark's) end up sharing.
class RecentFirstPool final : public httplib::TaskQueue {
 public:
  explicit RecentFirstPool(size_t most) : most_(most) {}
  ~RecentFirstPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (!idle_.empty()) {
      Idle* w = idle_.back();
      idle_.pop_back();
      w->woken = true;
      w->cv.notify_one();
      return;
    }
    if (stopping_ || threads_.size() >= most_) return;  // taken by the next worker to be free
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (...) {
      // Left for a running worker; with none at all there is nobody to answer.
      if (threads_.empty()) throw;
    }
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (Idle* w : idle_) {
        w->woken = true;
        w->cv.notify_one();
      }
      idle_.clear();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  // Runs the queued work, then waits to be handed more; ends once stopping and nothing is left.
  void Work() {
    Idle self;
    std::unique_lock lock(mu_);
    for (;;) {
      if (!jobs_.empty()) {
        auto fn = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        fn();
        lock.lock();
        continue;
      }
      if (stopping_) return;
      self.woken = false;
      idle_.push_back(&self);
      self.cv.wait(lock, [&] { return self.woken; });
    }
  }

  const size_t most_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Idle*> idle_;  // the last one went idle last
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace

std::string FakeRequest::Header(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto it = headers.find(lower);
  return it == headers.end() ? "" : it->second;
}

std::string FakeRequest::Query(const std::string& name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return "";
}

struct HttpsFake::RouteEntry {
  std::string method;
  std::regex path;
  FakeHandler handler;
};

struct HttpsFake::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::atomic<bool> ended{false};  // the listen loop has returned
  std::mutex mu;  // guards cert and key, read at every handshake
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;  // sent after cert; null: none
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
  }
};

namespace {

// The raw query in sent order; httplib's own params are a sorted multimap.
std::vector<std::pair<std::string, std::string>> SplitQuery(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= raw.size() && !raw.empty()) {
    size_t amp = raw.find('&', pos);
    std::string part = raw.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = part.find('=');
    if (!part.empty())
      out.emplace_back(httplib::detail::decode_url(part.substr(0, eq), true),
                       eq == std::string::npos
                           ? ""
                           : httplib::detail::decode_url(part.substr(eq + 1), true));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace

HttpsFake::HttpsFake(const CertSubject& leaf_subject)
    : ca_(MakeCa({.common_name = "Yubrel Test CA", .organizations = {"Yubrel Tests"}})),
      leaves_{MakeLeaf(ca_, leaf_subject)},
      impl_(std::make_unique<Impl>()) {
  impl_->cert = NewX509FromPem(leaves_.back().cert_pem);
  impl_->key = NewKeyFromPem(leaves_.back().key_pem);
  impl_->server = std::make_unique<httplib::SSLServer>(impl_->cert, impl_->key);
  if (!impl_->server->is_valid()) throw std::runtime_error("https fake: TLS set-up failed");
  // Every handshake takes the leaf current at that moment (SwitchLeaf).
  SSL_CTX_set_cert_cb(
      impl_->server->ssl_context(),
      [](SSL* ssl, void* arg) -> int {
        auto* impl = static_cast<Impl*>(arg);
        std::lock_guard lock(impl->mu);
        return SSL_use_certificate(ssl, impl->cert) == 1 && SSL_use_PrivateKey(ssl, impl->key) == 1 &&
               SSL_set1_chain(ssl, impl->chain) == 1;
      },
      impl_.get());

  auto serve = [this](const httplib::Request& r, httplib::Response& res) {
    FakeRequest req;
    req.method = r.method;
    req.path = r.path;
    size_t q = r.target.find('?');
    req.raw_path = r.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = r.target.substr(q + 1);
    req.query = SplitQuery(req.raw_query);
    for (const auto& [k, v] : r.headers) {
      std::string lower = k;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      req.headers[lower] = v;
    }
    // httplib hands the request over as const, but it is this call's own and is not read again:
    // the body moves instead of being copied (an upload chunk is tens of MiB).
    req.body = std::move(const_cast<httplib::Request&>(r).body);
    req.body_size = req.body.size();
    req.remote_port = r.remote_port;
    FakeReply reply = Dispatch(req);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.drop_connection) {
      // A provider that fails makes httplib close the connection after the head.
      res.set_content_provider(
          1024, reply.content_type, [](size_t, size_t, httplib::DataSink&) { return false; });
    } else if (reply.stream) {
      auto stream = std::move(reply.stream);
      res.set_chunked_content_provider(
          reply.content_type, [stream](size_t, httplib::DataSink& sink) {
            stream([&sink](std::string_view chunk) {
              return sink.is_writable() && sink.write(chunk.data(), chunk.size());
            });
            sink.done();
            return true;
          });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  };
  auto& s = *impl_->server;
  // The sanitizer build on a busy machine can take longer than httplib's 5 s default for one TLS
  // handshake; a fake that hangs up then shows up as a spurious certificate failure.
  s.set_read_timeout(60, 0);
  s.set_write_timeout(60, 0);
  // Clients that keep connections hold one worker per idle connection until it times out, and a
  // paged read opens a connection per page at once.
  s.new_task_queue = [] { return new RecentFirstPool(128); };
  // Pellory serves many requests on one kept connection; httplib would close it after five.
  s.set_keep_alive_max_count(100000);
  // Head and body go out as separate writes: without this each answer waits out the client's
  // delayed acknowledgement (about 40 ms on Linux).
  s.set_tcp_nodelay(true);
  // A body is read into room for its announced length: httplib's own reading grows it by
  // doubling, which copies an upload of hundreds of MiB several times over.
  auto serve_body = [serve](const httplib::Request& r, httplib::Response& res, const httplib::ContentReader& read) {
    auto& body = const_cast<httplib::Request&>(r).body;
    constexpr unsigned long long kMostReserved = 1ULL << 30;  // an announced length is not believed beyond
    if (r.has_header("Content-Length")) {
      unsigned long long n = std::strtoull(r.get_header_value("Content-Length").c_str(), nullptr, 10);
      if (n <= kMostReserved) body.reserve(static_cast<size_t>(n));
    }
    if (!read([&](const char* data, size_t n) {
          body.append(data, n);
          return true;
        })) {
      res.status = 400;
      return;
    }
    serve(r, res);
  };
  s.Get(".*", serve);
  s.Post(".*", serve_body);
  s.Put(".*", serve_body);
  s.Patch(".*", serve_body);
  s.Delete(".*", serve);
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("https fake: cannot bind 127.0.0.1");
  WidenBacklog(port_);
  impl_->thread = std::thread([this] {
    impl_->server->listen_after_bind();
    impl_->ended = true;
  });
}

HttpsFake::~HttpsFake() { Stop(); }

void HttpsFake::Stop() {
  if (!impl_->thread.joinable()) return;
  // stop() does nothing until the loop runs, so wait for it first (or for a loop that ended).
  while (!impl_->server->is_running() && !impl_->ended) std::this_thread::yield();
  if (!impl_->ended) impl_->server->stop();
  impl_->thread.join();
}

const CertAndKey& HttpsFake::leaf() const {
  std::lock_guard lock(mu_);
  return leaves_.back();
}

const CertAndKey& HttpsFake::SwitchLeaf(const CertSubject& subject) {
  CertAndKey next = MakeLeaf(ca_, subject);
  PresentChain({next.cert_pem}, next.key_pem);
  std::lock_guard lock(mu_);
  leaves_.push_back(std::move(next));
  return leaves_.back();
}

void HttpsFake::PresentChain(const std::vector<std::string>& cert_pems, const std::string& key_pem) {
  if (cert_pems.empty()) throw std::invalid_argument("https fake: a chain needs a leaf");
  X509* cert = NewX509FromPem(cert_pems.front());
  EVP_PKEY* key = NewKeyFromPem(key_pem);
  STACK_OF(X509)* chain = nullptr;
  for (size_t i = 1; i < cert_pems.size(); ++i) {
    if (!chain) chain = sk_X509_new_null();
    sk_X509_push(chain, NewX509FromPem(cert_pems[i]));
  }
  std::lock_guard lock(impl_->mu);
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  sk_X509_pop_free(impl_->chain, X509_free);
  impl_->cert = cert;
  impl_->key = key;
  impl_->chain = chain;
}

std::string HttpsFake::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsFake::Route(const std::string& method, const std::string& path_regex,
                      FakeHandler handler) {
  auto entry = std::make_shared<RouteEntry>(RouteEntry{method, std::regex(path_regex), handler});
  std::lock_guard lock(mu_);
  routes_.push_back(std::move(entry));
}

void HttpsFake::SetBefore(std::function<std::optional<FakeReply>(const FakeRequest&)> hook) {
  std::lock_guard lock(mu_);
  before_ = std::move(hook);
}

void HttpsFake::SetAfter(std::function<void(const FakeRequest&, FakeReply&)> hook) {
  std::lock_guard lock(mu_);
  after_ = std::move(hook);
}

void HttpsFake::SetObserver(std::function<void(const FakeRequest&)> hook) {
  std::lock_guard lock(mu_);
  observer_ = std::move(hook);
}

FakeReply HttpsFake::Dispatch(const FakeRequest& req) {
  std::function<std::optional<FakeReply>(const FakeRequest&)> before;
  std::function<void(const FakeRequest&, FakeReply&)> after;
  {
    std::lock_guard lock(mu_);
    before = before_;
    after = after_;
  }
  FakeReply reply = Answer(req, before);
  if (after) after(req, reply);
  return reply;
}

FakeReply HttpsFake::Answer(const FakeRequest& req,
                            const std::function<std::optional<FakeReply>(const FakeRequest&)>& before) {
  std::shared_ptr<RouteEntry> match;
  std::function<void(const FakeRequest&)> observer;
  // A large body is journalled by its digest: the entry is made without it, and the digest is
  // taken before the lock, so that other requests do not wait for it.
  std::optional<FakeRequest> large;
  if (req.body.size() > FakeRequest::kJournalBodyLimit) {
    large = FakeRequest{.method = req.method,
                        .path = req.path,
                        .raw_path = req.raw_path,
                        .query = req.query,
                        .raw_query = req.raw_query,
                        .headers = req.headers,
                        .body = {},
                        .body_size = req.body_size,
                        .body_sha256 = {},
                        .remote_port = req.remote_port};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(req.body.data(), req.body.size(), md, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    for (unsigned int i = 0; i < n; ++i) {
      large->body_sha256 += hex[md[i] >> 4];
      large->body_sha256 += hex[md[i] & 15];
    }
  }
  {
    std::lock_guard lock(mu_);
    observer = observer_;
    if (large) journal_.push_back(std::move(*large));
    else journal_.push_back(req);
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it)
      if ((*it)->method == req.method && std::regex_match(req.path, (*it)->path)) {
        match = *it;
        break;
      }
  }
  if (observer) observer(req);
  if (before)
    if (auto early = before(req)) return *early;
  if (!match) return {.status = 404, .content_type = "text/plain", .body = "not found"};
  return match->handler(req);
}

std::vector<FakeRequest> HttpsFake::Journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

std::vector<FakeRequest> HttpsFake::Requests(const std::string& method,
                                             const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<FakeRequest> out;
  for (const auto& r : journal_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

void HttpsFake::ClearJournal() {
  std::lock_guard lock(mu_);
  journal_.clear();
}

}  // namespace yub::testsupport
