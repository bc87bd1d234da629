/*
 * Decides whether a vendor's signer certificate leads to one held in Pellory's certificate
 * library, and manages that library entry and its consumers. The trust and consumer calls go
 * through findInLibrary, which remembers a found id but searches again after a miss. IsTrusted
 * keeps its own yes or no on top of that, so the two can differ after Trust, which sets the answer
 * without learning the new entry's id.
 */
#include "addon-tool/solution/vendor_chain.h"

#include <algorithm>
#include <cctype>

#include "addon-tool/plr/rde/entities.h"
#include "addon-tool/plr/ssl/certificatelibrary/certificatelibrary.h"
#include "addon-tool/solution/manifest.h"
#include "addon-tool/utils/times.h"

namespace yub::addon::solution {

VendorCertificateChain VendorCertificateChain::FromFileOrder(std::vector<crypto::Certificate> certificates) {
  VendorCertificateChain chain;
  // The signer must be taken before the sort, because afterwards the file's first certificate may
  // stand elsewhere.
  if (!certificates.empty()) chain.signer_ = certificates.front();
  crypto::SortCertificateChain(certificates);
  chain.certificates_ = std::move(certificates);
  return chain;
}

std::vector<crypto::Certificate> VendorCertificateChain::Others() const {
  std::vector<crypto::Certificate> out;
  for (const auto& c : certificates_) {
    // The signer is recognised by its handle and not by position, since sorting may have moved it.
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
  // The top is only a candidate until the path up to it verifies; an expired signer, for example,
  // fails here and so never reaches the library.
  if (auto ok = crypto::VerifyCertificatePath(*signer_, others, top); !ok) {
    return std::unexpected(errors::Wrap(ok.error(), "vendor certificate chain does not verify"));
  }
  return top;
}

namespace library = plr::ssl::certificatelibrary;

namespace {

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Walks the certificates in chain order with one library look-up each and stops at the first that
// is both held and an anchor. For a signer and its CA with only the CA in the library, that makes
// two look-ups. An empty chain makes none and gives an empty id.
errors::Result<std::string> VendorCertificateChain::findInLibrary(plr::Client& client) {
  if (!certificateId_.empty()) return certificateId_;
  for (const auto& cert : certificates_) {
    auto pem = crypto::EncodeCertificate(cert);
    if (!pem) return std::unexpected(pem.error());
    auto entry = library::FindLibraryCertificate(client, *pem);
    if (!entry) return std::unexpected(entry.error());
    // A library certificate counts only as an anchor of the signer's path.
    if (*entry && VerifySignerUpTo(cert)) {
      certificateId_ = (*entry)->Id;
      break;
    }
  }
  return certificateId_;
}

errors::Result<bool> VendorCertificateChain::IsTrusted(plr::Client& client, const Manifest&) {
  if (chainTrusted_) return *chainTrusted_;
  auto id = findInLibrary(client);
  if (!id) return std::unexpected(id.error());
  // A negative answer is kept as well. A failed search has already returned above, so the next
  // call tries again.
  chainTrusted_ = !id->empty();
  return *chainTrusted_;
}

errors::Status VendorCertificateChain::ValidateTrusted(plr::Client& client, const Manifest& manifest) {
  auto trusted = IsTrusted(client, manifest);
  if (!trusted) return std::unexpected(trusted.error());
  if (!*trusted) return std::unexpected(errors::New("vendor certificate is not trusted"));
  return {};
}

errors::Status VendorCertificateChain::Trust(plr::Client& client, const Manifest& manifest) {
  // Lowering the time also turns its "T" and "Z" into small letters: vendor "Acme" gives
  // "addon.acme_2024-01-02t03:04:05z".
  std::string alias = "addon." + Lower(manifest.Vendor) + "_" + Lower(utils::NowRfc3339Nano());
  auto anchor = TrustAnchor();
  if (!anchor) return std::unexpected(anchor.error());
  auto pem = crypto::EncodeCertificate(*anchor);
  if (!pem) return std::unexpected(pem.error());
  if (auto ok = library::CreateLibraryCertificate(client, alias, *pem); !ok) return ok;
  // Set without reading the library back, so this chain counts as trusted even while a new entry
  // is not yet visible there.
  chainTrusted_ = true;
  return {};
}

errors::Status VendorCertificateChain::AddConsumer(plr::Client& client, const Manifest&,
                                                   const plr::EntityReference& consumer) {
  // The library id is needed here, so a chain marked by Trust still searches and is refused if the
  // entry cannot be found.
  auto id = findInLibrary(client);
  if (!id) return std::unexpected(id.error());
  if (id->empty()) return std::unexpected(errors::Foreign("vendor certificate is not trusted"));
  auto consumers = library::GetLibraryCertificateConsumers(client, *id);
  if (!consumers) return std::unexpected(consumers.error());
  // Consumers are compared by id alone; a different name does not make a second entry.
  bool listed = std::any_of(consumers->begin(), consumers->end(),
                            [&](const plr::EntityReference& c) { return c.Id == consumer.Id; });
  if (listed) return {};
  return library::AddLibraryCertificateConsumer(client, *id, consumer);
}

errors::Status VendorCertificateChain::RemoveConsumer(plr::Client& client, const Manifest&,
                                                      const std::string& consumer_id) {
  auto id = findInLibrary(client);
  if (!id) return std::unexpected(id.error());
  if (id->empty()) return {};
  auto consumers = library::GetLibraryCertificateConsumers(client, *id);
  if (!consumers) return std::unexpected(consumers.error());
  std::vector<plr::EntityReference> kept;
  for (const auto& c : *consumers) {
    // The consumer to drop is skipped before the existence check, so its own entity is never asked
    // about.
    if (c.Id == consumer_id) continue;
    // Only an entity that is certainly gone is dropped.
    auto exists = plr::rde::EntityExists(client, c.Id);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) kept.push_back(c);
  }
  // Equal sizes mean that nothing was dropped, which saves a write. Otherwise the update sends the
  // whole list of those kept.
  if (kept.size() == consumers->size()) return {};
  return library::UpdateLibraryCertificateConsumers(client, *id, kept);
}

}  // namespace yub::addon::solution
