// Signature verifiers built from a PEM certificate (RSA PKCS #1 v1.5 with SHA-256, or ECDSA with
// DER signatures), and RSA public-key encryption of long data in chunks. Both hold only public
// keys and may be used by several threads at once.
#pragma once

#include <memory>
#include <string>

#include "addon-tool/crypto/result.h"

namespace yub::addon::crypto {

class Verifier {
 public:
  virtual ~Verifier() = default;
  // No error when signature is valid for the SHA-256 digest under the public key.
  virtual Result<void> Verify(ByteView signature, ByteView digest) const = 0;
};

// The key of the certificate in the first PEM block of pem (any label). Only the key is taken:
// validity, issuer and usage are the caller's business.
Result<std::unique_ptr<Verifier>> NewVerifierFromPem(ByteView pem);

class AsymmetricCipher {
 public:
  virtual ~AsymmetricCipher() = default;
  // Chunks of (modulus bytes - 11) bytes, each RSA PKCS #1 v1.5 encrypted into one block of the
  // modulus's length, written as lower-case hexadecimal and joined without separators.
  virtual Result<std::string> Encrypt(ByteView data) const = 0;
};

// An RSA public key in the first PEM block (a SubjectPublicKeyInfo; the label is not examined).
Result<std::unique_ptr<AsymmetricCipher>> NewAsymmetricCipher(ByteView pem);

}  // namespace yub::addon::crypto
