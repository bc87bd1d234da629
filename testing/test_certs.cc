/*
 * Builds X.509 certificates and keys with OpenSSL and hands them around as PEM text, so callers
 * hold no OpenSSL objects except from the two New...FromPem functions. Each maker follows one
 * path: generate a key, fill a fresh certificate, set subject and issuer, add extensions, sign,
 * then export both as PEM. Issuers come in as PEM too and are parsed again on each call. The
 * remaining functions derive other forms from that PEM, such as DER, digests, signatures and
 * public keys. Failures caught by Check become exceptions, and the smart pointers release what was
 * built so far.
 */
#include "testing/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace yub::testsupport {
namespace {

// The free function is a template argument, so the deleter holds no state. unique_ptr skips the
// deleter for null, which lets a failed OpenSSL call be wrapped first and checked afterwards.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

KeyPtr NewRsaKey() {
  KeyPtr key(EVP_RSA_gen(2048));
  Check(key != nullptr, "RSA key generation");
  return key;
}

void AddEntries(X509_NAME* name, const char* field, const std::vector<std::string>& values) {
  // The first -1 takes the length from the terminator, the second appends at the end, and 0 starts
  // a new name component. Values {"A", "B"} for OU therefore give two separate OU components in
  // that order.
  for (const auto& v : values)
    Check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0),
          "subject entry");
}

void SetSubject(X509* cert, const CertSubject& s) {
  // This is the certificate's own name object, so entries are added in place. The call order below
  // fixes the order in the encoded name; empty lists add nothing.
  X509_NAME* name = X509_get_subject_name(cert);
  AddEntries(name, "C", s.countries);
  AddEntries(name, "L", s.localities);
  AddEntries(name, "O", s.organizations);
  AddEntries(name, "OU", s.organizational_units);
  if (!s.common_name.empty()) AddEntries(name, "CN", {s.common_name});
}

// The value is in OpenSSL's configuration syntax, for example "critical,CA:TRUE". The context
// supplies the certificates that computed values read: "hash" needs the subject's public key, and
// "keyid" needs the issuer's key identifier, so those must be set before the call.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Gives the parts common to all makers; subject, issuer, extensions and signature are left to the
// caller. The certificate takes its own reference to the key, so the caller keeps its ownership.
CertPtr NewCert(EVP_PKEY* key) {
  CertPtr cert(X509_new());
  static long serial = 1;
  // Versions are encoded from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // The counter separates certificates made within the same second: the first one at time 1000
  // gets 1002, the next 1003.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial + time(nullptr));
  // Starting an hour back tolerates small clock differences. MakeCert replaces both dates with its
  // own.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

std::string ToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM write");
  char* data = nullptr;
  // data points into the BIO's buffer and has no terminator, so it is copied by length before the
  // BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

std::string ToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM write");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

CertPtr CertFromPem(const std::string& pem) {
  // The BIO reads straight from pem without copying, so pem must outlive it. Only the first
  // certificate in the text is read.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Check(cert != nullptr, "PEM read");
  return cert;
}

KeyPtr KeyFromPem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "PEM key read");
  return key;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High half first: the byte 0x2f gives '2' and then 'f', so leading zeros are kept and the
    // result has 2 * n characters.
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string HexLower(std::string_view bytes) {
  return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

CertAndKey MakeCa(const CertSubject& subject) {
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get());
  SetSubject(cert.get(), subject);
  // Issuer equal to subject, together with signing by its own key, makes this a self-signed root.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers everything set above; a later change would
  // make it invalid. X509_sign returns the signature's size, hence the test for more than zero.
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
  return {ToPem(cert.get()), ToPem(key.get())};
}

// The parent's key signs, while the new certificate carries and returns a fresh key. The result
// can serve as the parent or ca of a further call, which is how longer chains are built.
CertAndKey MakeIntermediate(const CertAndKey& parent, const CertSubject& subject) {
  CertPtr parent_cert = CertFromPem(parent.cert_pem);
  KeyPtr parent_key = KeyFromPem(parent.key_pem);
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get());
  SetSubject(cert.get(), subject);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(parent_cert.get()));
  AddExtension(cert.get(), parent_cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), parent_cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(cert.get(), parent_key.get(), EVP_sha256()) > 0, "sign");
  return {ToPem(cert.get()), ToPem(key.get())};
}

std::string TraditionalKeyPem(const std::string& key_pem) {
  KeyPtr key = KeyFromPem(key_pem);
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) == 1,
        "PEM write");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

namespace {

// Shared by both leaf makers, which differ in the key they pass. Takes ownership of that key,
// whose public half goes into the certificate; the CA's key does the signing.
CertAndKey SignLeaf(const CertAndKey& ca, const CertSubject& subject,
                    const std::vector<std::string>& alt_names, const std::string& key_usage,
                    KeyPtr key) {
  CertPtr ca_cert = CertFromPem(ca.cert_pem);
  KeyPtr ca_key = KeyFromPem(ca.key_pem);
  CertPtr cert = NewCert(key.get());
  SetSubject(cert.get(), subject);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  AddExtension(cert.get(), ca_cert.get(), NID_basic_constraints, "CA:FALSE");
  AddExtension(cert.get(), ca_cert.get(), NID_ext_key_usage, key_usage);
  if (!alt_names.empty()) {
    std::string sans;
    for (const auto& n : alt_names) sans += (sans.empty() ? "" : ",") + n;
    AddExtension(cert.get(), ca_cert.get(), NID_subject_alt_name, sans);
  }
  Check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign");
  return {ToPem(cert.get()), ToPem(key.get())};
}

}  // namespace

