/*
 * Tests the verifier and the RSA cipher against other implementations: signatures come from the
 * openssl program, and cipher text is read back by a Python script. The verifier test also takes
 * the path through the signature file, where ManifestMf supplies both the signature and the
 * certificate. Refusals are checked by their text where this package words them itself, and
 * otherwise just for being non-empty.
 */
#include "addon-tool/crypto/verifier.h"

#include <gtest/gtest.h>

#include "addon-tool/crypto/certificate.h"
#include "addon-tool/crypto/manifest_mf.h"
#include "addon-tool/crypto/openssl_util.h"
#include "addon-tool/crypto/pki_stand.h"
#include "testing/process.h"

namespace yub::addon::crypto {
namespace {

using fixture::kEcP256;
using fixture::kEd25519;
using fixture::kRsa2048;
using fixture::kRsa4096;
using fixture::MustRun;
using fixture::Pki;
using yub::testsupport::ReadFile;
using yub::testsupport::RunProgram;
using yub::testsupport::WriteFile;

// A vendor's add-on signature: "manifest.mf" signed with the openssl command line and written
// into "certificate.pem" with the vendor certificate after it, then read back and verified.
TEST(Verifier, VerifiesManifestsSignedByOpenssl) {
  struct Case {
    std::string name;
    std::vector<std::string> key;
    std::string bad_signature_error;  // empty: any text
  };
  // An RSA failure carries the text of the OpenSSL library, so it is left open here, while the
  // ECDSA verifier has one fixed message.
  const std::vector<Case> cases = {{"RSA", kRsa2048, ""}, {"ECDSA", kEcP256, "verification error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pki pki;
    auto vendor = pki.SelfSigned("Vendor " + c.name, false, c.key);
    const std::string manifest = pki.Path("manifest.mf");
    WriteFile(manifest, "SHA256(manifest.yaml)= 00ff\nSHA256(icon.png)= ab12\n");
    const std::string sig = pki.Path("manifest.sig");
    MustRun({"openssl", "dgst", "-sha256", "-sign", vendor.key, "-out", sig, manifest});
    const std::string signature = ReadFile(sig);
    ASSERT_FALSE(signature.empty());
    // The signature goes in as lower-case hex on a manifest-style line with the certificate's PEM
    // text after it, the layout that ManifestMf is then asked to load.
    WriteFile(pki.Path("certificate.pem"), "SHA256(manifest.mf)= " + HexLower(AsBytes(signature)) + "\n" + vendor.pem);

    ManifestMf mf;
    ASSERT_TRUE(mf.Load(pki.Path("certificate.pem")));
    ASSERT_EQ(mf.entries().count("manifest.mf"), 1u);
    auto verifier = NewVerifierFromPem(AsBytes(mf.certificate()));
    ASSERT_TRUE(verifier) << ErrorText(verifier.error());
    auto digest = HashBytes(AsBytes(ReadFile(manifest)));
    auto ok = (*verifier)->Verify(mf.entries().at("manifest.mf"), digest);
    EXPECT_TRUE(ok) << ErrorText(ok.error());

    Bytes other_digest = digest;
    // One flipped bit leaves the length and the signature as they were, so the refusal can come
    // from the digest's value alone.
    other_digest[0] ^= 1;
    auto bad = (*verifier)->Verify(mf.entries().at("manifest.mf"), other_digest);
    ASSERT_FALSE(bad);
    if (!c.bad_signature_error.empty()) {
      EXPECT_EQ(ErrorText(bad.error()), c.bad_signature_error);
    }
    EXPECT_FALSE(ErrorText(bad.error()).empty());
    // Ten zero bytes are neither as long as an RSA signature under a 2048-bit key (256 bytes) nor
    // a DER sequence, so both kinds of verifier must refuse them.
    EXPECT_FALSE((*verifier)->Verify(Bytes(10, 0), digest));
  }
}

TEST(Verifier, RejectsWhatIsNotAnRsaOrEcdsaCertificate) {
  Pki pki;
  auto ed = pki.SelfSigned("Ed Vendor", false, kEd25519);
  // The Ed25519 certificate stands before an RSA one that would be accepted. The error names
  // ED25519, which shows that the search does not go on to a later block.
  auto r = NewVerifierFromPem(AsBytes(ed.pem + pki.SelfSigned("Rsa Vendor", false).pem));
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorText(r.error()), "Supported types are RSA and ECDSA: Not supported type: ED25519");

  auto none = NewVerifierFromPem(AsBytes("no pem here"));
  ASSERT_FALSE(none);
  EXPECT_EQ(ErrorText(none.error()), "public key is not valid");

  // A public key is a readable PEM block, so this gets past the PEM step and fails where the bytes
  // are parsed as a certificate. That error is wrapped, hence the stack expected below.
  auto not_cert = NewVerifierFromPem(AsBytes(pki.PublicKey(ed)));
  ASSERT_FALSE(not_cert);
  EXPECT_TRUE(not_cert.error().Stack() != nullptr);
  EXPECT_FALSE(ErrorText(not_cert.error()).empty());
}

// Deciphers chunk cipher text with the private key, the way the agent reads it.
constexpr const char* kPythonRsaDecrypt = R"(
import sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding
key = serialization.load_pem_private_key(open(sys.argv[1], "rb").read(), password=None)
text = sys.stdin.read()
size = key.key_size // 8 * 2
out = b"".join(key.decrypt(bytes.fromhex(text[i:i + size]), padding.PKCS1v15())
               for i in range(0, len(text), size))
sys.stdout.buffer.write(out)
)";

TEST(AsymmetricCipher, EncryptsInChunksSizedFromTheKey) {
  struct Case {
    std::string name;
    std::vector<std::string> key;
    std::size_t input;
    std::size_t blocks;
    std::size_t block_bytes;
  };
  // Columns are key, input bytes, blocks and bytes per block. With 600 bytes and a 2048-bit key
  // the chunks are 245, 245 and 110, so 3 blocks; 246 bytes need a second block for their last
  // byte.
  const std::vector<Case> cases = {
      {"2048-bit key, 245-byte chunks", kRsa2048, 600, 3, 256},
      {"2048-bit key, one full chunk", kRsa2048, 245, 1, 256},
      {"2048-bit key, one byte over a chunk", kRsa2048, 246, 2, 256},
      {"4096-bit key, 501-byte chunks", kRsa4096, 600, 2, 512},
      {"empty input", kRsa2048, 0, 0, 256},
  };
  Pki pki;
  std::map<std::string, fixture::Issued> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bits = c.key[1];
    // RSA keys are slow to generate, so cases of the same size share one. The map key is
    // "rsa:2048", and its part from position 4 gives the name agent-2048.
    if (!keys.count(bits)) keys[bits] = pki.SelfSigned("agent-" + bits.substr(4), false, c.key);
    const auto& agent = keys[bits];
    auto cipher = NewAsymmetricCipher(AsBytes(pki.PublicKey(agent)));
    ASSERT_TRUE(cipher) << ErrorText(cipher.error());
    std::string data;
    // The pattern repeats after 251 bytes, which fits neither the 245-byte nor the 501-byte chunk,
    // so swapped or repeated chunks would change the deciphered data.
    for (std::size_t i = 0; i < c.input; ++i) data.push_back(static_cast<char>(i % 251));
    auto text = (*cipher)->Encrypt(AsBytes(data));
    ASSERT_TRUE(text) << ErrorText(text.error());
    EXPECT_EQ(text->size(), c.blocks * c.block_bytes * 2);
    EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos);
    // The script splits the text by the private key's size, 512 hex digits per block for 2048
    // bits, so it also proves that the blocks are joined at full length without separators.
    auto r = RunProgram({"python3", "-c", kPythonRsaDecrypt, agent.key}, {.stdin_data = *text});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, data);
  }
}

TEST(AsymmetricCipher, TakesOnlyRsaPublicKeys) {
  Pki pki;
  auto ec = pki.SelfSigned("ec", false, kEcP256);
  struct Case {
    std::string name;
    std::string pem;
    std::string error;  // empty: the parser's own text
  };
  // The three cases stop at different steps: the EC key parses but has the wrong type, the plain
  // text has no block, and the last block is read as PEM but is no key, so its message comes from
  // the library.
  const std::vector<Case> cases = {
      {"ECDSA public key", pki.PublicKey(ec), "public key is not valid"},
      {"no PEM block", "just text", "public key is not valid"},
      {"block that does not parse", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewAsymmetricCipher(AsBytes(c.pem));
    ASSERT_FALSE(r);
    if (c.error.empty()) {
      EXPECT_FALSE(ErrorText(r.error()).empty());
    } else {
      EXPECT_EQ(ErrorText(r.error()), c.error);
    }
  }
}

}  // namespace
}  // namespace yub::addon::crypto
