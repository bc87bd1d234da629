// X.509 certificates: thumbprints, PEM reading and writing, and putting a vendor chain in order.
// A Certificate is an immutable shared handle and may be read from several threads.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/crypto/result.h"

namespace yub::addon::crypto {

class Certificate {
 public:
  // Takes over one reference of cert.
  explicit Certificate(X509* cert);
  // Exactly one DER certificate.
  static Result<Certificate> FromDer(ByteView der);

  X509* get() const { return cert_.get(); }
  Bytes Der() const;
  std::string SubjectCommonName() const;
  std::string IssuerCommonName() const;
  // The basic constraints mark it as a certificate authority.
  bool IsCA() const;

 private:
  std::shared_ptr<X509> cert_;
};

// SHA-256 of the DER bytes as 32 upper-case hexadecimal pairs joined by ":".
std::string GetCertificateThumbprint(const Certificate& cert);

// Every certificate of every PEM block of text, in order, whatever the blocks' labels. Text
// around the blocks is skipped; no block gives an empty list.
Result<std::vector<Certificate>> DecodeCertificates(std::string_view text);

// One "CERTIFICATE" PEM block with lines of 64 characters, each line ended by a line feed.
Result<std::string> EncodeCertificate(const Certificate& cert);
Result<std::string> EncodeCertificates(const std::vector<Certificate>& certs);

// Stable reorder so that certificates whose issuer is not in the list come first; the rest keep
// their order after them.
void SortCertificateChain(std::vector<Certificate>& certs);

// No error when cert verifies through the intermediates up to anchor: an X.509 path check that
// trusts the anchor as it is (it need not be self-signed) and checks every validity period
// against the current time. The failure names the first fault found.
Result<void> VerifyCertificatePath(const Certificate& cert, const std::vector<Certificate>& intermediates,
                                   const Certificate& anchor);
// The top of the issuer path that starts at cert: each step takes the first of others that
// issued the current certificate and whose key verifies its signature; cert itself when none.
Certificate TopOfIssuerPath(const Certificate& cert, const std::vector<Certificate>& others);

// SHA-256 of data.
Bytes HashBytes(ByteView data);

}  // namespace yub::addon::crypto
