#include "common/httpclient/http_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <poll.h>
#endif
#include <cctype>
#include <memory>
#include <mutex>

#include "common/encoding/percent.h"

namespace yub::httpclient {

using Clock = std::chrono::steady_clock;

void CancelToken::Cancel() {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  for (auto& [id, wake] : wakes_) wake();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::uint64_t CancelToken::OnCancel(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  if (cancelled_) wake();
  std::uint64_t id = next_++;
  wakes_.emplace(id, std::move(wake));
  return id;
}

void CancelToken::Remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  wakes_.erase(id);
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A kept connection idle for longer than this may be closed by its peer at any moment.
constexpr auto kFreshlyAnswered = std::chrono::milliseconds(1000);

// The upload piece of a large body.
constexpr size_t kLargeUploadPiece = 1 << 20;

// Methods whose repetition does what one request does.
bool Idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
    if (EqualsNoCase(method, m)) return true;
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Der(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return "";
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &mdlen, EVP_sha256(), nullptr) != 1) return "";
  return HexLower(std::string_view(reinterpret_cast<char*>(md), mdlen));
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::vector<X509*> ReadPemCerts(const std::string& pem) {
  std::vector<X509*> out;
  if (pem.empty()) return out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
  BIO_free(bio);
  return out;
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  // Parsed once; a text without a valid block leaves no root, so nothing verifies.
  std::vector<X509*> roots;
  std::vector<X509*> extra_roots;
  // DNS answers and TLS sessions of all this client's transfers, whichever multi handle runs
  // them: a new connection to a server this client has spoken to resumes its session instead
  // of a full handshake.
  CURLSH* share = nullptr;
  bool share_sessions = false;
  std::mutex share_mu[CURL_LOCK_DATA_LAST];

  // An idle multi handle and what it keeps: at most one connection (CURLMOPT_MAXCONNECTS), the
  // one its last transfer left open.
  struct Kept {
    CURLM* multi = nullptr;
    std::string origin;  // scheme, host and port of the kept connection; empty: none known
    curl_socket_t socket = CURL_SOCKET_BAD;
    Clock::time_point answered;  // when the exchange that left it open was answered
    bool multiplexed = false;    // HTTP/2, whose peer may send frames of its own at any time
  };
  std::mutex mu;
  // Each idle multi handle keeps the connection of its last transfer. A client that sends many
  // requests at once (a paged read: one per page) needs as many kept for its next burst, or each
  // of those requests pays a new connection and TLS handshake; the bound caps open descriptors.
  std::vector<Kept> idle;
  static constexpr size_t kMaxIdle = 256;

  ~Impl() {
    for (Kept& k : idle) curl_multi_cleanup(k.multi);
    if (share != nullptr) curl_share_cleanup(share);
    for (X509* x : roots) X509_free(x);
    for (X509* x : extra_roots) X509_free(x);
  }

  // The idle multi handle that last kept a connection to origin, else any; a new one when none
  // is idle.
  Kept Take(const std::string& origin) {
    if (options.reuse_connections) {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        size_t at = idle.size() - 1;
        for (size_t i = idle.size(); i-- > 0;)
          if (idle[i].origin == origin) {
            at = i;
            break;
          }
        Kept k = std::move(idle[at]);
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(at));
        return k;
      }
    }
    Kept k{.multi = curl_multi_init()};
    // One connection per handle: the one its last transfer used is the one a next transfer
    // finds, so what is known of it (its age, its socket) is known of what is reused.
    if (k.multi != nullptr) curl_multi_setopt(k.multi, CURLMOPT_MAXCONNECTS, 1L);
    return k;
  }

  void Give(Kept k) {
    if (options.reuse_connections) {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(std::move(k));
        return;
      }
    }
    curl_multi_cleanup(k.multi);
  }
};

namespace {

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_mu[data].lock();
}

void ShareUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_mu[data].unlock();
}

