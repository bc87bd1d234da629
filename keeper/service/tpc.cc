/*
 * Reads the certificate an HTTPS endpoint presents, turns it into a TPC record and decides whether
 * that record may be stored or confirmed. NewThirdPartyCert maps an endpoint type to its pair of
 * configuration keys, and NewTPC parses the URL, dials, handshakes and fills the record.
 * RecordFetched then writes it to the configuration, while ConfirmShown compares it with the
 * stored fingerprint and with those ShownCertificates holds. The tables built from EndpointKinds()
 * drive the bulk runs in NewAllTPCs and AddTPCs. Nothing here saves the configuration; that is
 * left to the caller.
 */
#include "keeper/service/tpc.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/httpclient/http_client.h"
#include "keeper/service/config.h"
#include "keeper/service/endpoint.h"
#include "keeper/service/log.h"

namespace yub::keeper::service {
namespace {

using Clock = std::chrono::steady_clock;

// Joins with single blanks inside brackets: {"A", "B"} gives "[A B]" and an empty list gives "[]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

std::vector<std::string> NameEntries(X509_NAME* name, int nid) {
  std::vector<std::string> out;
  // The search resumes after index i, so repeated attributes come out in certificate order; a
  // negative index ends it.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    // An entry that can't be converted to UTF-8 is left out; utf8 is then still null, which
    // OPENSSL_free accepts.
    if (n >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), n);
    OPENSSL_free(utf8);
  }
  return out;
}

CertSubjectInfo SubjectOf(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  CertSubjectInfo s;
  auto cn = NameEntries(name, NID_commonName);
  if (!cn.empty()) s.common_name = cn.back();  // the last one wins, as in the peer's parser
  s.organizational_units = NameEntries(name, NID_organizationalUnitName);
  s.organizations = NameEntries(name, NID_organizationName);
  s.countries = NameEntries(name, NID_countryName);
  s.localities = NameEntries(name, NID_localityName);
  return s;
}

// Closes the descriptor on every way out of a scope; setting fd to -1 hands ownership to someone
// else.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Clamped at 0 because poll takes a negative timeout as "wait for ever". Once the deadline has
// passed, poll only checks the present state.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long>(0, left.count()));
}

// A TCP connection to host:port before the deadline; the error text when none.
Result<int> DialTcp(const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // Each failed address overwrites this text, so the caller sees the reason of the last one that
  // got as far as connect.
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and poll can enforce the deadline. The socket
    // stays non-blocking for the handshake in FetchLeaf.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    FdCloser closer{fd};
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = std::strerror(errno);
        continue;
      }
      pollfd p{fd, POLLOUT, 0};
      // The addresses share one deadline: if the first uses up all ten seconds, the next gets a
      // timeout of 0.
      int n = ::poll(&p, 1, MillisLeft(deadline));
      if (n <= 0) {
        last = "i/o timeout";
        continue;
      }
      // POLLOUT is also raised when a connect fails, so only SO_ERROR tells a connection from a
      // refusal.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = std::strerror(err);
        continue;
      }
    }
    // Releases the socket from the closer; from here the caller must close it.
    closer.fd = -1;
    return fd;
  }
  return Fail(fmt::format("dial tcp {}:{}: {}", host, port, last));
}

// Takes the oldest queued error and empties the thread's queue, so that a leftover entry can't be
// taken for the cause of a later failure.
std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Handshakes without verifying and hands back the leaf the server sent (nullptr for none).
Result<X509*> FetchLeaf(const ParsedURL& url) {
  auto deadline = Clock::now() + kCertFetchLimit;
  auto fd = DialTcp(url.host, url.port, deadline);
  if (!fd) return Fail(fd.error());
  // Declared before the SSL object and so destroyed after it; SSL_set_fd leaves closing the socket
  // to this closer.
  FdCloser closer{*fd};
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(SslErrorText());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), *fd);
  unsigned char buf[16];
  // Server Name Indication carries DNS names only, so the name is sent only when the host is
  // neither an IPv4 nor an IPv6 literal.
  if (inet_pton(AF_INET, url.host.c_str(), buf) != 1 &&
      inet_pton(AF_INET6, url.host.c_str(), buf) != 1)
    SSL_set_tlsext_host_name(ssl.get(), url.host.c_str());
  while (true) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    // On a non-blocking socket the handshake stops whenever it needs the peer; WANT_READ and
    // WANT_WRITE say what to poll for before calling SSL_connect again. Any other error ends the
    // fetch.
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return Fail(err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                                     ? std::string("connection closed during handshake")
                                     : SslErrorText());
    pollfd p{*fd, events, 0};
    if (::poll(&p, 1, MillisLeft(deadline)) <= 0) return Fail(std::string("i/o timeout"));
  }
  // Takes a reference of its own, so the leaf outlives the SSL object freed on return. The caller
  // must free it, as NewTPC does.
  X509* leaf = SSL_get1_peer_certificate(ssl.get());
  SSL_shutdown(ssl.get());
  return leaf;
}

}  // namespace

