#include "addon-tool/solution/vendor_chain.h"

namespace yub::addon::solution {

VendorCertificateChain VendorCertificateChain::FromFileOrder(std::vector<crypto::Certificate> certificates) {
  VendorCertificateChain chain;
  if (!certificates.empty()) chain.signer_ = certificates.front();
  crypto::SortCertificateChain(certificates);
  chain.certificates_ = std::move(certificates);
  return chain;
}

std::vector<crypto::Certificate> VendorCertificateChain::Others() const {
  std::vector<crypto::Certificate> out;
  for (const auto& c : certificates_) {
    if (signer_ && c.get() != signer_->get()) out.push_back(c);
  }
  return out;
}

errors::Status VendorCertificateChain::VerifySignerUpTo(const crypto::Certificate& anchor) const {
  if (!signer_) return std::unexpected(errors::New("vendor certificate chain is empty"));
  return crypto::VerifyCertificatePath(*signer_, Others(), anchor);
}

errors::Result<crypto::Certificate> VendorCertificateChain::TrustAnchor() const {
  if (!signer_) return std::unexpected(errors::New("vendor certificate chain is empty"));
  auto others = Others();
  crypto::Certificate top = crypto::TopOfIssuerPath(*signer_, others);
  if (auto ok = crypto::VerifyCertificatePath(*signer_, others, top); !ok) {
    return std::unexpected(errors::Wrap(ok.error(), "vendor certificate chain does not verify"));
  }
  return top;
}

}  // namespace yub::addon::solution
