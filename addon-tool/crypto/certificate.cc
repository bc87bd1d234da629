/*
 * Reads, writes, checks and orders X.509 certificates on top of OpenSSL. PEM text goes through
 * DecodeCertificates into shared Certificate handles, and the Encode functions turn them back.
 * VerifyCertificatePath and TopOfIssuerPath rely on signatures, while SortCertificateChain
 * compares common names and so proves nothing about who issued what. Buffers that OpenSSL
 * allocates are copied into owned containers and freed on the spot.
 */
#include "addon-tool/crypto/certificate.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "addon-tool/crypto/openssl_util.h"

namespace yub::addon::crypto {
namespace {

// Gives an empty string for a missing name, a name without a common name and a value that can't be
// turned into UTF-8, so callers can't tell these apart.
std::string CommonName(const X509_NAME* name) {
  if (name == nullptr) return {};
  // The last common name counts when a name holds several.
  int idx = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    idx = i;
  }
  if (idx < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// Parses one or more DER certificates laid end to end.
Result<std::vector<Certificate>> ParseDerList(ByteView der) {
  std::vector<Certificate> out;
  const unsigned char* p = der.data();
  const unsigned char* end = der.data() + der.size();
  // The body runs before the test, so an empty block is an error and not an empty list; d2i_X509
  // moves p past the certificate it read, which is what ends the loop.
  do {
    X509* cert = d2i_X509(nullptr, &p, end - p);
    if (cert == nullptr) return std::unexpected(Plain(OpensslErrorText("malformed certificate")));
    out.emplace_back(cert);
  } while (p < end);
  return out;
}

}  // namespace

Certificate::Certificate(X509* cert) : cert_(cert, X509_free) {}

Result<Certificate> Certificate::FromDer(ByteView der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return std::unexpected(Plain(OpensslErrorText("malformed certificate")));
  Certificate c(cert);
  if (p != der.data() + der.size()) return std::unexpected(Plain("trailing data after certificate"));
  return c;
}

Bytes Certificate::Der() const {
  // A null buffer makes i2d_X509 allocate one of the right size, which must go back through
  // OPENSSL_free.
  unsigned char* buf = nullptr;
  int len = i2d_X509(cert_.get(), &buf);
  if (len < 0) return {};
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

std::string Certificate::SubjectCommonName() const { return CommonName(X509_get_subject_name(cert_.get())); }
std::string Certificate::IssuerCommonName() const { return CommonName(X509_get_issuer_name(cert_.get())); }

bool Certificate::IsCA() const {
  // Reads the basic constraints; other extension flags do not count.
  return (X509_get_extension_flags(cert_.get()) & EXFLAG_CA) != 0;
}

Result<void> VerifyCertificatePath(const Certificate& cert, const std::vector<Certificate>& intermediates,
                                   const Certificate& anchor) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // The stack borrows its certificates: the push below takes no reference and sk_X509_free
  // releases the stack alone. The store, in contrast, takes its own reference to the anchor.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_free(s); });
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!store || !chain || !ctx || X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
    return std::unexpected(New(OpensslErrorText("certificate store failed")));
  }
  // The anchor stands for itself: the path may end below a root.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  for (const auto& c : intermediates) sk_X509_push(chain.get(), c.get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), chain.get()) != 1) {
    return std::unexpected(New(OpensslErrorText("certificate store failed")));
  }
  int ok = X509_verify_cert(ctx.get());
  if (ok == 1) return {};
  int err = X509_STORE_CTX_get_error(ctx.get());
  OpensslErrorText("");
  // The subject shown is that of cert, even when the fault lies higher up the path.
  return std::unexpected(
      Plain(fmt::format("x509: {} (subject {})", X509_verify_cert_error_string(err),
                        cert.SubjectCommonName())));
}