// Fingerprint must be set before the call, since the last line copies its current value. Labels
// are padded to 30 characters so that the colons line up.
void TPC::SetCertificate(const CertSubjectInfo& s) {
  auto line = [](std::string_view label, const std::string& value) {
    return fmt::format("{:<30} : {}\n", label, value);
  };
  Certificate = line("[CommonName]", s.common_name) +
                line("[OrganizationalUnit]", ListText(s.organizational_units)) +
                line("[Organization]", ListText(s.organizations)) +
                line("[Country]", ListText(s.countries)) +
                line("[Locality]", ListText(s.localities)) + line("[Fingerprint]", Fingerprint);
}

// A type fails both when it is not in the endpoint table and when its entry has no fingerprint
// key, so callers see one error for the two cases.
Result<EKind> KindOfType(int type) {
  const EndpointKind* kind = EndpointKindOf(type);
  if (kind == nullptr || kind->fingerprint_key.empty()) return Fail(std::string(UnknowErr));
  return EKind{std::string(kind->signature_key), std::string(kind->fingerprint_key)};
}

const std::map<EKind, std::string>& ThirdPartyURLNames() {
  static const std::map<EKind, std::string> names = [] {
    std::map<EKind, std::string> out;
    for (const auto& kind : EndpointKinds())
      if (kind.refetched_on_upgrade) out[*KindOfType(kind.type)] = kind.keys->front();
    return out;
  }();
  return names;
}

// Takes in every kind with a fingerprint key, refetched on upgrade or not, so it can hold kinds
// that ThirdPartyURLNames leaves out.
const std::vector<FingerprintOwner>& FingerprintOwners() {
  static const std::vector<FingerprintOwner> owners = [] {
    std::vector<FingerprintOwner> out;
    for (const auto& kind : EndpointKinds())
      if (!kind.fingerprint_key.empty())
        out.push_back({std::string(kind.fingerprint_key), kind.keys->front()});
    return out;
  }();
  return owners;
}

Result<ParsedURL> ParseURL(std::string_view text) {
  auto invalid = [&] { return Fail(fmt::format("the URL {} is not valid", text)); };
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  std::string s(text);
  // The flag lets schemes through that libcurl itself doesn't support, so NewTPC can answer with
  // "protocol ... is not https" instead of calling the URL invalid.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return invalid();
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  ParsedURL out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    // One of the two may have been fetched before the other failed; curl_free accepts null for the
    // one that wasn't.
    curl_free(scheme);
    curl_free(host);
    return invalid();
  }
  out.scheme = scheme;
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(), ::tolower);
  out.host = host;
  curl_free(scheme);
  curl_free(host);
  // Without a port in the text this call fails and out.port keeps its default 443, whatever the
  // scheme is.
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
    out.port = std::atoi(port);
    curl_free(port);
  }
  // libcurl returns an IPv6 host in brackets. They are cut for name lookup and put back in
  // address: "[::1]" with port 9 gives host "::1" and address "[::1]:9".
  bool v6 = out.host.size() > 2 && out.host.front() == '[';
  if (v6) out.host = out.host.substr(1, out.host.size() - 2);
  out.address = (v6 ? "[" + out.host + "]" : out.host) + ":" + std::to_string(out.port);
  return out;
}

// Failures up to the scheme check return no record, as there is no endpoint to describe. From the
// dial on, a failure returns the record with its bypass placeholders beside the error, and
// RecordFetched relies on that difference.
FetchedTPC NewTPC(const std::string& signature_key, const std::string& fingerprint_key,
                  const std::string& url) {
  auto parsed = ParseURL(url);
  if (!parsed) {
    KLOG("[newTPC] Failed to parse URL, ERROR: {}", parsed.error());
    return {std::nullopt, fmt::format("parse URL, ERROR: {}", parsed.error())};
  }
  if (parsed->scheme != "https") {
    KLOG("[newTPC] Protocol {} is not https", parsed->scheme);
    return {std::nullopt, fmt::format("protocol {} is not https", parsed->scheme)};
  }
  TPC record;
  record.Kind = {signature_key, fingerprint_key};
  auto leaf = FetchLeaf(*parsed);
  if (!leaf) {
    KLOG("[newTPC] Failed to dial endpoint {}, ERROR: {}", parsed->address, leaf.error());
    return {record, fmt::format("dial endpoint {}, ERROR: {}", parsed->address, leaf.error())};
  }
  if (*leaf == nullptr) {
    KLOG("[newTPC] There is no certificate from endpoint {}", parsed->address);
    return {record, fmt::format("there is no certificate from endpoint {}", parsed->address)};
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(*leaf, X509_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert.get(), EVP_sha256(), md, &n);
  // The SHA-256 of the whole DER certificate, 32 bytes written as 64 lower-case hex digits.
  record.Fingerprint = httpclient::HexLower(std::string_view(reinterpret_cast<char*>(md), n));
  const ASN1_BIT_STRING* sig = nullptr;
  // sig points into the certificate and must not be freed; it is valid only as long as cert is.
  X509_get0_signature(&sig, nullptr, cert.get());
  record.Signature = httpclient::HexLower(std::string_view(
      reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)), ASN1_STRING_length(sig)));
  record.SetCertificate(SubjectOf(cert.get()));
  return {record, std::nullopt};
}

