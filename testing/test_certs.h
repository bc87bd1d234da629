// Certificates made at test time: a throwaway CA and leaves it signs, for the HTTPS fakes and
// for the certificate-record tests. Nothing here is ever trusted outside a test.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace yub::testsupport {

struct CertSubject {
  std::string common_name;
  std::vector<std::string> organizational_units;
  std::vector<std::string> organizations;
  std::vector<std::string> countries;
  std::vector<std::string> localities;
};

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed CA (EC P-256, valid for a day).
CertAndKey MakeCa(const CertSubject& subject);
// A leaf signed by ca; alt_names like "IP:127.0.0.1" or "DNS:localhost"; key_usage is the
// extended key usage ("serverAuth", "clientAuth").
CertAndKey MakeLeaf(const CertAndKey& ca, const CertSubject& subject,
                    const std::vector<std::string>& alt_names = {"IP:127.0.0.1", "DNS:localhost"},
                    const std::string& key_usage = "serverAuth");

// A CA (EC P-256) signed by parent: an intermediate of parent's chain.
CertAndKey MakeIntermediate(const CertAndKey& parent, const CertSubject& subject);
// A leaf as MakeLeaf, with an RSA 2048 key (PKCS #8 "PRIVATE KEY").
CertAndKey MakeRsaLeaf(const CertAndKey& ca, const CertSubject& subject,
                       const std::vector<std::string>& alt_names = {"IP:127.0.0.1", "DNS:localhost"});
// The key in its algorithm's own PEM form: "RSA PRIVATE KEY" (PKCS #1), "EC PRIVATE KEY".
std::string TraditionalKeyPem(const std::string& key_pem);

// A certificate as a vendor's own tools make one. key: "rsa:2048", "rsa:4096", "ec" (P-256) or
// "ed25519". Self-signed without an issuer; valid for days from now (fewer than none: expired
// already). An authority carries its key usages; alt_names go to a leaf.
struct CertSpec {
  std::string common_name;
  std::string key = "rsa:2048";
  bool ca = false;
  std::vector<std::string> alt_names;
  int days = 2;
};
CertAndKey MakeCert(const CertSpec& spec, const CertAndKey* issuer = nullptr);
// The public key of a private key, as PEM ("PUBLIC KEY").
std::string PublicKeyPem(const std::string& key_pem);
// data signed with the private key over its SHA-256 digest (PKCS #1 v1.5 for RSA, DER for ECDSA).
std::string SignSha256(const std::string& key_pem, std::string_view data);

// OpenSSL objects for servers built on them (cpp-httplib's SSLServer); the caller frees them
// (X509_free, EVP_PKEY_free).
X509* NewX509FromPem(const std::string& pem);
EVP_PKEY* NewKeyFromPem(const std::string& pem);

// The certificate's DER bytes.
std::string CertDer(const std::string& cert_pem);
// Lower-case hex SHA-256 of the certificate's DER encoding.
std::string FingerprintHex(const std::string& cert_pem);
// Lower-case hex of the certificate's signature bytes.
std::string SignatureHex(const std::string& cert_pem);
// Lower-case hex of any bytes.
std::string HexLower(std::string_view bytes);

}  // namespace yub::testsupport