// Whether the peer sent anything on an idle kept connection: an HTTP/1.1 server sends nothing
// unasked, so bytes (a TLS close alert) or the end of the stream mean it closed or is closing it.
// libcurl's own check before reuse takes pending bytes for a live connection.
bool PeerSpoke(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return false;
#ifdef _WIN32
  WSAPOLLFD p{socket, POLLRDNORM, 0};
  return WSAPoll(&p, 1, 0) != 0;
#else
  pollfd p{socket, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
#endif
}

struct Transfer {
  const HttpClient::Impl* impl = nullptr;
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  std::string host;
  int port = 0;
  bool tls = false;
  HttpResponse response;
  std::string head_in;  // response head being traced
  Clock::time_point last_moved = Clock::now();
  curl_off_t moved = 0;
  bool aborted = false;  // on_body said stop
  std::optional<PeerCert> handshake_peer;  // seen when this transfer opened the connection
  // A request that may not be repeated: the sends libcurl started, the redirects by the last
  // one, and whether a second send of the same request was stopped.
  int sends = 0;
  long redirects_at_send = 0;
  bool resend_refused = false;
  curl_socket_t kept_socket = CURL_SOCKET_BAD;  // the connection the transfer left open
};

// Runs before each request libcurl sends for the transfer. libcurl sends a request again by
// itself when a connection it reused closes before any byte of the answer; a request that is
// not idempotent may have acted on the peer already, so that second send is stopped and the
// loss is the caller's. A redirect's request is a new one.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  long redirects = 0;
  curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (t->sends > 0 && redirects == t->redirects_at_send) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++t->sends;
  t->redirects_at_send = redirects;
  return CURL_PREREQFUNC_OK;
}

PeerCert MakePeer(const Transfer& t, X509* leaf) {
  PeerCert peer{.host = t.host, .port = t.port, .der = Der(leaf)};
  peer.sha256_hex = Sha256Hex(peer.der);
  return peer;
}

std::optional<PeerCert> ReadPeer(Transfer& t) {
  const curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr)
    return std::nullopt;
  auto* ssl = static_cast<SSL*>(info->internals);
  std::unique_ptr<X509, X509Deleter> leaf(SSL_get1_peer_certificate(ssl));
  if (!leaf) return std::nullopt;
  PeerCert peer = MakePeer(t, leaf.get());
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl))
    for (int i = 0; i < sk_X509_num(chain); ++i) peer.chain_der.push_back(Der(sk_X509_value(chain, i)));
  if (peer.chain_der.empty()) peer.chain_der.push_back(peer.der);
  return peer;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_moved = Clock::now();
  if (t->request->on_body) {
    if (!t->request->on_body(t->response, std::string_view(data, size * n))) {
      t->aborted = true;
      return 0;
    }
    return size * n;
  }
  t->response.body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_moved = Clock::now();
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after 100 Continue or a proxy CONNECT): "HTTP/1.1 404 Not Found".
    t->response.headers.clear();
    t->response.reason.clear();
    std::string_view rest = line.substr(std::min(line.size(), line.find(' ')));
    rest = Trim(rest);
    size_t sp = rest.find(' ');
    t->response.status = std::atol(std::string(rest.substr(0, sp)).c_str());
    if (sp != std::string_view::npos) t->response.reason = std::string(Trim(rest.substr(sp + 1)));
    if (t->request->want_peer_cert && t->tls && !t->response.peer_cert)
      t->response.peer_cert = t->handshake_peer ? t->handshake_peer : ReadPeer(*t);
    return size * n;
  }
  if ((line == "\r\n" || line == "\n") && t->response.status >= 200 && t->request->on_head) {
    t->request->on_head(t->response);
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  t->response.headers.push_back(
      {std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->last_moved = Clock::now();
  }
  return 0;
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const auto& trace = t->impl->options.trace;
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    trace(TraceKind::kRequestHead, text);
  } else if (type == CURLINFO_HEADER_IN) {
    t->head_in.append(text);
    if (text == "\r\n" || text == "\n") {
      trace(TraceKind::kResponseHead, t->head_in);
      t->head_in.clear();
    }
  }
  return 0;
}

