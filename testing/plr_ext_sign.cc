// plr-ext-sign: signs solution folders on disk for a Pellory stand-in, as the end-to-end tests
// sign theirs: one vendor PKI made at run time (a CA and an RSA signer under it), then in each
// folder the digest list manifest.mf and certificate.pem (signature, signer, CA). Folders signed
// in one run share the vendor, so one can upgrade the other.
// Test support only, never installed.
//
//   plr-ext-sign FOLDER...
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addon-tool/crypto/pki_stand.h"
#include "addon-tool/solution/signed_folder_stand.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: plr-ext-sign FOLDER...\n";
    return 2;
  }
  yub::addon::crypto::fixture::Pki pki;
  const auto ca = pki.SelfSigned("Sample Vendor CA", true);
  const auto signer = pki.Issue("sample-signer", ca, false);
  for (int i = 1; i < argc; ++i) {
    if (!yub::addon::solution::fixture::SignTree(argv[i], signer, {ca.pem})) return 1;
  }
  // The fixture reports a failure as a test failure outside any test.
  if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) return 1;
  return 0;
}
