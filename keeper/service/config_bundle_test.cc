/*
 * Checks the bundle against independent results: openssl run through a shell for digests and
 * cipher, literal JSON for the written form, and exact error texts for damaged documents. The
 * damaged ones are made by editing one valid document, so each case isolates a single fault.
 */
#include "keeper/service/config_bundle.h"

#include <gtest/gtest.h>

#include "keeper/service/base64.h"
#include "testing/process.h"

namespace yub::keeper::service {
namespace {

using testsupport::RunProgram;

// Trailing newlines are stripped, as shell command substitution does, because base64 ends its
// output with one. A failing script is recorded, but the test goes on.
std::string Shell(const std::string& script) {
  auto r = RunProgram({"sh", "-c", script});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// The digests and the cipher agree with openssl, so other appliances read what we write.
TEST(ConfigBundle, DigestsAndCipherMatchOpenSSL) {
  EXPECT_EQ(MD5Base64("SECRET"), Shell("printf SECRET | openssl md5 -binary | base64"));
  EXPECT_EQ(MD5Base64(""), Shell("printf '' | openssl md5 -binary | base64"));

  CCProcesser p;
  p.GenAESService("S3cret pw");
  using namespace std::string_literals;
  // The s suffix keeps the zero byte, where a plain literal would end at it. The value is 34
  // bytes, two full AES blocks and two bytes more, so chaining and a partial block are both
  // exercised.
  p.PlainConfig = ConfigProperties{{"k", "value with \0 byte and more than 16"s}};
  ASSERT_TRUE(p.EncryptConfig());
  std::string key_hex = Shell("printf 'S3cret pw' | openssl md5 -binary | od -An -tx1 | tr -d ' \\n'");
  // The 16 characters of this text serve directly as the IV, converted to the 32 hex digits that
  // openssl expects.
  std::string iv_hex = Shell("printf enVuUUtUcGlsZm9k | od -An -tx1 | tr -d ' \\n'");
  std::string expected = Shell("printf 'value with \\000 byte and more than 16' | openssl enc -aes-128-cfb -K " +
                               key_hex + " -iv " + iv_hex + " | base64 -w0");
  EXPECT_EQ(p.Bundle.CipherConfig->at("k"), expected);

  // Shares only the password and the enciphered map with the first object, as an importing
  // appliance would.
  CCProcesser back;
  back.GenAESService("S3cret pw");
  back.Bundle.CipherConfig = p.Bundle.CipherConfig;
  ASSERT_TRUE(back.DecryptConfig());
  EXPECT_EQ(back.PlainConfig, p.PlainConfig);
}

TEST(ConfigBundle, WrittenFormAndDigestOverSortedMembers) {
  ConfigAndCert b;
  // Listed with "b" first, while the expected text has "a<&>" first and its three special
  // characters escaped.
  b.CipherConfig = ConfigProperties{{"b", "Ymk="}, {"a<&>", "YQ=="}};
  ASSERT_TRUE(b.GenConfigDigest());
  const std::string members = "{\"a\\u003c\\u0026\\u003e\":\"YQ==\",\"b\":\"Ymk=\"}";
  EXPECT_EQ(b.ConfigDigest, MD5Base64(members));
  b.Certificate = Base64Encode("keystore");
  ASSERT_TRUE(b.GenCertDigest());
  EXPECT_EQ(b.CertDigest, MD5Base64("a2V5c3RvcmU="));  // the text, not the bytes
  b.PasswordDigest = "pd";
  EXPECT_EQ(b.Marshal(), "{\"CipherConfig\":" + members + ",\"ConfigDigest\":\"" + b.ConfigDigest +
                             "\",\"Certificate\":\"a2V5c3RvcmU=\",\"CertDigest\":\"" + b.CertDigest +
                             "\",\"PasswordDigest\":\"pd\"}");

  // Read back with members listed in another order and keys in another case.
  auto r = ConfigAndCert::Unmarshal(
      "{\"passworddigest\":\"pd\",\"other\":1,\"CIPHERCONFIG\":{\"b\":\"Ymk=\",\"a<&>\":\"YQ==\"},"
      "\"configDigest\":\"" + b.ConfigDigest + "\",\"certificate\":\"a2V5c3RvcmU=\",\"CertDigest\":\"" +
      b.CertDigest + "\"}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->CheckDigest());
  // Equal text shows that the unknown "other" key was dropped and that order and key spelling were
  // restored.
  EXPECT_EQ(r->Marshal(), b.Marshal());
  // Comes after CheckDigest, which needs the base64 text.
  ASSERT_TRUE(r->DecodeCert());
  EXPECT_EQ(r->Certificate, "keystore");
}

TEST(ConfigBundle, BrokenDocuments) {
  ConfigAndCert good;
  good.CipherConfig = ConfigProperties{{"a", "YQ=="}};
  ASSERT_TRUE(good.GenConfigDigest());
  good.Certificate = "a2V5";
  ASSERT_TRUE(good.GenCertDigest());
  const std::string text = good.Marshal();
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    // If the text to replace is absent, find returns npos and replace throws, so an outdated case
    // cannot pass unnoticed.
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Each case fails at one stage only. In "{\"a\":1,}  " the brace is the eighth byte of ten,
  // hence input byte 7. "YR==" differs from "YQ==" only in bits that base64 leaves unused, so the
  // digest has to cover the text to notice it.
  struct Case {
    std::string doc;
    std::string parse_error;  // empty: parses, then the digest check fails with check_error
    std::string check_error;
  } cases[] = {
      {text.substr(0, text.size() / 2), "unexpected end of JSON input", ""},
      {"[1]", "json: cannot unmarshal array into Go value of type ConfigAndCert", ""},
      {"{\"a\":1,}  ", "invalid JSON at input byte 7", ""},
      {replaced("\"a2V5\"", std::string(300000, '[') + std::string(300000, ']')), "nesting deeper than 512 levels", ""},
      {replaced("\"a2V5\"", "5"), "json: cannot unmarshal number into Go struct field ConfigAndCert.Certificate of type string", ""},
      {replaced("YQ==", "YR=="), "", "the configuration has been changed"},
      {replaced("\"a2V5\"", "\"a2V6\""), "", "the certificate has been changed"},
      {replaced("\"CertDigest\":\"" + good.CertDigest + "\"", "\"X\":\"\""), "",
       "configuration digest or certificate digest is empty string"},
      {replaced("{\"a\":\"YQ==\"}", "null"), "", "generate configuration digest, ERROR: configuration is nil"},
      {replaced("\"Certificate\":\"a2V5\"", "\"Certificate\":\"\""), "",
       "generate certificate digest, ERROR: certificate is empty"},
  };
  for (const auto& c : cases) {
    auto b = ConfigAndCert::Unmarshal(c.doc);
    if (!c.parse_error.empty()) {
      ASSERT_FALSE(b) << c.doc;
      EXPECT_EQ(b.error(), c.parse_error);
      continue;
    }
    ASSERT_TRUE(b) << b.error();
    auto checked = b->CheckDigest();
    ASSERT_FALSE(checked) << c.doc;
    EXPECT_EQ(checked.error(), c.check_error);
  }

  CCProcesser p;
  // The space after "not" is at offset 3, the position that the decoder reports.
  p.Bundle.CipherConfig = ConfigProperties{{"wyx.key", "not base64!"}};
  auto d = p.DecryptConfig();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "decode cipher value: wyx.key, ERROR: illegal base64 data at input byte 3");
  p.Bundle.CipherConfig.reset();
  EXPECT_EQ(p.DecryptConfig().error(), "cipher configuration map is nil");
  EXPECT_EQ(p.EncryptConfig().error(), "plain configuration map is nil");
}

}  // namespace
}  // namespace yub::keeper::service