// Records what the server presented; then the chain against the roots and the request's host,
// and the caller's hook second. Without verification the chain is only recorded.
int VerifyChain(X509_STORE_CTX* ctx, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf == nullptr) return 0;
  PeerCert peer = MakePeer(*t, leaf);
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(ctx))
    for (int i = 0; i < sk_X509_num(chain); ++i) peer.chain_der.push_back(Der(sk_X509_value(chain, i)));
  if (peer.chain_der.empty()) peer.chain_der.push_back(peer.der);
  t->handshake_peer = peer;
  if (t->impl->options.insecure) return 1;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  unsigned char ip[16];
  if (inet_pton(AF_INET, t->host.c_str(), ip) == 1 || inet_pton(AF_INET6, t->host.c_str(), ip) == 1)
    X509_VERIFY_PARAM_set1_ip_asc(param, t->host.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, t->host.c_str(), 0);
  if (X509_verify_cert(ctx) == 1) return 1;
  const auto& accept = t->impl->options.accept_leaf;
  if (!accept || peer.der.empty() || peer.sha256_hex.empty() || !accept(peer)) return 0;
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

// Runs once per new connection, during the transfer that opens it.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* t = static_cast<Transfer*>(arg);
  // The verify hook points at this transfer: no later handshake may run on the connection.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // A kept connection keeps its record buffers: released after every read and write (libcurl's
  // setting), each exchange allocates them again, which costs most on a thread whose heap is
  // new (a paged read's tasks), and each page pays it.
  SSL_CTX_clear_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  const HttpClient::Impl& impl = *t->impl;
  SSL_CTX_set_cert_verify_callback(ctx, VerifyChain, arg);
  if (!impl.options.client_cert_pem.empty()) {
    const std::string& cert_pem = impl.options.client_cert_pem;
    const std::string& key_pem = impl.options.client_key_pem;
    BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(kb);
    bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return CURLE_SSL_CERTPROBLEM;
  }
  if (impl.options.insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return CURLE_OK;
  }
  if (!impl.options.roots_pem.empty()) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    for (X509* root : impl.roots) X509_STORE_add_cert(store, root);
    SSL_CTX_set_cert_store(ctx, store);
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (X509* root : impl.extra_roots) X509_STORE_add_cert(store, root);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return CURLE_OK;
}

std::string Prefix(const HttpRequest& r) { return r.method + " \"" + r.url + "\": "; }

HttpError Fail(HttpError::Kind kind, const HttpRequest& r, const std::string& cause,
               bool sent = false) {
  return {.kind = kind, .message = Prefix(r) + cause, .request_sent = sent};
}

// Host and port of the URL, for verification and PeerCert.
std::expected<void, HttpError> ParseTarget(const HttpRequest& r, Transfer& t) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (curl_url_set(url.get(), CURLUPART_URL, r.url.c_str(), 0) != CURLUE_OK)
    return std::unexpected(HttpError{.kind = HttpError::Kind::kInvalid,
                                     .message = "parse \"" + r.url + "\": invalid URL"});
  char* host = nullptr;
  char* port = nullptr;
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    t.host = host;
    if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  }
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    t.port = std::atoi(port);
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK)
    t.tls = EqualsNoCase(scheme, "https");
  curl_free(host);
  curl_free(port);
  curl_free(scheme);
  return {};
}

