/*
 * Enciphers and deciphers values with AES through OpenSSL's EVP interface, and makes random keys
 * and tokens. Both directions meet in one helper that checks the sizes of key, IV and data and
 * returns either the output or an error text. An object starts with neither IV nor key: Init
 * supplies the first and SetMasterKey the second, and until both have run every encryption is
 * refused. The encoding methods wrap this core in base64.
 */
#include "keeper/service/aes.h"

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "keeper/service/base64.h"

namespace yub::keeper::service {
namespace {

constexpr size_t kBlock = 16;

// The key's length alone picks the variant: 16 bytes give AES-128, 24 AES-192, 32 AES-256. Null
// means no such variant, and callers turn it into an error.
const EVP_CIPHER* CipherFor(size_t key_len, bool cbc) {
  switch (key_len) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_cfb128();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_cfb128();
    case 32: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_cfb128();
    default: return nullptr;
  }
}

// One pass of AES over data with key and iv (both checked by the caller's CipherFor).
Result<std::string> Run(std::string_view key, std::string_view iv, std::string_view data,
                        bool cbc, bool encrypt) {
  const EVP_CIPHER* cipher = CipherFor(key.size(), cbc);
  if (cipher == nullptr) return Fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  if (iv.size() != kBlock) return Fail("cipher: IV length must equal block size");
  if (cbc && data.size() % kBlock != 0) return Fail("crypto/cipher: input not full blocks");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  if (!ctx) return Fail("crypto/aes: out of memory");
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1)
    return Fail("crypto/aes: cipher set-up failed");
  // OpenSSL pads by default, and this must be switched off after the context is set up. Left on,
  // CBC encryption would add a block of its own: the 32 bytes ZeroPad makes of 16 would come out
  // as 48.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The extra block is headroom for what OpenSSL may write beyond the input length; the resize
  // below cuts back to the bytes written.
  std::string out(data.size() + kBlock, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1)
    return Fail("crypto/aes: cipher failed");
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// Adds 1 to 16 zero bytes, never none: 5 bytes get 11 more, 16 get another 16.
std::string ZeroPad(std::string_view data) {
  std::string out(data);
  out.append(kBlock - data.size() % kBlock, '\0');
  return out;
}

// The padding's length is not recorded, so all trailing zeros go, including any the plain text
// ended with.
std::string TrimZeros(std::string data) {
  while (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

}  // namespace

// The 12 source bytes encode to 16 characters, exactly kBlock, and that text itself is the IV.
// With another salt, the first 16 bytes of values already enciphered would decipher differently.
const std::string& InstanceSalt() {
  static const std::string salt = Base64Encode("zunQKTpilfod");
  return salt;
}

AESServiceObject::AESServiceObject(WYXServicesMap* services, int mode, bool padding)
    : services_(services), mode_(mode), padding_(padding) {}

Status AESServiceObject::Init() {
  salt_ = InstanceSalt();
  return {};
}

bool AESServiceObject::SetMasterKey(std::string key) {
  master_key_ = std::move(key);
  return true;
}

std::string AESServiceObject::GetSalt() { return Base64Encode(salt_); }

Result<std::string> AESServiceObject::Encrypt(std::string_view plain) {
  std::string data = padding_ ? ZeroPad(plain) : std::string(plain);
  return Run(master_key_, salt_, data, mode_ == 1, true);
}

Result<std::string> AESServiceObject::Decrypt(std::string_view raw) {
  auto out = Run(master_key_, salt_, raw, mode_ == 1, false);
  if (out && padding_) return TrimZeros(std::move(*out));
  return out;
}

Result<std::string> AESServiceObject::EncryptAndEncode(std::string_view plain) {
  auto raw = Encrypt(plain);
  if (!raw) return Fail(fmt::format("encrypt value, ERROR: {}", raw.error()));
  return Base64Encode(*raw);
}

Result<std::string> AESServiceObject::DecodeAndDecrypt(std::string_view version,
                                                       std::string_view text) {
  auto decoded = Base64Decode(text);
  if (!decoded) return Fail(fmt::format("decode value, ERROR: {}", decoded.error()));
  if (version == "1") {
    // GetSalt adds a base64 layer over salt_, so decoding it gives back the 16 IV bytes.
    auto iv = Base64Decode(GetSalt());
    if (!iv) return Fail(fmt::format("decode salt, ERROR: {}", iv.error()));
    auto plain = DecryptLegacy(*decoded, master_key_, *iv);
    if (!plain) return Fail(fmt::format("decrypt value for version 1, ERROR: {}", plain.error()));
    return plain;
  }
  auto plain = Decrypt(*decoded);
  if (!plain) return Fail(fmt::format("decrypt value, ERROR: {}", plain.error()));
  return plain;
}

// In CFB mode without padding, 32 random bytes stay 32 and encode to 44 characters. An empty
// result means the random source failed.
std::string AESServiceObject::GenAuthToken() {
  auto random = NewRandomKey(32);
  if (!random) return "";
  auto raw = Encrypt(*random);
  return Base64Encode(raw ? *raw : *random);
}

Result<std::string> DecryptLegacy(std::string_view cipher_text, std::string_view key,
                                  std::string_view iv) {
  if (CipherFor(key.size(), false) == nullptr)
    return Fail(fmt::format("new cipher, ERROR: crypto/aes: invalid key size {}", key.size()));
  if (cipher_text.size() < kBlock) return Fail("ciphertext too short");
  // The leading 16 bytes are dropped, not used as the IV, which comes from the caller. A text of
  // exactly 16 bytes gives an empty result.
  return Run(key, iv, cipher_text.substr(kBlock), false, false);
}

Result<std::string> NewRandomKey(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // OpenSSL has no reason text for some errors and then returns null, which fmt cannot format as
    // a string.
    const char* why = ERR_reason_error_string(ERR_get_error());
    return Fail(fmt::format("read random string with length {}, ERROR: {}", n,
                            why ? why : "random source failed"));
  }
  return out;
}

}  // namespace yub::keeper::service
