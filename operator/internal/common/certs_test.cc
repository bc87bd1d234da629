/*
 * Exercises the certificate helpers and the chain test against certificates generated per test and
 * an HTTPS fake. Chain supplies a root, an intermediate and a leaf; Cert and Decode turn PEM and
 * Base64 results into values that can be compared. The fetch tests present a chain first and then
 * check what each range selects. ChainTest covers validateCertAndCaBundle, which takes the
 * Certificate objects that ParsePubPemData yields.
 */
#include "operator/internal/common/certs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>

#include "common/encoding/base64.h"
#include "operator/internal/common/conditions.h"
#include "testing/https_fake.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace yub::op::internal::common {
namespace {

using testsupport::CertAndKey;

// Members are initialised in declaration order and each certificate is signed by the one above it,
// so root, inter and leaf must stay in this order.
struct Chain {
  CertAndKey root = testsupport::MakeCa({.common_name = "Chain Root"});
  CertAndKey inter = testsupport::MakeIntermediate(root, {.common_name = "Chain Intermediate"});
  CertAndKey leaf = testsupport::MakeLeaf(inter, {.common_name = "127.0.0.1"});
};

// Uses EXPECT because ASSERT needs a function returning void. A PEM that does not parse, or holds
// no certificate, marks the test failed and gives null instead of reading an empty list.
Certificate Cert(const std::string& pem) {
  auto parsed = ParsePubPemData(pem);
  EXPECT_TRUE(parsed && parsed->certs.size() == 1);
  return parsed && !parsed->certs.empty() ? parsed->certs.front() : nullptr;
}

std::string Decode(const std::string& b64) { return ::yub::common::encoding::Base64Decode(b64).value(); }

TEST(CertsTest, RetrieveTPCSelectsByRange) {
  Chain c;
  testsupport::HttpsFake fake;
  fake.PresentChain({c.leaf.cert_pem, c.inter.cert_pem, c.root.cert_pem}, c.leaf.key_pem);

  // The range leaves out the leaf and keeps the other two in presented order. The path in the URL
  // has no influence on the result.
  auto bundle = RetrieveTPC(fake.BaseUrl() + "/any/path", CABundle);
  ASSERT_TRUE(bundle) << bundle.error().Text();
  EXPECT_EQ(Decode(bundle->PemCert), c.inter.cert_pem + c.root.cert_pem);
  EXPECT_EQ(bundle->Certificates.size(), 3u);
  EXPECT_EQ(bundle->Signature, testsupport::SignatureHex(c.leaf.cert_pem));
  EXPECT_EQ(Decode(RetrieveTPC(fake.BaseUrl(), Leaf)->PemCert), c.leaf.cert_pem);
  EXPECT_EQ(Decode(RetrieveTPC(fake.BaseUrl(), Root)->PemCert), c.root.cert_pem);
  // 7 is no CertsRange value: the fetch still succeeds, and just the PEM text is empty.
  EXPECT_EQ(RetrieveTPC(fake.BaseUrl(), 7)->PemCert, "");

  // The fingerprint as openssl prints it, lower case without colons.
  testsupport::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(dir / "leaf.pem") << c.leaf.cert_pem;
  auto out = testsupport::RunProgram({"openssl", "x509", "-in", dir / "leaf.pem", "-noout",
                                      "-fingerprint", "-sha256"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // openssl prints a label, an equals sign and colon-separated upper-case pairs, so "=AB:CD" and a
  // line feed become "abcd".
  std::string fp = out.out.substr(out.out.find('=') + 1);
  fp.erase(std::remove_if(fp.begin(), fp.end(), [](char ch) { return ch == ':' || ch == '\n'; }), fp.end());
  std::transform(fp.begin(), fp.end(), fp.begin(), ::tolower);
  EXPECT_EQ(bundle->Fingerprint, fp);

  // A lone leaf is its own bundle.
  fake.PresentChain({c.leaf.cert_pem}, c.leaf.key_pem);
  auto lone = RetrieveTPC(fake.BaseUrl(), CABundle);
  ASSERT_TRUE(lone);
  EXPECT_EQ(Decode(lone->PemCert), c.leaf.cert_pem);
}

TEST(CertsTest, RetrieveTPCFailures) {
  // The address could not be dialled either, so this message shows that the scheme is checked
  // before any connection is made.
  EXPECT_EQ(RetrieveTPC("http://127.0.0.1:1", Leaf).error().Text(), "protocol http is not https");
  EXPECT_EQ(RetrieveTPC(":x", Leaf).error().Text(), "parse URL, ERROR: the URL :x is not valid");
  auto dial = RetrieveTPC("https://127.0.0.1:1", Leaf);
  ASSERT_FALSE(dial);
  // Just the prefix is compared, because the rest depends on how the connection attempt failed.
  EXPECT_TRUE(dial.error().Text().starts_with("dial endpoint 127.0.0.1:1, ERROR: ")) << dial.error().Text();
}

TEST(CertsTest, ParsePubPemData) {
  Chain c;
  CertAndKey rsa = testsupport::MakeRsaLeaf(c.root, {.common_name = "rsa"});
  std::string pkcs1 = testsupport::TraditionalKeyPem(rsa.key_pem);
  ASSERT_NE(pkcs1.find("RSA PRIVATE KEY"), std::string::npos);

  auto three = ParsePubPemData("intro text\n" + c.leaf.cert_pem + c.inter.cert_pem + "between\n" + c.root.cert_pem);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->certs.size(), 3u);
  EXPECT_TRUE(three->keys.empty());

  // The same key in both encodings, PKCS #8 and the traditional RSA form, must be accepted and
  // match the certificate.
  for (const std::string& key : {rsa.key_pem, pkcs1}) {
    auto parsed = ParsePubPemData(rsa.cert_pem + key);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    ASSERT_EQ(parsed->keys.size(), 1u);
    // EVP_PKEY_eq answers 1 for equal keys, 0 for different ones and negative values for keys it
    // cannot compare, so the test asks for exactly 1.
    EXPECT_EQ(EVP_PKEY_eq(parsed->keys[0].get(), X509_get0_pubkey(parsed->certs[0].get())), 1);
  }

  struct Bad {
    std::string pem, error;
  };
  // The framing and the Base64 are well formed, but the three bytes inside are no certificate, so
  // the failure comes from the DER step.
  std::string broken_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The leaf's key is not RSA. In its traditional form the block label itself is unknown, and the
  // good certificate before it does not save the parse; in PKCS #8 form the label is accepted and
  // the algorithm is refused. The trailing blank belongs to the message.
  const Bad bad[] = {
      {c.leaf.cert_pem + testsupport::TraditionalKeyPem(c.leaf.key_pem),
       "failed to decode PEM block, which contains unknow block"},
      {c.leaf.key_pem, "failed to parse private key: not an RSA key "},
  };
  for (const auto& b : bad) {
    auto r = ParsePubPemData(b.pem);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), b.error);
  }
  auto broken = ParsePubPemData(broken_cert);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("failed to parse certificate: ")) << broken.error().Text();
  EXPECT_TRUE(broken.error().Text().ends_with(" "));
  // Text without any block is a success with empty lists, so callers that need a certificate must
  // check for one themselves.
  auto none = ParsePubPemData("no blocks here");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->certs.empty() && none->keys.empty());
}

