/*
 * Checks the certificate functions against certificates made afresh by the Pki fixture and, for
 * the thumbprint, against the openssl program. Expected values come from the fixture's own PEM
 * text and names, so no certificate is stored here.
 */
#include "addon-tool/crypto/certificate.h"

#include <gtest/gtest.h>

#include <regex>

#include "addon-tool/crypto/pki_stand.h"

namespace yub::addon::crypto {
namespace {

using fixture::Issued;
using fixture::MustRun;
using fixture::Pki;

// Expects exactly one certificate in the PEM text, so a fixture that put out a chain would show up
// as a failure.
Certificate One(const std::string& pem) {
  auto certs = DecodeCertificates(pem);
  EXPECT_TRUE(certs && certs->size() == 1);
  return certs->at(0);
}

TEST(Certificate, ThumbprintMatchesOpenssl) {
  Pki pki;
  auto leaf = pki.SelfSigned("thumb", false);
  auto print = GetCertificateThumbprint(One(leaf.pem));
  // 32 pairs of two digits and 31 colons: 64 + 31 = 95.
  EXPECT_EQ(print.size(), 95u);
  EXPECT_TRUE(std::regex_match(print, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << print;
  auto out = MustRun({"openssl", "x509", "-in", leaf.cert, "-noout", "-fingerprint", "-sha256"});
  // openssl prints a label, "=" and the fingerprint in the same form, so the text after "=" is
  // compared with the line feed included.
  EXPECT_EQ(out.substr(out.find('=') + 1), print + "\n");
}

TEST(Certificate, DecodesAndEncodesPem) {
  Pki pki;
  auto ca = pki.SelfSigned("Decode CA", true);
  auto leaf = pki.Issue("decode-leaf", ca, false);

  auto certs = DecodeCertificates("leading words\n" + leaf.pem + "between\n" + ca.pem + "trailing");
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].SubjectCommonName(), "decode-leaf");
  EXPECT_EQ((*certs)[0].IssuerCommonName(), "Decode CA");
  EXPECT_FALSE((*certs)[0].IsCA());
  EXPECT_TRUE((*certs)[1].IsCA());

  auto pem = EncodeCertificates(*certs);
  ASSERT_TRUE(pem);
  // Equal to the byte: line length and line ends must match the fixture's PEM text, and the words
  // around the blocks must be gone.
  EXPECT_EQ(*pem, leaf.pem + ca.pem);
  EXPECT_EQ(*EncodeCertificate((*certs)[1]), ca.pem);

  // Two DER certificates in one block.
  Bytes both = (*certs)[0].Der();
  Bytes ca_der = (*certs)[1].Der();
  both.insert(both.end(), ca_der.begin(), ca_der.end());
  auto one_block = DecodeCertificates("-----BEGIN CERTIFICATE-----\n" +
                                      MustRun({"openssl", "base64"}, AsText(both)) +
                                      "-----END CERTIFICATE-----\n");
  ASSERT_TRUE(one_block) << ErrorText(one_block.error());
  EXPECT_EQ(one_block->size(), 2u);

  auto after_damaged =
      DecodeCertificates("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + ca.pem);
  ASSERT_TRUE(after_damaged);
  ASSERT_EQ(after_damaged->size(), 1u) << "a block with damaged Base64 is skipped";
  EXPECT_TRUE((*after_damaged)[0].IsCA());

  auto nothing = DecodeCertificates("no blocks at all");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  // "AAAA" is valid Base64 for three zero bytes, which are no certificate, so the call fails even
  // though ca before it is good. Damaged Base64, as above, only loses its own block.
  auto broken = DecodeCertificates(ca.pem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(broken);
  // ParseDerList's error is plain; DecodeCertificates wraps it, and the stack has to be there
  // afterwards.
  EXPECT_TRUE(broken.error().Stack() != nullptr);
}

TEST(Certificate, SortsChainsWithTheAuthorityFirst) {
  Pki pki;
  auto root = pki.SelfSigned("Root", true);
  auto inter = pki.Issue("Intermediate", root, true);
  auto leaf = pki.Issue("leaf", inter, false);
  auto lone = pki.SelfSigned("lone", false);
  auto other = pki.SelfSigned("other", false);
  auto direct = pki.Issue("direct-leaf", root, false);

  struct Case {
    std::string name;
    std::vector<Issued> in;
    std::vector<std::string> out;
  };
  // Root is its own listed authority, so it does not move ahead of direct-leaf. lone and other are
  // their own issuers without being authorities, and there the later one goes first.
  const std::vector<Case> cases = {
      {"leaf then its authority, root absent", {leaf, inter}, {"Intermediate", "leaf"}},
      {"authority then leaf stays", {inter, leaf}, {"Intermediate", "leaf"}},
      {"leaf, intermediate, root stay", {leaf, inter, root}, {"leaf", "Intermediate", "Root"}},
      {"root, intermediate, leaf stay", {root, inter, leaf}, {"Root", "Intermediate", "leaf"}},
      {"leaf and a root that issued it", {direct, root}, {"direct-leaf", "Root"}},
      {"single certificate", {leaf}, {"leaf"}},
      {"self-issued end-entity certificates end the walk", {lone, other}, {"other", "lone"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Certificate> certs;
    for (const auto& i : c.in) certs.push_back(One(i.pem));
    SortCertificateChain(certs);
    std::vector<std::string> names;
    for (const auto& cert : certs) names.push_back(cert.SubjectCommonName());
    EXPECT_EQ(names, c.out);
  }
}

}  // namespace
}  // namespace yub::addon::crypto
