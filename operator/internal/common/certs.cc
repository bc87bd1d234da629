/*
 * Parses certificates and RSA keys with OpenSSL, renders them as PEM, hex or name text, and
 * fetches the chain an HTTPS endpoint presents. OpenSSL objects are put into owning pointers once
 * parsed, and text is copied out of OpenSSL's buffers before those are freed. RetrieveTPC ties the
 * helpers together: it performs a handshake, decodes the chain, describes the first certificate
 * and encodes the requested part as base64 PEM. Failures with a cause come back as errors, while
 * the small text helpers return an empty string.
 */
#include "operator/internal/common/certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "common/encoding/base64.h"
#include "common/httpclient/http_client.h"
#include "operator/internal/common/utils.h"

namespace yub::op::internal::common {
namespace {

namespace encoding = ::yub::common::encoding;

Certificate Own(X509* cert) { return Certificate(cert, X509_free); }
PrivateKey OwnKey(EVP_PKEY* key) { return PrivateKey(key, EVP_PKEY_free); }

// The reason of OpenSSL's last error, or `fallback`; the error queue is cleared.
std::string OpenSslReason(const char* fallback) {
  // The most recent error is used, and both a missing code and a code without a reason text lead
  // to the fallback. Clearing the queue keeps this failure from being reported for a later call.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  std::string out = reason ? reason : fallback;
  ERR_clear_error();
  return out;
}

std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
  // freed.
  return std::string(data, n);
}

}  // namespace

Certificate CertFromDer(std::string_view der) {
  // d2i_X509 advances the pointer it is given, so it gets a local copy. Input that does not parse
  // gives a null certificate.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  return cert ? Own(cert) : nullptr;
}

std::string CertPem(const Certificate& cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // A null certificate is accepted and gives an empty string, as does a failed write.
  if (!cert || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

std::string CertSignatureHex(const Certificate& cert) {
  const ASN1_BIT_STRING* sig = nullptr;
  // The signature is borrowed from the certificate and must not be freed. The certificate itself
  // has to be non-null.
  X509_get0_signature(&sig, nullptr, cert.get());
  if (!sig) return "";
  return httpclient::HexLower(std::string_view(
      reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)), ASN1_STRING_length(sig)));
}

std::string CertFingerprint(const Certificate& cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  // The digest covers the DER form of the whole certificate; SHA-256 fills 32 of the buffer's
  // bytes and n receives that length.
  unsigned int n = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) return "";
  return httpclient::HexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string SubjectText(const Certificate& cert) { return NameText(X509_get_subject_name(cert.get())); }
std::string IssuerText(const Certificate& cert) { return NameText(X509_get_issuer_name(cert.get())); }

// OpenSSL sets this flag from the basic constraints extension, so a certificate without that
// extension does not count as a CA here.
bool IsCA(const Certificate& cert) { return (X509_get_extension_flags(cert.get()) & EXFLAG_CA) != 0; }

// Reads the blocks in order and sorts them into certificates and keys, keeping the input order
// within each list. The first block that fails to parse, or has another type, fails the whole
// call. Input without a PEM block gives empty lists and no error.
Result<PemData> ParsePubPemData(std::string_view pem) {
  PemData out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();  // no block left
      break;
    }
    std::string type = name;
    // Copied so that OpenSSL's three buffers can be freed right here, ahead of the early returns
    // below. The parsers then advance p through this copy, leaving it intact.
    std::string bytes(reinterpret_cast<char*>(data), len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (type == "CERTIFICATE") {
      X509* cert = d2i_X509(nullptr, &p, len);
      if (!cert)
        return base::Fail(base::Errorf("failed to parse certificate: {} ", OpenSslReason("malformed certificate")));
      out.certs.push_back(Own(cert));
    } else if (type == "PRIVATE KEY") {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
      EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
      // The key does not depend on the PKCS #8 wrapper, so the wrapper is freed on success and
      // failure alike; freeing null does nothing.
      PKCS8_PRIV_KEY_INFO_free(info);
      if (!key)
        return base::Fail(base::Errorf("failed to parse private key: {} ", OpenSslReason("malformed PKCS #8 key")));
      // A PKCS #8 block can carry other key types, so the type is checked after parsing. The key
      // has no owner yet and must be freed by hand on this path.
      if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return base::Fail(base::Error::New("failed to parse private key: not an RSA key "));
      }
      out.keys.push_back(OwnKey(key));
    } else if (type == "RSA PRIVATE KEY") {
      // This block type names its algorithm, so the parser is told to expect RSA and no later type
      // check is needed.
      EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
      if (!key)
        return base::Fail(base::Errorf("failed to parse private key: {} ", OpenSslReason("malformed PKCS #1 key")));
      out.keys.push_back(OwnKey(key));
    } else {
      return base::Fail(base::Error::New("failed to decode PEM block, which contains unknow block"));
    }
  }
  return out;
}

