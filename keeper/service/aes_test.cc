/*
 * Checks the value cipher against the openssl command-line program and pins its error texts, sizes
 * and edge cases. The CFB tests share a helper that builds a ready object from a key, and two of
 * them compare with or read what openssl produced. The CBC test builds its own object, since it
 * needs another mode and padding. The openssl program must be available to run these tests.
 */
#include "keeper/service/aes.h"

#include <gtest/gtest.h>

#include "keeper/service/base64.h"
#include "testing/process.h"
#include "testing/test_certs.h"

namespace yub::keeper::service {
namespace {

// The openssl command line: an implementation independent of ours.
std::string OpensslCfb(const std::string& key, const std::string& plain) {
  // A 16-byte key gives "-aes-128-cfb". The IV is spelled out instead of taken from
  // InstanceSalt(), so a changed salt makes the comparison fail. With -a and -A the output is
  // base64 on a single line, the form EncryptAndEncode is compared with.
  auto r = testsupport::RunProgram(
      {"openssl", "enc", "-aes-" + std::to_string(key.size() * 8) + "-cfb", "-K", testsupport::HexLower(key), "-iv",
       testsupport::HexLower("enVuUUtUcGlsZm9k"), "-nosalt", "-a", "-A"},
      {.stdin_data = plain});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

AESServiceObject Cipher(const std::string& key) {
  // The methods tested here do not read the services map, so null will do.
  AESServiceObject aes(nullptr, 0, false);
  (void)aes.Init();
  aes.SetMasterKey(key);
  return aes;
}

TEST(ValueCipher, AgreesWithOpensslForEveryKeySize) {
  // Lengths of 1, 15, 16 and 107 bytes fall below, on and beyond the block size; the last text
  // also holds bytes that are not printable.
  const std::string texts[] = {"p", "secret-password", "exactly 16 bytes",
                               std::string(100, 'x') + "\xff\x01 tail"};
  for (size_t len : {16u, 24u, 32u}) {
    std::string key;
    // The cast keeps the low eight bits: i = 1 gives 42, while i = 7 gives 264, which becomes 8.
    for (size_t i = 0; i < len; ++i) key += static_cast<char>(i * 37 + 5);
    auto aes = Cipher(key);
    for (const auto& text : texts) {
      auto enc = aes.EncryptAndEncode(text);
      ASSERT_TRUE(enc);
      EXPECT_EQ(*enc, OpensslCfb(key, text)) << len << " " << text;
      auto raw = aes.Encrypt(text);
      ASSERT_TRUE(raw);
      EXPECT_EQ(raw->size(), text.size());  // a stream mode: no padding
      EXPECT_EQ(aes.Decrypt(*raw), text);
      EXPECT_EQ(aes.DecodeAndDecrypt("8", *enc), text);
      EXPECT_EQ(aes.DecodeAndDecrypt("2", *enc), text);  // only "1" reads another form
    }
  }
}

TEST(ValueCipher, ReadsTheVersionOneForm) {
  const std::string key = "0123456789abcdef";
  auto aes = Cipher(key);
  auto body = Base64Decode(OpensslCfb(key, "legacy secret"));
  ASSERT_TRUE(body);
  // Any 16 bytes would do here, because the old form's reader skips them; the body was enciphered
  // with the instance salt as IV.
  std::string leading(16, '\x7f');
  EXPECT_EQ(aes.DecodeAndDecrypt("1", Base64Encode(leading + *body)), "legacy secret");
  // Sixteen bytes leave an empty body, which is valid; the nine bytes below fall short of the
  // prefix and are an error.
  EXPECT_EQ(aes.DecodeAndDecrypt("1", Base64Encode(leading)), "");
  auto short_text = aes.DecodeAndDecrypt("1", Base64Encode("too short"));
  ASSERT_FALSE(short_text);
  EXPECT_EQ(short_text.error(), "decrypt value for version 1, ERROR: ciphertext too short");
}

TEST(ValueCipher, EdgeCasesAndErrors) {
  auto aes = Cipher("0123456789abcdef");
  EXPECT_EQ(aes.EncryptAndEncode(""), "");
  EXPECT_EQ(aes.DecodeAndDecrypt("8", ""), "");
  EXPECT_EQ(aes.EncryptAndEncode("same"), aes.EncryptAndEncode("same"));  // fixed IV
  EXPECT_EQ(aes.GetSalt().size(), 24u);
  EXPECT_EQ(Base64Decode(aes.GetSalt()), "enVuUUtUcGlsZm9k");
  EXPECT_EQ(InstanceSalt(), "enVuUUtUcGlsZm9k");

  auto not_base64 = aes.DecodeAndDecrypt("8", "not base64!");
  ASSERT_FALSE(not_base64);
  EXPECT_TRUE(not_base64.error().starts_with("decode value, ERROR: illegal base64 data"));

  auto bad_key = Cipher("short");
  auto enc = bad_key.EncryptAndEncode("value");
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error(), "encrypt value, ERROR: crypto/aes: invalid key size 5");
  // "AAAA" is valid base64, so the failure must come from the key and not from decoding.
  auto dec = bad_key.DecodeAndDecrypt("8", "AAAA");
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error(), "decrypt value, ERROR: crypto/aes: invalid key size 5");
  EXPECT_EQ(aes.GenAuthToken().size(), 44u);
}

TEST(ValueCipher, PaddedCbcModeTrimsZeros) {
  AESServiceObject cbc(nullptr, 1, true);
  (void)cbc.Init();
  cbc.SetMasterKey("0123456789abcdef");
  auto raw = cbc.Encrypt("sixteen-byte-txt");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);  // a whole block of zeros is added
  EXPECT_EQ(cbc.Decrypt(*raw), "sixteen-byte-txt");
}

}  // namespace
}  // namespace yub::keeper::service