TEST(CertsTest, ChainTest) {
  Chain c;
  Chain other;
  CertAndKey self_signed = testsupport::MakeCa({.common_name = "self"});
  Certificate leaf = Cert(c.leaf.cert_pem), inter = Cert(c.inter.cert_pem), root = Cert(c.root.cert_pem);
  Certificate other_inter = Cert(other.inter.cert_pem);
  Certificate self = Cert(self_signed.cert_pem);
  struct Case {
    const char* name;
    Certificate cert;
    std::vector<Certificate> cas;
    bool want;
  };
  // The bundle must end with the root and hold nothing unused. For the full chain, three
  // certificates are built and two CAs plus the leaf make three; with other_inter added the bundle
  // calls for four, so the case fails. An empty list passes even for a CA certificate, because
  // that test comes before the CA tests.
  const Case cases[] = {
      {"full chain", leaf, {inter, root}, true},
      {"root not last", leaf, {root, inter}, false},
      {"extra certificate", leaf, {other_inter, inter, root}, false},
      {"missing intermediate", leaf, {root}, false},
      {"self-signed CA leaf, itself", self, {self}, true},
      {"self-signed CA leaf, another bundle", self, {root}, false},
      {"empty list", leaf, {}, true},
      {"empty list, CA leaf", inter, {}, true},
      {"no leaf", nullptr, {inter, root}, false},
      {"CA leaf not self-signed", inter, {root}, false},
  };
  for (const auto& cs : cases) EXPECT_EQ(validateCertAndCaBundle(cs.cert, cs.cas), cs.want) << cs.name;
}

TEST(CertsTest, CombineAndNormalize) {
  auto joined = CombineCertAndCABundle("Y2VydA==", "YnVuZGxl");
  ASSERT_TRUE(joined);
  EXPECT_EQ(Decode(*joined), "cert\nbundle");
  EXPECT_EQ(CombineCertAndCABundle("Y2VydA==", "!!").error().Text(), "illegal base64 data at input byte 0");

  // Letter case is kept, and a carriage return goes only as part of a CR LF pair, which is why the
  // one between 23 and 45 survives.
  EXPECT_EQ(NormalizeCertSignature("  AB:cd:\r\nEF 01:\n23\r45 \n"), "ABcdEF0123\r45");
  EXPECT_EQ(NormalizeCertSignature(" \t\n"), "");
}

}  // namespace
}  // namespace yub::op::internal::common
