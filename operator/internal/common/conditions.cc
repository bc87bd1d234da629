/*
 * Builds condition records, holds the lists that configured values are checked against, and
 * decides whether a certificate and its CA bundle form a complete chain. The chain decision
 * settles the simple cases first: no certificate, an empty bundle, a self-signed CA. After that it
 * has OpenSSL build a chain to the last CA and compares its length with the bundle. The functions
 * keep no state between calls apart from the constant lists.
 */
#include "operator/internal/common/conditions.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "operator/internal/common/log.h"

namespace yub::op::internal::common {

Condition NewCondition(std::string type, std::string status, std::string reason,
                       std::string message) {
  return {std::move(type), std::move(status), std::move(reason), std::move(message)};
}

// Built once on first use, which C++ makes thread-safe; the reference stays valid until the
// program's static objects are destroyed.
const std::vector<std::string>& TlsSources() {
  static const std::vector<std::string> list{SelfSigned, Import, Issuer};
  return list;
}

const std::vector<std::string>& Platforms() {
  static const std::vector<std::string> list{Cloudian, ECS, Amazon, RUVO};
  return list;
}

// There is no default case, so compilers can warn when a new enumerator lacks a label; a value
// outside the enumeration gives an empty label.
std::string_view Label(YubEndpointType type) {
  switch (type) {
    case YubEndpointType::YubS3Endpoint: return "YUB S3 endpoint";
    case YubEndpointType::YubAdminEndpoint: return "YUB admin endpoint";
    case YubEndpointType::PlrEndpoint: return "PLR endpoint";
  }
  return "";
}

// The result is a view into `text` and must not outlive it. For " ab " start is 1 and end is 2,
// giving length 2; text of white space alone returns early with an empty view.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t start = text.find_first_not_of(ws);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(ws);
  return text.substr(start, end - start + 1);
}

bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& v : list)
    if (v == value) return true;
  return false;
}

namespace {

// Compares the signature bits. The pointers belong to the certificates and are not freed here.
bool SameSignature(const Certificate& a, const Certificate& b) {
  const ASN1_BIT_STRING* sa = nullptr;
  const ASN1_BIT_STRING* sb = nullptr;
  X509_get0_signature(&sa, nullptr, a.get());
  X509_get0_signature(&sb, nullptr, b.get());
  return sa && sb && ASN1_STRING_cmp(sa, sb) == 0;
}

// Verification against `root` alone with `intermediates`, any key usage, no host name, now:
// the length of the chain built, or 0 when none was.
int VerifiedChainLength(const Certificate& cert, const Certificate& root,
                        const std::vector<Certificate>& intermediates) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                       X509_STORE_CTX_free);
  // Frees the stack but not its certificates: pushing takes no reference, and the caller's list
  // keeps them alive during verification.
  struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (!store || !ctx || !untrusted) return 0;
  X509_STORE_add_cert(store.get(), root.get());
  for (const auto& c : intermediates) sk_X509_push(untrusted.get(), c.get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), untrusted.get()) != 1) return 0;
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(ctx.get()) != 1) return 0;
  // The chain belongs to the context, so it is counted before the context is released. The count
  // includes both the certificate and the root.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  return chain ? sk_X509_num(chain) : 0;
}

}  // namespace

bool validateCertAndCaBundle(const Certificate& cert, const std::vector<Certificate>& cas) {
  base::Logger log = ValidationLog();
  if (!cert) {
    log.Info("No certificate retrieved");
    return false;
  }
  if (cas.empty()) {
    log.Info("No CA bundle to validate");
    return true;
  }
  // Self-signed is judged by equal subject and issuer text here; the signature comparison below
  // then ties the single bundle entry to this very certificate.
  bool self_signed = IsCA(cert) && SubjectText(cert) == IssuerText(cert);
  if (self_signed && cas.size() == 1 && SameSignature(cas.front(), cert)) {
    log.Info("Single self-signed certificate");
    return true;
  }
  // A self-signed CA whose bundle is not exactly itself ends here too.
  if (IsCA(cert)) {
    log.Info("Server certificate is CA but not self-signed");
    return false;
  }
  // The bundle is not empty at this point, so back() is valid. Order matters: [root, intermediate]
  // fails because the last entry is not self-issued.
  const Certificate& root = cas.back();
  if (!IsCA(root) || IssuerText(root) != SubjectText(root)) {
    log.Info("Missing root CA certificate");
    return false;
  }
  std::vector<Certificate> intermediates(cas.begin(), cas.end() - 1);
  int length = VerifiedChainLength(cert, root, intermediates);
  if (length == 0) {
    log.Info("Error in certificate verification or no chain constituted");
    return false;
  }
  // Each CA must take part: leaf, intermediate and root give length 3 for a bundle of two, while
  // an unused third CA would call for 4.
  return static_cast<size_t>(length) == cas.size() + 1;
}

}  // namespace yub::op::internal::common
