// Small helpers over OpenSSL shared by the files of this package: owning pointers, the text of
// the library's last error, the random source, hexadecimal and Base64.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "addon-tool/crypto/result.h"

namespace yub::addon::crypto {

struct OsslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(X509* p) const { X509_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, OsslFree>;

// The reason of the newest entry of OpenSSL's error queue (the queue is emptied), or fallback.
std::string OpensslErrorText(std::string_view fallback);

// Bytes from the process's cryptographically secure random source (safe from any thread).
Result<Bytes> RandomBytes(std::size_t n);
// A uniform integer from 0 to n - 1 (n > 0), from the same source.
Result<std::uint64_t> RandomBelow(std::uint64_t n);

// The bytes of the next PEM block of in, whatever its label; a block whose Base64 is damaged is
// skipped. Nullopt when no block is left.
std::optional<Bytes> NextPemBlock(BIO* in);

std::string HexLower(ByteView data);
// Standard Base64 with padding.
std::string Base64Encode(ByteView data);
// Standard padded Base64; line breaks are skipped.
Result<Bytes> Base64Decode(std::string_view text);

}  // namespace yub::addon::crypto