// Decodes both inputs, joins the bytes with the certificate first, and encodes the result again.
// The decoded bytes are not checked to be PEM.
Result<std::string> CombineCertAndCABundle(std::string_view encodedCert,
                                           std::string_view encodedCaBundle) {
  auto decode = [](std::string_view text) -> Result<std::string> {
    auto d = encoding::Base64Decode(text, {.skip_line_breaks = true});
    if (!d) return base::Fail(base::Errorf("illegal base64 data at input byte {}", d.error()));
    return *d;
  };
  auto cert = decode(encodedCert);
  if (!cert) return cert;
  auto bundle = decode(encodedCaBundle);
  if (!bundle) return bundle;
  // The newline puts the bundle's first line on a line of its own even when the certificate lacks
  // a final one; if it has one, a blank line results.
  return encoding::Base64Encode(*cert + "\n" + *bundle);
}

// Strips separators so that signatures written in different layouts compare equal: "AB:CD EF"
// becomes "ABCDEF". Letter case is left as given.
std::string NormalizeCertSignature(std::string_view sig) {
  std::string s(TrimSpace(sig));
  if (s.empty()) return "";
  auto remove_all = [&](std::string_view what) {
    std::string out;
    for (size_t pos = 0;;) {
      size_t hit = s.find(what, pos);
      // Copies the stretch before the match, or the rest of the string when there is no further
      // match.
      out.append(s, pos, hit == std::string::npos ? std::string::npos : hit - pos);
      if (hit == std::string::npos) break;
      pos = hit + what.size();
    }
    s = std::move(out);
  };
  // The two-character line ending goes first; removing "\n" before it would leave stray "\r"
  // characters behind.
  for (std::string_view what : {"\r\n", "\n", " ", ":"}) remove_all(what);
  return s;
}

Result<TPC> RetrieveTPC(std::string_view url, int range) {
  auto parsed = parseURL(url);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "parse URL, ERROR"));
  if (parsed->scheme != "https") return base::Fail(base::Errorf("protocol {} is not https", parsed->scheme));
  // Whatever the server presents is fetched unverified: validation compares it afterwards.
  httpclient::HttpClient client({.timeout = std::chrono::seconds(15), .insecure = true, .no_proxy = true});
  auto peer = client.Handshake("https://" + parsed->endpoint);
  if (!peer) {
    // Tells the cases apart by the end of the client's message, so a change to that wording would
    // turn this case into the general dial error.
    if (peer.error().message.ends_with("no server certificate"))
      return base::Fail(base::Errorf("there is no certificate from endpoint {}", parsed->endpoint));
    return base::Fail(base::Errorf("dial endpoint {}, ERROR: {}", parsed->endpoint, peer.error().message));
  }
  TPC tpc;
  // An entry that does not decode is skipped, so the first certificate below is the first one that
  // decoded.
  for (const auto& der : peer->chain_der)
    if (Certificate cert = CertFromDer(der)) tpc.Certificates.push_back(std::move(cert));
  if (tpc.Certificates.empty())
    return base::Fail(base::Errorf("there is no certificate from endpoint {}", parsed->endpoint));
  const Certificate& first = tpc.Certificates.front();
  // Signature and fingerprint describe the first certificate whatever range was asked for.
  tpc.Signature = CertSignatureHex(first);
  tpc.Fingerprint = CertFingerprint(first);
  std::string pem;
  switch (range) {
    case Leaf:
      pem = CertPem(first);
      break;
    case Root:
      // Takes the last certificate presented, without checking that it is self-signed.
      pem = CertPem(tpc.Certificates.back());
      break;
    case CABundle:
      // With three certificates the bundle is the second and third joined; with a single one there
      // is nothing above it, so that certificate stands in.
      if (tpc.Certificates.size() == 1) {
        pem = CertPem(first);
      } else {
        for (size_t i = 1; i < tpc.Certificates.size(); ++i) pem += CertPem(tpc.Certificates[i]);
      }
      break;
    default:
      break;
  }
  // An unknown range leaves pem empty and PemCert unset, while the call still succeeds.
  if (!pem.empty()) tpc.PemCert = encoding::Base64Encode(pem);
  return tpc;
}

}  // namespace yub::op::internal::common
