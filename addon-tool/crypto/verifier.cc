/*
 * Checks signatures with a certificate's public key and encrypts data with an RSA public key,
 * through OpenSSL's EVP calls. Both factory functions take the first PEM block, parse its bytes
 * and pick or refuse a class by the key's type. The objects then keep the key alone, and each
 * operation builds its own context from it, so calls share no working state.
 */
#include "addon-tool/crypto/verifier.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <optional>

#include "addon-tool/crypto/certificate.h"
#include "addon-tool/crypto/openssl_util.h"

namespace yub::addon::crypto {
namespace {

// The bytes of the first PEM block, whatever its label; nullopt when there is none.
std::optional<Bytes> FirstPemBlock(ByteView pem) {
  Owned<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return std::nullopt;
  return NextPemBlock(in.get());
}

class keyVerifier : public Verifier {
 public:
  explicit keyVerifier(Owned<EVP_PKEY> key) : key_(std::move(key)) {}

 protected:
  // 1 valid, 0 invalid, negative on a failure of the library.
  int Check(ByteView signature, ByteView digest, bool rsa) const {
    // A context carries the settings of one operation, so a new one is made for each call and the
    // method can stay const.
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return -1;
    // Naming SHA-256 makes OpenSSL compare the algorithm identifier inside the PKCS #1 v1.5
    // signature as well, not just the digest bytes. ECDSA signatures carry no such padding, so
    // they skip this step.
    if (rsa && (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
                EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)) {
      return -1;
    }
    return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
  }

  Owned<EVP_PKEY> key_;
};

class rsaIssuer final : public keyVerifier {
 public:
  using keyVerifier::keyVerifier;
  Result<void> Verify(ByteView signature, ByteView digest) const override {
    // Success is exactly 1; an invalid signature (0) and a library failure (negative) both become
    // an error.
    if (Check(signature, digest, true) == 1) return {};
    return std::unexpected(Plain(OpensslErrorText("verification error")));
  }
};

class ecdsaIssuer final : public keyVerifier {
 public:
  using keyVerifier::keyVerifier;
  Result<void> Verify(ByteView signature, ByteView digest) const override {
    if (Check(signature, digest, false) == 1) return {};
    // The text returned here is dropped, so an ECDSA failure reads the same whatever the library
    // reported.
    OpensslErrorText("");
    return std::unexpected(Plain("verification error"));
  }
};

class rsaCipher final : public AsymmetricCipher {
 public:
  explicit rsaCipher(Owned<EVP_PKEY> key) : key_(std::move(key)) {}

  Result<std::string> Encrypt(ByteView data) const override {
    const std::size_t block = static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()));
    // The most that PKCS #1 v1.5 takes under this key.
    const std::size_t chunk = block > 11 ? block - 11 : 1;
    std::string out;
    // Rounds the number of chunks up and counts two hex digits per byte: 600 bytes under a
    // 2048-bit key make 3 blocks, so 3 * 256 * 2 = 1536 characters. Empty data skips the loop and
    // gives an empty string.
    out.reserve((data.size() + chunk - 1) / chunk * block * 2);
    Bytes sealed(block);
    for (std::size_t off = 0; off < data.size(); off += chunk) {
      auto piece = data.subspan(off, std::min(chunk, data.size() - off));
      Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
      // EVP_PKEY_encrypt reads the buffer's size from len and writes the output's length back, so
      // it is set anew for each piece.
      std::size_t len = sealed.size();
      if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
          EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
          EVP_PKEY_encrypt(ctx.get(), sealed.data(), &len, piece.data(), piece.size()) != 1) {
        return std::unexpected(Plain(OpensslErrorText("encryption error")));
      }
      out += HexLower(ByteView(sealed.data(), len));
    }
    return out;
  }

 private:
  Owned<EVP_PKEY> key_;
};

}  // namespace

Result<std::unique_ptr<Verifier>> NewVerifierFromPem(ByteView pem) {
  auto der = FirstPemBlock(pem);
  if (!der) return std::unexpected(Plain("public key is not valid"));
  auto cert = Certificate::FromDer(*der);
  if (!cert) return std::unexpected(Wrap(cert.error()));
  // X509_get_pubkey gives a reference of its own, so the key outlives the certificate, which is
  // dropped on return.
  Owned<EVP_PKEY> key(X509_get_pubkey(cert->get()));
  if (!key) return std::unexpected(Wrap(Plain(OpensslErrorText("unreadable public key"))));
  if (EVP_PKEY_is_a(key.get(), "RSA")) return std::make_unique<rsaIssuer>(std::move(key));
  if (EVP_PKEY_is_a(key.get(), "EC")) return std::make_unique<ecdsaIssuer>(std::move(key));
  const char* type = EVP_PKEY_get0_type_name(key.get());
  return std::unexpected(Plain(std::string("Supported types are RSA and ECDSA: Not supported type: ") +
                               (type != nullptr ? type : "unknown")));
}

Result<std::unique_ptr<AsymmetricCipher>> NewAsymmetricCipher(ByteView pem) {
  auto der = FirstPemBlock(pem);
  if (!der) return std::unexpected(Plain("public key is not valid"));
  // d2i_PUBKEY moves the pointer it is given past what it read, so it works on this copy.
  const unsigned char* p = der->data();
  Owned<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) return std::unexpected(Plain(OpensslErrorText("malformed public key")));
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return std::unexpected(Plain("public key is not valid"));
  return std::make_unique<rsaCipher>(std::move(key));
}

}  // namespace yub::addon::crypto
