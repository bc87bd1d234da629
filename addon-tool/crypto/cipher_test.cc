/*
 * Tests the cipher through its public interface: round trips, damaged and short input, more values
 * than it keeps keys for, and exchange in both directions with a Python program that builds the
 * stored form on its own. That exchange pins the format down, since a change made to both Encrypt
 * and Decrypt could still pass the round trips. It needs python3 with the cryptography package.
 */
#include "addon-tool/crypto/cipher.h"

#include <gtest/gtest.h>

#include "addon-tool/crypto/openssl_util.h"
#include "testing/process.h"

namespace yub::addon::crypto {
namespace {

using yub::testsupport::RunProgram;

// An independent implementation of the stored form, on Python's cryptography package. Each input
// line is "<mode> <pass phrase> <data>" (both in Base64); each output line the result in Base64.
constexpr const char* kPythonCipher = R"(
import base64, os, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
def key(phrase, salt):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=4096).derive(phrase)
for line in sys.stdin:
    mode, phrase, data = line.split(" ")
    phrase, data = base64.b64decode(phrase), base64.b64decode(data)
    if mode == "decrypt":
        raw = base64.b64decode(data, validate=True)
        salt, nonce, sealed = raw[:32], raw[32:44], raw[44:]
        out = AESGCM(key(phrase, salt)).decrypt(nonce, sealed, None)
    else:
        salt, nonce = os.urandom(32), os.urandom(12)
        out = base64.b64encode(salt + nonce + AESGCM(key(phrase, salt)).encrypt(nonce, data, None))
    print(base64.b64encode(out).decode())
)";

// mode is "decrypt" or, for anything else, encryption. For "decrypt" data is the cipher's Base64
// text, so the script decodes twice: once for the line format and once for the value itself.
struct PythonJob {
  std::string mode, phrase, data;
};

// Runs every job in one interpreter; the results in job order.
std::vector<std::string> Python(const std::vector<PythonJob>& jobs) {
  std::string input;
  for (const auto& j : jobs) {
    // Base64 keeps blanks, line feeds and raw bytes out of the fields. An empty phrase leaves two
    // blanks in a row, which split(" ") turns into an empty field, so the three parts stay in
    // place.
    input += j.mode + " " + Base64Encode(AsBytes(j.phrase)) + " " + Base64Encode(AsBytes(j.data)) + "\n";
  }
  auto r = RunProgram({"python3", "-c", kPythonCipher}, {.stdin_data = input});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> out;
  std::size_t at = 0;
  // An empty result is still a line of its own and gives an empty string, so results keep the
  // positions of their jobs.
  for (auto nl = r.out.find('\n'); nl != std::string::npos; at = nl + 1, nl = r.out.find('\n', at)) {
    auto bytes = Base64Decode(r.out.substr(at, nl - at));
    out.push_back(bytes ? AsText(*bytes) : "<bad base64>");
  }
  return out;
}

// Steps of 7 wrap at 256 (36 gives 252, 37 gives 3), and as 7 and 256 share no factor, 256 bytes
// in a row cover each byte value once, zero included.
std::string Binary(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 7 % 256));
  return s;
}

const std::vector<std::string> kTexts = {"", "a", "secret value", "zürich ☃", Binary(1000)};
const std::vector<std::string> kPhrases = {"", "instance-key", "pässwörd with blanks"};

TEST(Cipher, RoundTripsAndStoredLength) {
  for (const auto& phrase : kPhrases) {
    auto cipher = NewCipher(phrase);
    for (const auto& text : kTexts) {
      SCOPED_TRACE("phrase '" + phrase + "', text of " + std::to_string(text.size()) + " bytes");
      auto first = cipher->EncryptString(text);
      auto second = cipher->EncryptString(text);
      ASSERT_TRUE(first && second);
      EXPECT_NE(*first, *second) << "salt and nonce are new for every encryption";
      auto stored = Base64Decode(*first);
      ASSERT_TRUE(stored);
      // Salt, nonce and tag add 32 + 12 + 16 = 60 bytes.
      EXPECT_EQ(stored->size(), text.size() + 60);
      EXPECT_EQ(*cipher->DecryptString(*first), text);
      EXPECT_EQ(*cipher->DecryptString(*second), text);

      auto raw = cipher->Encrypt(AsBytes(text));
      ASSERT_TRUE(raw);
      EXPECT_EQ(AsText(*cipher->Decrypt(*raw)), text);
    }
  }
  auto empty = NewCipher("k")->EncryptString("");
  ASSERT_TRUE(empty);
  // 60 bytes are 20 groups of three, so 20 * 4 = 80 characters without padding.
  EXPECT_EQ(empty->size(), 80u);
}

