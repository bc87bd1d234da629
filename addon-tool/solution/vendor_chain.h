// The vendor's certificate chain of the solution folder ("certificate.pem") and whether Pellory
// trusts it. The certificate whose key signs "manifest.mf" is the signer: the first certificate
// of the file. The chain is trusted only when the signer verifies through the folder's other
// certificates up to a certificate that Pellory's certificate library holds (that certificate is
// the anchor, the path may end below a root, validity periods are checked now); a library
// certificate that the signer does not chain up to counts for nothing. One chain per run, used
// from the command's main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "addon-tool/crypto/certificate.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/reference.h"

namespace yub::addon::solution {

struct Manifest;

class VendorCertificateChain {
 public:
  // certificates in the order of the file; the first is the signer.
  static VendorCertificateChain FromFileOrder(std::vector<crypto::Certificate> certificates);

  // In chain order (crypto::SortCertificateChain).
  const std::vector<crypto::Certificate>& Certificates() const { return certificates_; }
  const std::optional<crypto::Certificate>& Signer() const { return signer_; }

  // No error when the signer verifies through the other certificates up to anchor.
  errors::Status VerifySignerUpTo(const crypto::Certificate& anchor) const;
  // The root-most certificate of the signer's issuer path, once the whole path verifies; what
  // Trust stores in the library. An empty chain: "vendor certificate chain is empty".
  errors::Result<crypto::Certificate> TrustAnchor() const;

  // Whether the library holds a certificate that the signer chains up to; the first answer is
  // kept for the run (a failed search keeps nothing).
  errors::Result<bool> IsTrusted(plr::Client& client, const Manifest& manifest);
  // "vendor certificate is not trusted" unless IsTrusted.
  errors::Status ValidateTrusted(plr::Client& client, const Manifest& manifest);
  // Adds TrustAnchor() to the library under "addon.<vendor>_<now>", in lower case, and marks
  // the chain trusted.
  errors::Status Trust(plr::Client& client, const Manifest& manifest);
  // Registers the record as a consumer of the library certificate, once.
  errors::Status AddConsumer(plr::Client& client, const Manifest& manifest,
                             const plr::EntityReference& consumer);
  // Drops the consumer, and every consumer whose entity is gone; a failed existence check ends
  // the call with its error and leaves the list as it is.
  errors::Status RemoveConsumer(plr::Client& client, const Manifest& manifest,
                                const std::string& consumer_id);

 private:
  std::vector<crypto::Certificate> Others() const;
  // The id of the library certificate that the signer chains up to; empty when none (not kept).
  errors::Result<std::string> findInLibrary(plr::Client& client);

  std::optional<bool> chainTrusted_;
  std::string certificateId_;
  std::vector<crypto::Certificate> certificates_;
  std::optional<crypto::Certificate> signer_;
};

}  // namespace yub::addon::solution