Certificate TopOfIssuerPath(const Certificate& cert, const std::vector<Certificate>& others) {
  Certificate top = cert;
  // Each certificate is used once, so a cycle ends the walk.
  std::vector<bool> used(others.size(), false);
  for (;;) {
    bool moved = false;
    for (std::size_t i = 0; i < others.size(); ++i) {
      // Skipping a copy of top keeps a self-signed root from counting as its own issuer.
      if (used[i] || X509_cmp(others[i].get(), top.get()) == 0) continue;
      // A match of names is not enough, since two authorities can share a name; the signature has
      // to verify with the candidate's key as well.
      if (X509_check_issued(others[i].get(), top.get()) != X509_V_OK) continue;
      EVP_PKEY* key = X509_get0_pubkey(others[i].get());
      if (key == nullptr || X509_verify(top.get(), key) != 1) continue;
      used[i] = true;
      // The search restarts from the first entry because the new top may have been issued by one
      // already passed over. With cert = leaf and others = {root, intermediate}, the first pass
      // picks the intermediate, the second the root, and the third finds nothing.
      top = others[i];
      moved = true;
      break;
    }
    if (!moved) break;
  }
  OpensslErrorText("");
  return top;
}

Bytes HashBytes(ByteView data) {
  Bytes out(32);
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}

std::string GetCertificateThumbprint(const Certificate& cert) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The high half of a byte comes first: 0xA3 becomes "A3". 32 pairs and 31 colons give 95
  // characters.
  for (auto b : HashBytes(cert.Der())) {
    if (!out.empty()) out.push_back(':');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Result<std::vector<Certificate>> DecodeCertificates(std::string_view text) {
  std::vector<Certificate> out;
  Owned<BIO> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (auto der = NextPemBlock(in.get())) {
    auto certs = ParseDerList(*der);
    // One malformed certificate fails the whole call, and those decoded before it are dropped.
    if (!certs) return std::unexpected(Wrap(certs.error()));
    for (auto& c : *certs) out.push_back(std::move(c));
  }
  return out;
}

Result<std::string> EncodeCertificate(const Certificate& cert) {
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
    return std::unexpected(New(OpensslErrorText("certificate encoding failed")));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Result<std::string> EncodeCertificates(const std::vector<Certificate>& certs) {
  std::string out;
  for (const auto& c : certs) {
    auto pem = EncodeCertificate(c);
    if (!pem) return std::unexpected(pem.error());
    out += *pem;
  }
  return out;
}

void SortCertificateChain(std::vector<Certificate>& certs) {
  struct Names {
    std::string subject, issuer;
    bool ca;
  };
  std::vector<Names> names;
  for (const auto& c : certs) names.push_back({c.SubjectCommonName(), c.IssuerCommonName(), c.IsCA()});

  // The later certificate counts when several share a subject common name.
  auto issuer_of = [&](const Names& n) -> const Names* {
    for (std::size_t i = names.size(); i-- > 0;) {
      if (names[i].subject == n.issuer) return &names[i];
    }
    return nullptr;
  };
  // Walks upwards from a; a self-issued end-entity certificate or a cycle counts as the top.
  auto before = [&](const Names& a, const Names& b) {
    const Names* cur = &a;
    for (std::size_t steps = 0; steps <= names.size(); ++steps) {
      const Names* up = issuer_of(*cur);
      if (up == nullptr) return true;
      // An authority in the list above a leaves the order alone. For {leaf, intermediate} without
      // the root, the intermediate has no issuer in the list and moves ahead; with the root added,
      // its issuer is a listed authority and the three stay put.
      if (up->ca) return false;
      if (up->subject == b.subject) return true;
      if (up->issuer == up->subject) return true;
      cur = up;
    }
    return true;
  };

  // Insertion sort: stable, and safe with a relation that is not a strict order.
  std::vector<std::size_t> order(certs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (std::size_t i = 1; i < order.size(); ++i) {
    for (std::size_t j = i; j > 0 && before(names[order[j]], names[order[j - 1]]); --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  std::vector<Certificate> sorted;
  sorted.reserve(certs.size());
  for (auto i : order) sorted.push_back(certs[i]);
  certs = std::move(sorted);
}

}  // namespace yub::addon::crypto