TEST(Cipher, KeepsReadingOldValuesAfterManyNewOnes) {
  // A cipher keeps the keys it derived, so many encryptions in between push the first values'
  // keys out; another cipher of the same phrase (another run) reads them all the same.
  auto cipher = NewCipher("instance-key");
  std::vector<std::string> stored;
  // More than the 256 keys a cipher keeps, so at least 44 have been dropped by the end.
  for (int i = 0; i < 300; ++i) {
    auto s = cipher->EncryptString("value " + std::to_string(i));
    ASSERT_TRUE(s);
    stored.push_back(*s);
  }
  auto later = NewCipher("instance-key");
  auto wrong = NewCipher("other-key");
  // 0 comes again at the end: later has kept its key from the first read, so both a fresh and a
  // remembered key are tried.
  for (int i : {0, 1, 150, 299, 0}) {
    EXPECT_EQ(*cipher->DecryptString(stored[i]), "value " + std::to_string(i));
    EXPECT_EQ(*later->DecryptString(stored[i]), "value " + std::to_string(i));
    EXPECT_FALSE(wrong->DecryptString(stored[i]));
  }
}

TEST(Cipher, RejectsWrongKeysAndDamagedData) {
  auto cipher = NewCipher("right");
  auto stored = cipher->Encrypt(AsBytes("payload"));
  ASSERT_TRUE(stored);
  Bytes flipped = *stored;
  // The cipher text starts at 44, so byte 50 is the last of the 7 bytes of "payload"; the tag
  // follows from 51.
  flipped[50] ^= 1;
  Bytes bad_tag = *stored;
  bad_tag.back() ^= 0x80;
  struct Case {
    std::string name;
    Bytes input;
    std::string error;
  };
  // The limits sit at 44 and 60: salt and nonce need 32 + 12 bytes, and a full tag 16 more. Just
  // below each a different message is due.
  const std::vector<Case> cases = {
      {"empty", {}, "ciphertext too short"},
      {"salt only", Bytes(32, 1), "ciphertext too short"},
      {"43 bytes", Bytes(43, 1), "ciphertext too short"},
      {"44 bytes", Bytes(stored->begin(), stored->begin() + 44), "message authentication failed"},
      {"59 bytes", Bytes(stored->begin(), stored->begin() + 59), "message authentication failed"},
      {"changed cipher text", flipped, "message authentication failed"},
      {"changed tag", bad_tag, "message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = cipher->Decrypt(c.input);
    ASSERT_FALSE(plain);
    EXPECT_EQ(ErrorText(plain.error()), c.error);
    auto text = cipher->DecryptString(Base64Encode(c.input));
    ASSERT_FALSE(text);
    EXPECT_EQ(ErrorText(text.error()), c.error);
  }

  auto text = cipher->EncryptString("payload");
  ASSERT_TRUE(text);
  auto wrong = NewCipher("wrong")->DecryptString(*text);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(ErrorText(wrong.error()), "message authentication failed");
  EXPECT_TRUE(wrong.error().Stack() != nullptr);

  // A character outside the alphabet, a pad after a complete group, and data after the padding.
  for (const std::string bad : {"not base64!", "QUJD=", "QQ==QQ=="}) {
    auto r = cipher->DecryptString(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(ErrorText(r.error()).find("illegal base64 data"), std::string::npos) << bad;
  }
}

TEST(Cipher, AgreesWithAnIndependentImplementation) {
  // Jobs go in pairs, our cipher text for Python to open and the same text for Python to seal, so
  // results[i] and results[i + 1] belong to one case.
  std::vector<PythonJob> jobs;
  std::vector<std::string> expected;
  for (const auto& phrase : kPhrases) {
    for (const auto& text : kTexts) {
      auto ours = NewCipher(phrase)->EncryptString(text);
      ASSERT_TRUE(ours);
      jobs.push_back({"decrypt", phrase, *ours});
      jobs.push_back({"encrypt", phrase, text});
    }
  }
  auto results = Python(jobs);
  ASSERT_EQ(results.size(), jobs.size());
  for (std::size_t i = 0; i < jobs.size(); i += 2) {
    const auto& phrase = jobs[i].phrase;
    const auto& text = jobs[i + 1].data;
    SCOPED_TRACE("phrase '" + phrase + "', text of " + std::to_string(text.size()) + " bytes");
    EXPECT_EQ(results[i], text) << "deciphered by the independent implementation";
    auto plain = NewCipher(phrase)->DecryptString(results[i + 1]);
    ASSERT_TRUE(plain) << ErrorText(plain.error());
    EXPECT_EQ(*plain, text);
  }
}

}  // namespace
}  // namespace yub::addon::crypto
