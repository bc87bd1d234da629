// The symmetric cipher of the add-on tool: AES-256-GCM under a key derived from a pass phrase
// with PBKDF2-HMAC-SHA-256. Its stored form is read back by later runs, on other machines too:
//   salt (32 bytes) | nonce (12 bytes) | cipher text | GCM tag (16 bytes)
// derived with 4096 iterations; the text form is that stored form in padded standard Base64.
// A Cipher holds its pass phrase and the keys derived from it in memory, and may be used by
// several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "addon-tool/crypto/result.h"

namespace yub::addon::crypto {

inline constexpr std::size_t kSaltSize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr int kKeyIterations = 4096;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<Bytes> Decrypt(ByteView stored) const = 0;
  virtual Result<std::string> DecryptString(std::string_view text) const = 0;
  virtual Result<Bytes> Encrypt(ByteView plain) const = 0;
  virtual Result<std::string> EncryptString(std::string_view plain) const = 0;
};

// Any pass phrase is taken, the empty one too.
std::unique_ptr<Cipher> NewCipher(std::string pass_phrase);

}  // namespace yub::addon::crypto
