/*
 * Makes test keys and certificates inside the process and stores them as PEM files, so that tests
 * can hand their paths to other programs. SelfSigned and Issue both end in Make, where a null
 * issuer means self-signed. Signing and public-key export read the private key back from its file,
 * so these calls need the Pki's directory to exist still.
 */
#include "addon-tool/crypto/pki_stand.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "testing/process.h"
#include "testing/test_certs.h"

namespace yub::addon::crypto::fixture {

using yub::testsupport::ReadFile;
using yub::testsupport::RunProgram;
using yub::testsupport::WriteFile;

std::string MustRun(const std::vector<std::string>& argv, const std::string& stdin_data) {
  auto r = RunProgram(argv, {.stdin_data = stdin_data});
  std::string line;
  for (const auto& a : argv) line += a + " ";
  EXPECT_EQ(r.exit_code, 0) << line << "\n" << r.err;
  return r.out;
}

namespace {

// The key kind of one of the -newkey forms above.
std::string KeyKind(const std::vector<std::string>& key) {
  if (key == kEcP256) return "ec";
  if (key == kEd25519) return "ed25519";
  // An RSA form already holds the wanted text as its second word: {"-newkey", "rsa:2048"} gives
  // "rsa:2048". A list with fewer than two words throws here.
  return key.at(1);  // "rsa:<bits>"
}

}  // namespace

Issued Pki::Make(const std::string& cn, const Issued* issuer, bool ca, const std::vector<std::string>& key,
                 int days) {
  Issued out{Path(cn + ".key"), Path(cn + ".pem"), ""};
  testsupport::CertSpec spec{.common_name = cn, .key = KeyKind(key), .ca = ca, .days = days};
  // A leaf of an authority carries the local names, as the tests' servers need.
  if (issuer && !ca) spec.alt_names = {"DNS:localhost", "IP:127.0.0.1"};
  testsupport::CertAndKey issuer_pair;
  // The issuer's certificate comes from memory but its key from disk, so the issuer's key file
  // must not be removed before its last certificate is made.
  if (issuer) issuer_pair = {issuer->pem, ReadFile(issuer->key)};
  auto made = testsupport::MakeCert(spec, issuer ? &issuer_pair : nullptr);
  WriteFile(out.key, made.key_pem);
  WriteFile(out.cert, made.cert_pem);
  out.pem = made.cert_pem;
  return out;
}

Issued Pki::SelfSigned(const std::string& cn, bool ca, const std::vector<std::string>& key) {
  return Make(cn, nullptr, ca, key, 2);
}

Issued Pki::Issue(const std::string& cn, const Issued& issuer, bool ca, const std::vector<std::string>& key,
                  int days) {
  return Make(cn, &issuer, ca, key, days);
}

std::string Pki::PublicKey(const Issued& who) { return testsupport::PublicKeyPem(ReadFile(who.key)); }

std::string Sign(const Issued& signer, const std::string& data) {
  return testsupport::SignSha256(ReadFile(signer.key), data);
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest sets n to the digest's length, 32 for SHA-256, so the hex text has 64 digits
  // although the buffer has room for the longest digest.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr), 1);
  return testsupport::HexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace yub::addon::crypto::fixture
