/*
 * Opens a non-blocking connection, runs the client side of a TLS handshake over it and returns the
 * certificates the server sent. One deadline, taken before the connection is made, covers both the
 * connect loop and the handshake loop; each tries a step and, when OpenSSL has to wait for the
 * socket, sleeps in WaitForSocket. The trust and name checks are set up before the handshake
 * because OpenSSL applies them during it. Failures leave through one lambda that puts the address
 * in front of the reason.
 */
#include "addon-tool/crypto/host_certificates.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <ctime>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/select.h>

#include <csignal>
#include <pthread.h>
#include <time.h>
#endif

#include "addon-tool/crypto/openssl_util.h"

namespace yub::addon::crypto {
namespace {

constexpr int kHandshakeSeconds = 10;

struct SslFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};

// The host without the brackets of an IPv6 address.
std::string BareHost(const std::string& host) {
  // Turns "[::1]" into "::1"; the brackets belong to the "host:port" form, and neither the address
  // parser nor the certificate check takes them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool IsIpAddress(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

enum class Waited { kReady, kFailed, kTimedOut };

// Waits until the connection can go on or the deadline passes. Windows reports a refused connect
// in the exception set alone, which BIO_wait does not watch (it would sit out the whole time
// limit) and OpenSSL's connect does not read: a socket flagged there has failed.
Waited WaitForSocket(BIO* conn, bool for_read, time_t deadline) {
  int fd = -1;
  if (BIO_get_fd(conn, &fd) <= 0 || fd < 0) {
    // Without a descriptor there is nothing to hand to select, so BIO_wait does the waiting,
    // looking again every 100 ms.
    return BIO_wait(conn, deadline, 100) > 0 ? Waited::kReady : Waited::kTimedOut;
  }
  const time_t now = std::time(nullptr);
  if (now > deadline) return Waited::kTimedOut;
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(fd, &ready);
  FD_SET(fd, &failed);
  timeval tv{};
  // The clock counts whole seconds, so one is added: at the deadline itself the wait still lasts
  // up to a second instead of returning at once.
  tv.tv_sec = static_cast<long>(deadline - now) + 1;
  // Only the direction OpenSSL asked for is watched, beside the exception set. A connection in
  // progress reports its completion as writable.
  int n = ::select(fd + 1, for_read ? &ready : nullptr, for_read ? nullptr : &ready, &failed, &tv);
  if (n <= 0) return Waited::kTimedOut;
  return FD_ISSET(fd, &failed) ? Waited::kFailed : Waited::kReady;
}

#ifndef _WIN32
// Keeps a write to a connection the server already closed from ending the process: SIGPIPE is
// blocked on this thread while the guard lives, and one raised meanwhile is taken off.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending belongs to someone else, so the destructor must leave it in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~NoSigpipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      // A zero timeout takes the pending signal without waiting. This has to happen before the old
      // mask returns, or the signal would be delivered then.
      timespec zero{0, 0};
      sigtimedwait(&pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};
#else
struct NoSigpipe {};
#endif

}  // namespace

Result<std::vector<Certificate>> GetHostCertificates(const std::string& host, int port,
                                                     const TlsSettings& settings) {
  if (port == 0) port = 443;
  // Declared before the session, so it is destroyed after it and still covers the shutdown and the
  // freeing of the connection.
  NoSigpipe no_sigpipe;
  const std::string address = fmt::format("{}:{}", host, port);
  auto fail = [&](std::string why) {
    return std::unexpected(New(fmt::format("tls connection to {}: {}", address, why)));
  };

  std::unique_ptr<SSL_CTX, SslFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(OpensslErrorText("cannot make a TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (settings.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Roots given by the caller replace the system's store; they are not added to it.
    if (settings.RootCAs.empty()) {
      SSL_CTX_set_default_verify_paths(ctx.get());
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
      for (const auto& ca : settings.RootCAs) X509_STORE_add_cert(store, ca.get());
    }
  }

  const time_t deadline = std::time(nullptr) + kHandshakeSeconds;
  BIO* conn = BIO_new_connect(address.c_str());
  if (conn == nullptr) return fail(OpensslErrorText("cannot make a connection"));
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) {
    // The session does not own the connection until SSL_set_bio, so this path frees it by hand.
    BIO_free(conn);
    return fail(OpensslErrorText("cannot make a TLS session"));
  }
  SSL_set_bio(ssl.get(), conn, conn);  // the session owns the connection from here
  // Must come before the first connect attempt; a blocking connect would not return to the loop
  // that checks the deadline.
  BIO_set_nbio(conn, 1);

  const std::string name = settings.ServerName.empty() ? BareHost(host) : settings.ServerName;
  // The server name extension carries DNS names only, so an IP address is not sent.
  if (!IsIpAddress(name)) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
  if (!settings.InsecureSkipVerify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // An address is matched against the certificate's IP entries and a name against its DNS names,
    // hence the two calls.
    if (IsIpAddress(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    }
  }

  for (;;) {
    if (std::time(nullptr) > deadline) return fail("timed out");
    int rc = BIO_do_connect(conn);
    if (rc > 0) break;
    if (!BIO_should_retry(conn)) return fail(OpensslErrorText("connection failed"));
    Waited waited = WaitForSocket(conn, false, deadline);
    if (waited == Waited::kFailed) return fail(OpensslErrorText("connection failed"));
    if (waited == Waited::kTimedOut) return fail(OpensslErrorText("timed out"));
  }
  for (;;) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      long verify = SSL_get_verify_result(ssl.get());
      if (verify != X509_V_OK) {
        // Called only to empty the error queue: the message comes from the verify result, and a
        // leftover entry could turn up in a later error on this thread.
        OpensslErrorText("");
        return fail(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
      }
      return fail(OpensslErrorText("handshake failed"));
    }
    if (WaitForSocket(conn, err == SSL_ERROR_WANT_READ, deadline) != Waited::kReady) {
      OpensslErrorText("");
      return fail("timed out");
    }
  }

  std::vector<Certificate> out;
  // On the client side the chain holds the server's own certificate first.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* cert = sk_X509_value(chain, i);
      // The chain is borrowed from the session; the extra reference keeps each certificate alive
      // after the session is freed.
      X509_up_ref(cert);
      out.emplace_back(cert);
    }
  }
  SSL_shutdown(ssl.get());
  return out;
}

}  // namespace yub::addon::crypto