FetchedTPC NewThirdPartyCert(int type, const std::string& url) {
  auto kind = KindOfType(type);
  if (!kind) {
    KLOG("[NewThirdPartyCert] Failed to get endpoint kind, ERROR: {}", kind.error());
    return {std::nullopt, fmt::format("get endpoint kind, ERROR: {}", kind.error())};
  }
  return NewTPC(kind->SignatureName, kind->FingerprintName, url);
}

// Compares the fingerprint only, not the signature. Placeholders match stored placeholders, so a
// true result doesn't mean that a certificate was ever fetched.
bool TPC::IsSameWithPrevious(ConfigService& config) const {
  auto recorded = config.GetConfigValueWithCheck(Kind.FingerprintName);
  return recorded && *recorded == Fingerprint;
}

// Writes whatever the fields hold, placeholders included; RecordFetched is the place that keeps
// those from replacing an existing record.
void TPC::Record(ConfigService& config) const {
  (void)config.SetConfigValue(Kind.SignatureName, Signature);
  (void)config.SetConfigValue(Kind.FingerprintName, Fingerprint);
}

bool RecordFetched(ConfigService& config, const FetchedTPC& fetched) {
  if (!fetched.record) return false;
  // An error beside a record means placeholders, which go in only while the fingerprint key is
  // absent. A fetch without an error skips this test and overwrites.
  if (fetched.error && config.GetConfigValueWithCheck(fetched.record->Kind.FingerprintName))
    return false;
  fetched.record->Record(config);
  return true;
}

namespace {
std::string_view WithoutTrailingSlash(std::string_view url) {
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}
}  // namespace

ShownCertificates::ShownCertificates(Clock now) : now_(std::move(now)) {}

void ShownCertificates::Remember(std::string_view url, const std::string& fingerprint) {
  url = WithoutTrailingSlash(url);
  // The clock is read before the lock is taken, so a clock passed in by the caller never runs
  // under mu_.
  auto at = now_();
  std::lock_guard lock(mu_);
  // Drops expired entries of every URL, which keeps the list short, and the same pair, so that
  // showing it again restarts its ten minutes. Other fingerprints of this URL stay valid beside
  // the new one.
  std::erase_if(shown_, [&](const Shown& s) {
    return at - s.at > kKeep || (s.url == url && s.fingerprint == fingerprint);
  });
  shown_.push_back({std::string(url), fingerprint, at});
}

bool ShownCertificates::WasShown(std::string_view url, const std::string& fingerprint) const {
  url = WithoutTrailingSlash(url);
  auto at = now_();
  std::lock_guard lock(mu_);
  return std::any_of(shown_.begin(), shown_.end(), [&](const Shown& s) {
    // Expired entries may still be in the list until the next Remember, so the age is checked here
    // too; exactly kKeep still counts.
    return s.url == url && s.fingerprint == fingerprint && at - s.at <= kKeep;
  });
}

void ShownCertificates::Forget(std::string_view url) {
  url = WithoutTrailingSlash(url);
  std::lock_guard lock(mu_);
  std::erase_if(shown_, [&](const Shown& s) { return s.url == url; });
}

Status ConfirmShown(ConfigService& config, const ShownCertificates& shown,
                    const FetchedTPC& fetched, std::string_view url) {
  if (!fetched.record || fetched.error) return {};
  const TPC& leaf = *fetched.record;
  // A recorded leaf passes without having been shown, so storing an unchanged endpoint again needs
  // no new question.
  if (leaf.IsSameWithPrevious(config) || shown.WasShown(url, leaf.Fingerprint)) return {};
  return Fail(fmt::format("the certificate of {} changed after it was shown; run the command again",
                          WithoutTrailingSlash(url)));
}

std::vector<TPC> NewAllTPCs(ConfigService& config) {
  std::vector<TPC> out;
  for (const auto& [kind, url_key] : ThirdPartyURLNames()) {
    std::string url = config.GetConfigValue(url_key);
    // Doubled braces print as literal ones, so the kind appears as "{signature-key
    // fingerprint-key}".
    KLOG("[newAllTPCs] new endpoint {{{} {}}} TPC for URL {}", kind.SignatureName,
         kind.FingerprintName, url);
    auto fetched = NewTPC(kind.SignatureName, kind.FingerprintName, url);
    // A URL that doesn't parse or isn't https adds nothing; an unreachable endpoint still adds its
    // placeholders.
    if (fetched.record) out.push_back(*fetched.record);
  }
  return out;
}

// Fetches one endpoint after another, so waits add up: two silent hosts can hold the caller for
// about twice kCertFetchLimit.
void AddTPCs(ConfigService& config) {
  for (const auto& [kind, url_key] : ThirdPartyURLNames()) {
    std::string url = config.GetConfigValue(url_key);
    KLOG("[newAllTPCs] new endpoint {{{} {}}} TPC for URL {}", kind.SignatureName,
         kind.FingerprintName, url);
    RecordFetched(config, NewTPC(kind.SignatureName, kind.FingerprintName, url));
  }
}

}  // namespace yub::keeper::service