void CommonOptions(CURL* c, Transfer& t, char* errbuf) {
  const HttpClientOptions& o = t.impl->options;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, t.request->url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (o.no_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (o.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (o.http11) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (o.trace) {
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &t);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  }
  // libcurl would check the peer itself and never ask the hook; the context callback takes over.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
  // Roots of the context callback's own replace libcurl's default bundle, which it would read
  // again for every connection.
  if (o.insecure || !o.roots_pem.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  if (t.impl->share != nullptr) curl_easy_setopt(c, CURLOPT_SHARE, t.impl->share);
  // A resumed session skips the verify hook: it resumes only what a verified handshake of this
  // client set up, and not where the hook's own answer or the handshake's chain is wanted.
  bool resume = t.impl->share_sessions && !t.request->want_peer_cert;
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, resume ? 1L : 0L);
}

// Drives one transfer on the multi handle until it ends, is cancelled, passes its deadline or
// stalls. Answers the transfer's own result, or the reason it was stopped.
std::expected<CURLcode, HttpError> Run(CURLM* m, Transfer& t) {
  const HttpRequest& r = *t.request;
  const auto stall = t.impl->options.stall_limit;
  std::uint64_t wake_id = 0;
  if (r.cancel) wake_id = r.cancel->OnCancel([m] { curl_multi_wakeup(m); });
  std::expected<CURLcode, HttpError> result = std::unexpected(HttpError{});
  curl_multi_add_handle(m, t.easy);
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      result = std::unexpected(Fail(HttpError::Kind::kTransport, r, curl_multi_strerror(mc)));
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) {
        result = msg->data.result;
        done = true;
        // Known only while the transfer is on the multi handle whose cache holds the connection.
        if (msg->data.result == CURLE_OK) curl_easy_getinfo(t.easy, CURLINFO_ACTIVESOCKET, &t.kept_socket);
      }
    if (done) break;
    auto now = Clock::now();
    if (r.cancel && r.cancel->cancelled()) {
      result = std::unexpected(Fail(HttpError::Kind::kCancelled, r, "request cancelled"));
      break;
    }
    if (r.deadline && now >= *r.deadline) {
      result = std::unexpected(Fail(HttpError::Kind::kDeadline, r, "deadline exceeded"));
      break;
    }
    if (stall.count() > 0 && now - t.last_moved >= stall) {
      result = std::unexpected(Fail(HttpError::Kind::kStalled, r,
                                    "no data moved for " + std::to_string(stall.count()) + " ms"));
      break;
    }
#ifdef _WIN32
    // curl re-arms a socket's write-ready event with a zero-byte send, which some Windows
    // layers (Wine's) let succeed without the event ever coming: a full send buffer would then
    // sit out the whole wait. A short one costs a few wake-ups a second during a transfer.
    auto wait = std::chrono::milliseconds(20);
#else
    auto wait = std::chrono::milliseconds(1000);
#endif
    auto until = [&](Clock::time_point at) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(at - now));
    };
    if (r.deadline) until(*r.deadline);
    if (stall.count() > 0) until(t.last_moved + stall);
    wait = std::max(wait, std::chrono::milliseconds(1));
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  if (r.cancel) r.cancel->Remove(wake_id);
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(m, t.easy);
  if (!result && result.error().kind != HttpError::Kind::kTransport) {
    long sent = 0;
    curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &sent);
    result.error().request_sent = sent > 0;
  }
  return result;
}

HttpError FromCurl(CURLcode rc, const Transfer& t, const char* errbuf) {
  const HttpRequest& r = *t.request;
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  long sent = 0;
  curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &sent);
  if (t.aborted) return Fail(HttpError::Kind::kAborted, r, "stopped by the receiver", sent > 0);
  if (t.resend_refused)
    return Fail(HttpError::Kind::kTransport, r,
                "the connection closed before any answer (not sent again: it may have taken effect)", true);
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Fail(HttpError::Kind::kInvalid, r, text);
    default:
      return Fail(sent > 0 ? HttpError::Kind::kTransport : HttpError::Kind::kConnect, r, text,
                  sent > 0);
  }
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualsNoCase(h.name, name)) return h.value;
  return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
  impl_->roots = ReadPemCerts(impl_->options.roots_pem);
  impl_->extra_roots = ReadPemCerts(impl_->options.extra_roots_pem);
  const HttpClientOptions& o = impl_->options;
  if (CURLSH* share = curl_share_init()) {
    impl_->share = share;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, ShareLock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // Not where the hook decides (its answer may change, and it would not be asked again), nor
    // where a redirect's server is checked against the first host's name (a later request
    // straight to it would resume a session never checked against its own).
    impl_->share_sessions = !o.accept_leaf && o.max_redirects == 0 &&
                            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  }
}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(const HttpClient&) = default;
HttpClient& HttpClient::operator=(const HttpClient&) = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

