/*
 * Checks URLs, probes HTTPS services and builds connection text and dashboard slugs for its
 * callers. Both probes parse the URL first, then obtain their trust settings and time limit from
 * GetClient, so a malformed address fails before a client is made. Parse errors, transport errors
 * and unexpected statuses all come back as a failed Status. The state that outlives a call is the
 * validation limits, copied in and out under a mutex, and one transliterator built on first use.
 */
#include "operator/internal/common/utils.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "common/encoding/base64.h"
#include "common/gourl/gourl.h"
#include "operator/internal/common/certs.h"
#include "operator/internal/common/conditions.h"
#include "operator/internal/common/names.h"

namespace yub::op::internal::common {
namespace {

// Held for the whole copy in both accessors, so a reader gets one consistent set of durations, not
// a mix of old and new.
std::mutex validation_limits_mutex;
ValidationLimits validation_limits;

// The size test must come first because std::equal reads as many characters from b as a holds. The
// casts matter too: std::tolower is undefined for negative char values.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A parse error is returned unchanged; the scheme messages are for URLs that did parse.
// "/abs/path" is a valid request URI with no scheme, so it ends in one of the two messages below.
base::Status CheckScheme(std::string_view url, bool https_only) {
  auto u = gourl::ParseRequestURI(url);
  if (!u) return base::Fail(base::Error::New(u.error()));
  if (u->scheme == "https" || (!https_only && u->scheme == "http")) return {};
  if (https_only) return base::Fail(base::Errorf("{} is not a HTTPS URL", url));
  return base::Fail(base::Errorf("{} is not a valid URL", url));
}

// A connection-string value: bare when it needs no quoting, else in single quotes with "'" and
// "\" escaped.
std::string ConnValue(std::string_view v) {
  // An empty value must be quoted as well: libpq skips blanks after the equals sign and would take
  // the next pair as the value.
  bool plain = !v.empty() && v.find_first_of(" '\\") == std::string_view::npos;
  if (plain) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    // For example, it's \x becomes 'it\'s \\x'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

ValidationLimits GetValidationLimits() {
  std::lock_guard lock(validation_limits_mutex);
  return validation_limits;
}

void SetValidationLimits(const ValidationLimits& l) {
  std::lock_guard lock(validation_limits_mutex);
  validation_limits = l;
}

base::Status ValidateUrl(std::string_view url) { return CheckScheme(url, false); }
base::Status validateUrlHttps(std::string_view url) { return CheckScheme(url, true); }

// A path-only URI parses but has no host, so an empty result does not by itself mean a parse
// failure.
std::string ExtractHostname(std::string_view url) {
  auto u = gourl::ParseRequestURI(url);
  return u ? u->Hostname() : "";
}

Result<ParsedEndpoint> parseURL(std::string_view url) {
  auto u = gourl::Parse(url);
  if (!u) return base::Fail(base::Errorf("the URL {} is not valid", url));
  std::string host = u->Hostname();
  // Hostname() strips the brackets of an IPv6 address. They go back on so that the port separator
  // stays unambiguous: "::1" becomes "[::1]:443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port = u->Port();
  return ParsedEndpoint{u->scheme, host + ":" + (port.empty() ? "443" : port)};
}

httpclient::HttpClient GetClient(const std::string& caBundle, std::string_view signature) {
  httpclient::HttpClientOptions options{.timeout = GetValidationLimits().request, .extra_roots_pem = caBundle};
  // Without a usable signature no callback is installed, and verification against the roots alone
  // decides.
  if (std::string pinned = NormalizeCertSignature(signature); !pinned.empty()) {
    // The signature is captured by value because the callback lives on in the client after this
    // function returns.
    options.accept_leaf = [pinned](const httpclient::PeerCert& peer) {
      Certificate cert = CertFromDer(peer.der);
      return cert && EqualNoCase(CertSignatureHex(cert), pinned);
    };
  }
  return httpclient::HttpClient(std::move(options));
}

base::Status CheckUrlReachability(const std::string& url, const std::string& caBundle,
                                  std::string_view signature) {
  if (auto u = gourl::Parse(url); !u)
    return base::Fail(base::Errorf("new request for url {}, ERROR: {}", url, u.error()));
  httpclient::HttpClient base_client = GetClient(caBundle, signature);
  // The options are copied into a second client so that the redirect limit can be raised while the
  // roots, time limit and signature callback from GetClient stay in force.
  httpclient::HttpClientOptions options = base_client.options();
  options.max_redirects = 10;
  auto reply = httpclient::HttpClient(std::move(options)).Send({.method = "GET", .url = url});
  if (!reply) return base::Fail(base::Error::New(reply.error().message));
  // Only 200 counts; another success status such as 204 is reported as unreachable.
  if (reply->status != 200)
    return base::Fail(base::Errorf("the URL is not reachable with status code {}", reply->status));
  return {};
}

base::Status verifyApiToken(const std::string& plrUrl, const std::string& refreshToken,
                            const std::string& caBundle, std::string_view signature) {
  // Plain concatenation: a base URL ending in a slash yields "//oauth/provider/token".
  std::string url = plrUrl + "/oauth/provider/token";
  if (auto u = gourl::Parse(url); !u) return base::Fail(base::Error::New(u.error()));
  httpclient::HttpRequest request{
      .method = "POST",
      .url = url,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = httpclient::FormEncode({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}})};
  auto reply = GetClient(caBundle, signature).Send(request);
  if (!reply) return base::Fail(base::Error::New(reply.error().message));
  if (reply->status != 200)
    return base::Fail(base::Errorf("failed to get API token for PLR {} with refresh token", plrUrl));
  return {};
}

std::string GetDbConnInfo(std::string_view hostname, std::int32_t port, std::string_view dbName,
                          std::string_view username, std::string_view password,
                          std::string_view sslRootCert, std::string_view mode,
                          bool maskSensitive) {
  // An explicit mode is used as given. A blank one follows the certificate: verify-full when there
  // is a root to verify against, else disable.
  std::string ssl_mode(IsBlank(mode) ? (IsBlank(sslRootCert) ? "disable" : "verify-full") : mode);
  std::string text = fmt::format("host={} port={} user={} password={} dbname={} sslmode={}",
                                 ConnValue(hostname), port, ConnValue(username),
                                 ConnValue(maskSensitive ? std::string_view("********") : password),
                                 ConnValue(dbName), ConnValue(ssl_mode));
  if (!IsBlank(sslRootCert)) text += " sslrootcert=" + ConnValue(sslRootCert);
  return text;
}

std::pair<std::string, std::string> GetTlsIssuerAndSecretName(const v1alpha1::TLS& tls) {
  return TlsIssuerAndSecretName(tls.tlsSource, tls.tlsIssuer);
}

namespace {

// Unicode to ASCII, as "Any-Latin; Latin-ASCII" writes it; the transliterator is made once and
// used under a lock (ICU transliterators are not for concurrent use).
std::string ToAscii(const std::string& utf8) {
  static std::mutex mu;
  static std::unique_ptr<icu::Transliterator> translit = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> t(icu::Transliterator::createInstance(
        "Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    // Without a transliterator the text passes through unchanged, and SlugifyTitle then turns the
    // remaining non-ASCII bytes into hyphens.
    if (U_FAILURE(status)) t.reset();
    return t;
  }();
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  if (translit) {
    std::lock_guard lock(mu);
    translit->transliterate(text);
  }
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string Base64RawUrl(std::string_view data) {
  std::string out = ::yub::common::encoding::Base64Encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

}  // namespace

// The symbols are spelled out before the hyphen pass, which would otherwise erase them: "  Cats &
// Dogs @ Home  " is lowered and trimmed, becomes "cats and dogs at home", then
// "cats-and-dogs-at-home".
std::string SlugifyTitle(std::string_view title) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(title.data(), static_cast<int32_t>(title.size())))
      .toLower(icu::Locale::getEnglish())
      .toUTF8String(lower);
  std::string s(TrimSpace(lower));
  std::string replaced;
  for (char c : s) {
    if (c == '&') replaced += "and";
    else if (c == '@') replaced += "at";
    else replaced += c;
  }
  std::string ascii = ToAscii(replaced);
  std::string slug;
  for (unsigned char c : ascii) {
    // Lowered again in case transliteration produced a capital letter.
    char l = static_cast<char>(std::tolower(c));
    bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_';
    char out = keep ? l : '-';
    // Runs of hyphens collapse to one, so " / " gives a single "-". Underscores are kept as they
    // are: "a__b" is unchanged.
    if (out == '-' && !slug.empty() && slug.back() == '-') continue;
    slug += out;
  }
  size_t start = slug.find_first_not_of("-_");
  // The fallback encodes the original title, not the lowered one, so titles differing only in case
  // or outer spaces keep different slugs here.
  if (start == std::string::npos) return Base64RawUrl(title);
  size_t end = slug.find_last_not_of("-_");
  return slug.substr(start, end - start + 1);
}

}  // namespace yub::op::internal::common
