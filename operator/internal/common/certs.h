// Certificate helpers of validation and the manifests: PEM parsing into certificates and RSA
// keys, joining a certificate with its CA bundle, the normal form of a configured signature, and
// the fetch of what an HTTPS endpoint presents. Certificates and keys are shared, immutable
// OpenSSL objects. Stateless; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "operator/base/errors.h"

namespace yub::op::internal::common {

using base::Error;
using base::Result;

using Certificate = std::shared_ptr<X509>;
using PrivateKey = std::shared_ptr<EVP_PKEY>;  // an RSA key

// A certificate from its DER bytes; null when they do not parse.
Certificate CertFromDer(std::string_view der);
// The certificate's PEM block ("CERTIFICATE").
std::string CertPem(const Certificate& cert);
// Lower-case hex of the certificate's signature bytes.
std::string CertSignatureHex(const Certificate& cert);
// Lower-case hex of SHA-256 over the certificate's DER encoding.
std::string CertFingerprint(const Certificate& cert);
// The text form of its subject and issuer (RFC 2253).
std::string SubjectText(const Certificate& cert);
std::string IssuerText(const Certificate& cert);
// A CA certificate by its basic constraints.
bool IsCA(const Certificate& cert);

struct PemData {
  std::vector<Certificate> certs;
  std::vector<PrivateKey> keys;
};
// The certificates and RSA private keys of a PEM text, in order; text outside blocks is skipped.
// Errors: "failed to parse certificate: %v ", "failed to parse private key: %v " (a PKCS #8 key
// of another algorithm included), "failed to decode PEM block, which contains unknow block".
Result<PemData> ParsePubPemData(std::string_view pem);

// Base64 of the decoded certificate, a line feed and the decoded bundle.
Result<std::string> CombineCertAndCABundle(std::string_view encodedCert,
                                           std::string_view encodedCaBundle);

// Empty for a blank signature; else trimmed, without CR LF pairs, line feeds, blanks and colons.
std::string NormalizeCertSignature(std::string_view sig);

// What an endpoint presented.
struct TPC {
  std::string PemCert;      // Base64 of the PEM blocks the range selects
  std::string Signature;    // of the first certificate, lower-case hex
  std::string Fingerprint;  // SHA-256 of the first certificate's DER, lower-case hex
  std::vector<Certificate> Certificates;  // all, in presented order
};

enum CertsRange : int { Leaf = 0, Root = 1, CABundle = 2 };

// Connects to the https URL (port 443 when it names none) without verifying the server, and
// answers what it presented; 15 s for connect and handshake.
Result<TPC> RetrieveTPC(std::string_view url, int range);

}  // namespace yub::op::internal::common
