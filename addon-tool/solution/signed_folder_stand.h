// Signed solution folders made at test time: files, their digest list "manifest.mf" and
// "certificate.pem" with the signature and the vendor chain.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addon-tool/crypto/pki_stand.h"
#include "testing/temp_dir.h"

namespace yub::addon::solution::fixture {

using crypto::fixture::Issued;
using crypto::fixture::Pki;

// A vendor PKI: a CA, RSA and ECDSA signers under it, an Ed25519 signer under it, a self-made
// (self-signed) RSA signer and an expired RSA signer under the CA.
struct VendorPki {
  Pki pki;
  Issued ca = pki.SelfSigned("Vendor CA", true);
  Issued rsa = pki.Issue("rsa-signer", ca, false);
  Issued ecdsa = pki.Issue("ecdsa-signer", ca, false, crypto::fixture::kEcP256);
  Issued ed25519 = pki.Issue("ed25519-signer", ca, false, crypto::fixture::kEd25519);
  Issued self = pki.SelfSigned("self-made", false);
  Issued expired = pki.Issue("expired-signer", ca, false, crypto::fixture::kRsa2048, -1);
};

// A test suite whose tests share one VendorPki, made once for the suite.
class VendorPkiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vendor_ = new VendorPki(); }
  static void TearDownTestSuite() {
    delete vendor_;
    vendor_ = nullptr;
  }
  static VendorPki& V() { return *vendor_; }

 private:
  static inline VendorPki* vendor_ = nullptr;
};

constexpr const char* kManifestYaml = "name: db\nversion: 1.2.0\nvendor: Acme\nfriendlyName: Acme DB\n";

class SignedFolder {
 public:
  // A folder with manifest.yaml, an action program and an element artifact.
  SignedFolder();
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }

  // Writes a file (folders made as needed).
  void Put(const std::string& rel, const std::string& content);
  // Deletes a file put before; the next Sign leaves it out.
  void Remove(const std::string& rel);
  // Lists every file put so far (relative names as given, or with "\" in place of "/") and
  // signs the list with signer's key; certificate.pem holds the signature, the signer's
  // certificate and then chain.
  void Sign(const Issued& signer, const std::vector<std::string>& chain, bool backslashes = false);

 private:
  yub::testsupport::TempDir dir_{"solution"};
  std::map<std::string, std::string> files_;
};

// Signs a folder on disk as SignedFolder::Sign does, listing every regular file below it (but the
// digest list and certificate.pem themselves). False, with the reason on stderr, for a folder
// that holds a link or cannot be read.
bool SignTree(const std::string& dir, const Issued& signer, const std::vector<std::string>& chain);

}  // namespace yub::addon::solution::fixture