CertAndKey MakeLeaf(const CertAndKey& ca, const CertSubject& subject,
                    const std::vector<std::string>& alt_names, const std::string& key_usage) {
  return SignLeaf(ca, subject, alt_names, key_usage, NewKey());
}

CertAndKey MakeRsaLeaf(const CertAndKey& ca, const CertSubject& subject,
                       const std::vector<std::string>& alt_names) {
  return SignLeaf(ca, subject, alt_names, "serverAuth", NewRsaKey());
}

CertAndKey MakeCert(const CertSpec& spec, const CertAndKey* issuer) {
  KeyPtr key;
  if (spec.key.starts_with("rsa:")) {
    // "rsa:2048" leaves "2048" after the four-character prefix. Text that is no number makes
    // std::stoul throw.
    key.reset(EVP_RSA_gen(std::stoul(spec.key.substr(4))));
  } else if (spec.key == "ec") {
    key.reset(EVP_EC_gen("P-256"));
  } else if (spec.key == "ed25519") {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  // An unknown key kind matches no branch, leaves key null and ends here as well.
  Check(key != nullptr, "key generation");
  CertPtr cert = NewCert(key.get());
  // Replaces NewCert's dates. With days = 2 the end is 172800 seconds from now; with -1 it is a
  // day ago, so the certificate has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * spec.days);
  SetSubject(cert.get(), {.common_name = spec.common_name});
  CertPtr issuer_cert = issuer ? CertFromPem(issuer->cert_pem) : nullptr;
  KeyPtr issuer_key = issuer ? KeyFromPem(issuer->key_pem) : nullptr;
  // Without an issuer the certificate stands in as its own signer, so the steps below serve both
  // cases.
  X509* signer = issuer ? issuer_cert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExtension(cert.get(), signer, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (spec.ca) AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!spec.alt_names.empty()) {
    std::string sans;
    for (const auto& n : spec.alt_names) sans += (sans.empty() ? "" : ",") + n;
    AddExtension(cert.get(), signer, NID_subject_alt_name, sans);
  }
  // Must precede the authority key identifier, which copies the signer's subject key identifier.
  // When self-signed, that signer is this certificate.
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // The digest follows the signing key, not the new one: an Ed25519 leaf under an RSA issuer is
  // still signed with SHA-256.
  EVP_PKEY* signing = issuer ? issuer_key.get() : key.get();
  // Ed25519 signs the message itself: no digest.
  const EVP_MD* md = EVP_PKEY_get_id(signing) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  Check(X509_sign(cert.get(), signing, md) > 0, "sign");
  return {ToPem(cert.get()), ToPem(key.get())};
}

std::string PublicKeyPem(const std::string& key_pem) {
  KeyPtr key = KeyFromPem(key_pem);
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PUBKEY(bio.get(), key.get()) == 1, "PEM write");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

std::string SignSha256(const std::string& key_pem, std::string_view data) {
  KeyPtr key = KeyFromPem(key_pem);
  std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  Check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1, "sign");
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // With no output buffer this call only reports the largest possible size.
  Check(EVP_DigestSign(ctx.get(), nullptr, &n, in, data.size()) == 1, "sign");
  std::string sig(n, '\0');
  Check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, in, data.size()) == 1,
        "sign");
  // The second call stores the real length in n. DER-encoded ECDSA signatures vary in length, so
  // the spare bytes are cut off.
  sig.resize(n);
  return sig;
}

// release() hands the object to the caller instead of freeing it here.
X509* NewX509FromPem(const std::string& pem) { return CertFromPem(pem).release(); }
EVP_PKEY* NewKeyFromPem(const std::string& pem) { return KeyFromPem(pem).release(); }

std::string CertDer(const std::string& cert_pem) {
  CertPtr cert = CertFromPem(cert_pem);
  int len = i2d_X509(cert.get(), nullptr);
  Check(len > 0, "DER");
  std::string der(len, '\0');
  // i2d_X509 moves the pointer it is given past the written bytes, so it gets a separate one and
  // der is left alone.
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &p);
  return der;
}

std::string FingerprintHex(const std::string& cert_pem) {
  CertPtr cert = CertFromPem(cert_pem);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  Check(X509_digest(cert.get(), EVP_sha256(), md, &n) == 1, "digest");
  // SHA-256 fills 32 bytes of the larger buffer, which gives 64 characters.
  return Hex(md, n);
}

std::string SignatureHex(const std::string& cert_pem) {
  CertPtr cert = CertFromPem(cert_pem);
  const ASN1_BIT_STRING* sig = nullptr;
  // sig is borrowed from cert and must not be freed or used after cert is gone.
  X509_get0_signature(&sig, nullptr, cert.get());
  return Hex(ASN1_STRING_get0_data(sig), ASN1_STRING_length(sig));
}

}  // namespace yub::testsupport