std::expected<HttpResponse, HttpError> HttpClient::Send(const HttpRequest& request) const {
  Transfer t;
  t.impl = impl_.get();
  t.request = &request;
  if (auto target = ParseTarget(request, t); !target) return std::unexpected(target.error());
  if (request.cancel && request.cancel->cancelled())
    return std::unexpected(Fail(HttpError::Kind::kCancelled, request, "request cancelled"));

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(Fail(HttpError::Kind::kInvalid, request, "cannot create an HTTP transfer"));
  CURL* c = curl.get();
  t.easy = c;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CommonOptions(c, t, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  const std::string origin = (t.tls ? "https://" : "http://") + t.host + ":" + std::to_string(t.port);
  Impl::Kept kept = impl_->Take(origin);
  if (kept.multi == nullptr)
    return std::unexpected(Fail(HttpError::Kind::kInvalid, request, "cannot create an HTTP transfer"));
  const bool once = !request.repeatable && !Idempotent(request.method);
  if (once) {
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  }
  if (kept.origin == origin && kept.socket != CURL_SOCKET_BAD) {
    // A kept connection on which the peer spoke is closing: a new one spares a send into it. A
    // request that may not be repeated goes over a kept connection only while that was answered
    // just now; one idle for longer may be closing unseen (a server's idle limit), and a send
    // into it would fail, never to be repeated, although the peer never read it.
    if ((!kept.multiplexed && PeerSpoke(kept.socket)) || (once && Clock::now() - kept.answered > kFreshlyAnswered))
      curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  } else if (once) {
    // Whatever the handle keeps leads elsewhere or is not known: nothing to reuse.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  }
  std::string_view body = request.body_view ? *request.body_view : std::string_view(request.body);
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    // A large body goes out in pieces of 1 MiB, not libcurl's 64 KiB: each piece is a round of
    // the transfer loop with its polls, and over a connection that keeps its TLS buffers an
    // upload of 64 KiB pieces ran at about half the rate of curl's.
    if (body.size() > kLargeUploadPiece)
      curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kLargeUploadPiece));
  }
  if (request.basic_auth) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool has_type = false;
  for (const auto& h : request.headers) {
    if (EqualsNoCase(h.name, "Content-Type")) has_type = true;
    std::string line = h.name + ": " + h.value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // No default Accept or form type: the caller says exactly what it sends.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  if (!has_type && request.method != "GET" && request.method != "HEAD")
    headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  auto rc = Run(kept.multi, t);
  long redirects = 0;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
  kept.origin = redirects == 0 && t.kept_socket != CURL_SOCKET_BAD ? origin : "";
  kept.socket = kept.origin.empty() ? CURL_SOCKET_BAD : t.kept_socket;
  kept.answered = Clock::now();
  long version = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  kept.multiplexed = version >= CURL_HTTP_VERSION_2_0;
  impl_->Give(std::move(kept));
  if (!rc) return std::unexpected(rc.error());
  if (*rc != CURLE_OK) return std::unexpected(FromCurl(*rc, t, errbuf));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

std::expected<HttpResponse, std::string> HttpClient::Do(const HttpRequest& request) const {
  auto r = Send(request);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

std::expected<PeerCert, HttpError> HttpClient::Handshake(const std::string& url) const {
  HttpRequest request{.method = "CONNECT", .url = url};
  Transfer t;
  t.impl = impl_.get();
  t.request = &request;
  if (auto target = ParseTarget(request, t); !target) return std::unexpected(target.error());
  if (!t.tls) return std::unexpected(Fail(HttpError::Kind::kInvalid, request, "not an HTTPS address"));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> m(curl_multi_init(), curl_multi_cleanup);
  if (!curl || !m) return std::unexpected(Fail(HttpError::Kind::kInvalid, request, "cannot create an HTTP transfer"));
  t.easy = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  CommonOptions(curl.get(), t, errbuf);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
  // The certificates are what is asked for: a full handshake, which shows them.
  curl_easy_setopt(curl.get(), CURLOPT_SSL_SESSIONID_CACHE, 0L);
  auto rc = Run(m.get(), t);
  if (!rc) return std::unexpected(rc.error());
  if (*rc != CURLE_OK) return std::unexpected(FromCurl(*rc, t, errbuf));
  auto peer = t.handshake_peer;
  if (!peer) return std::unexpected(Fail(HttpError::Kind::kConnect, request, "no server certificate"));
  return *peer;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += common::encoding::FormEscape(k) + "=" + common::encoding::FormEscape(v);
  }
  return out;
}

const char* StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string HexLower(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace yub::httpclient
