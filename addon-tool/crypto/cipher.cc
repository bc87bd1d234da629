/*
 * Turns plain text into the salted, authenticated stored form and back. Encrypt draws a fresh salt
 * and nonce, Setup gets the key through Derive and readies an OpenSSL context, and the result is
 * laid out as one buffer; Decrypt cuts that buffer up and takes the same path. Derived keys are
 * the one piece of state that changes after construction, and a mutex guards them while the cipher
 * is in use.
 */
#include "addon-tool/crypto/cipher.h"

#include <openssl/evp.h>

#include <array>
#include <map>
#include <mutex>

#include "addon-tool/crypto/openssl_util.h"

namespace yub::addon::crypto {
namespace {

constexpr std::size_t kKeySize = 32;

using DerivedKey = std::array<std::uint8_t, kKeySize>;

class aesCipher final : public Cipher {
 public:
  explicit aesCipher(std::string key) : key_(std::move(key)) {}
  // Overwrites the pass phrase and the kept keys before their memory is given back;
  // OPENSSL_cleanse is not optimized away as a plain memset could be.
  ~aesCipher() override {
    for (auto& [salt, key] : derived_) OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  Result<Bytes> Decrypt(ByteView stored) const override;
  Result<std::string> DecryptString(std::string_view text) const override;
  Result<Bytes> Encrypt(ByteView plain) const override;
  Result<std::string> EncryptString(std::string_view plain) const override;

 private:
  Result<Owned<EVP_CIPHER_CTX>> Setup(ByteView salt, ByteView nonce, bool encrypt) const;
  bool Derive(ByteView salt, DerivedKey& key) const;

  std::string key_;
  // The keys derived so far, by salt: a run reads the same stored values again and again (the
  // instance's check value after every save), and each derivation costs thousands of hashes.
  // Bounded, since every encryption brings a new salt.
  static constexpr std::size_t kMaxDerived = 256;
  mutable std::mutex mu_;
  mutable std::map<Bytes, DerivedKey> derived_;
};

bool aesCipher::Derive(ByteView salt, DerivedKey& key) const {
  Bytes id(salt.begin(), salt.end());
  {
    std::lock_guard lock(mu_);
    if (auto it = derived_.find(id); it != derived_.end()) {
      key = it->second;
      return true;
    }
  }
  // Runs without the lock, so a slow derivation holds up no other thread. Two threads may derive
  // the same salt at once; they get equal keys, and emplace keeps the first.
  if (PKCS5_PBKDF2_HMAC(key_.data(), static_cast<int>(key_.size()), salt.data(),
                        static_cast<int>(salt.size()), kKeyIterations, EVP_sha256(), kKeySize,
                        key.data()) != 1) {
    return false;
  }
  std::lock_guard lock(mu_);
  // The map is ordered by salt, so the entry dropped is the one with the smallest salt, not the
  // oldest. Losing a key costs time alone, as it can be derived again.
  if (derived_.size() >= kMaxDerived) {
    OPENSSL_cleanse(derived_.begin()->second.data(), kKeySize);
    derived_.erase(derived_.begin());
  }
  derived_.emplace(std::move(id), key);
  return true;
}

// Derives the key from the pass phrase and salt, and readies AES-256-GCM with it and the nonce.
Result<Owned<EVP_CIPHER_CTX>> aesCipher::Setup(ByteView salt, ByteView nonce, bool encrypt) const {
  DerivedKey key;
  if (!Derive(salt, key)) return std::unexpected(Plain(OpensslErrorText("key derivation failed")));
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // The order matters: the cipher is chosen first, then the nonce length, and the key and nonce go
  // in last, once the context knows how long the nonce is.
  bool ok = ctx != nullptr &&
            EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                              encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return std::unexpected(Plain(OpensslErrorText("cipher setup failed")));
  return ctx;
}

Result<Bytes> aesCipher::Encrypt(ByteView plain) const {
  auto salt = RandomBytes(kSaltSize);
  if (!salt) return std::unexpected(salt.error());
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  auto ctx = Setup(*salt, *nonce, true);
  if (!ctx) return std::unexpected(Wrap(ctx.error()));

  // For the 7 bytes of "payload": 32 + 12 + 7 + 16 = 67 bytes, with the cipher text at 44 and the
  // tag at 51.
  Bytes out(kSaltSize + kNonceSize + plain.size() + kTagSize);
  std::copy(salt->begin(), salt->end(), out.begin());
  std::copy(nonce->begin(), nonce->end(), out.begin() + kSaltSize);
  std::uint8_t* body = out.data() + kSaltSize + kNonceSize;
  int len = 0;
  int fin = 0;
  // GCM keeps the length of the text, so the body fits exactly and EVP_CipherFinal_ex adds no
  // bytes; the tag can be read only after it. An empty text skips the update and still gets a tag.
  if ((!plain.empty() &&
       EVP_CipherUpdate(ctx->get(), body, &len, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_CipherFinal_ex(ctx->get(), body + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1) {
    return std::unexpected(New(OpensslErrorText("encryption failed")));
  }
  return out;
}

Result<Bytes> aesCipher::Decrypt(ByteView stored) const {
  if (stored.size() < kSaltSize) return std::unexpected(Plain("ciphertext too short"));
  auto salt = stored.first(kSaltSize);
  if (stored.size() - kSaltSize < kNonceSize) return std::unexpected(Plain("ciphertext too short"));
  auto nonce = stored.subspan(kSaltSize, kNonceSize);
  auto sealed = stored.subspan(kSaltSize + kNonceSize);
  // 44 to 59 bytes hold a salt and nonce but no full tag, and are reported like a failed check;
  // below 44 the message is "ciphertext too short".
  if (sealed.size() < kTagSize) return std::unexpected(Plain("message authentication failed"));
  auto ctx = Setup(salt, nonce, false);
  if (!ctx) return std::unexpected(ctx.error());

  auto body = sealed.first(sealed.size() - kTagSize);
  auto tag = sealed.last(kTagSize);
  Bytes plain(body.size());
  int len = 0;
  int fin = 0;
  if (!body.empty() &&
      EVP_CipherUpdate(ctx->get(), plain.data(), &len, body.data(), static_cast<int>(body.size())) != 1) {
    return std::unexpected(Plain(OpensslErrorText("decryption failed")));
  }
  Bytes tag_copy(tag.begin(), tag.end());
  // The tag has to be set before EVP_CipherFinal_ex, which does the comparison; until it succeeds
  // the bytes in plain are unverified.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag_copy.data()) != 1 ||
      EVP_CipherFinal_ex(ctx->get(), plain.data() + len, &fin) != 1) {
    // Nothing of the plain text leaves on failure.
    OPENSSL_cleanse(plain.data(), plain.size());
    OpensslErrorText("");
    return std::unexpected(Plain("message authentication failed"));
  }
  return plain;
}

Result<std::string> aesCipher::EncryptString(std::string_view plain) const {
  auto stored = Encrypt(AsBytes(plain));
  if (!stored) return std::unexpected(Wrap(stored.error()));
  return Base64Encode(*stored);
}

// Malformed Base64 fails before a key is derived.
Result<std::string> aesCipher::DecryptString(std::string_view text) const {
  auto stored = Base64Decode(text);
  if (!stored) return std::unexpected(Wrap(stored.error()));
  auto plain = Decrypt(*stored);
  if (!plain) return std::unexpected(Wrap(plain.error()));
  return AsText(*plain);
}

}  // namespace

std::unique_ptr<Cipher> NewCipher(std::string pass_phrase) {
  return std::make_unique<aesCipher>(std::move(pass_phrase));
}

}  // namespace yub::addon::crypto
