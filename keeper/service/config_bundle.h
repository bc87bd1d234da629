// The configuration bundle: every configuration key enciphered with a key derived from a
// password, the middleware keystore, and MD5 digests of both and of the password, as one JSON
// document. Other appliances read and write the same document, so its form is fixed: compact
// JSON, fields in the order below, "CipherConfig" members in byte order, HTML-safe escapes.
// Values only; one export or import owns its objects (no sharing between threads).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "keeper/service/aes.h"
#include "keeper/service/file_store.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

class CertificateService;

// base64 of the MD5 digest of data.
std::string MD5Base64(std::string_view data);

struct ConfigAndCert {
  std::optional<ConfigProperties> CipherConfig;  // key -> base64 of the enciphered value; null
  std::string ConfigDigest;
  std::string Certificate;  // base64 of the keystore bytes (the bytes after DecodeCert)
  std::string CertDigest;
  std::string PasswordDigest;

  Result<std::string> GetRealConfigDigest() const;
  Status GenConfigDigest();
  Result<std::string> GetRealCertDigest() const;
  Status GenCertDigest();
  // Certificate = base64 of the keystore file's bytes.
  Status AddCert(CertificateService& cert);
  Status DecodeCert();
  Status CheckDigest() const;

  // The document's JSON text.
  std::string Marshal() const;
  // Reads a document: the five keys matched without regard to case, others ignored.
  static Result<ConfigAndCert> Unmarshal(std::string_view json);
};

// The worker of one export or import.
struct CCProcesser {
  CCProcesser() : Cipher(nullptr, 0, false) { (void)Cipher.Init(); }

  AESServiceObject Cipher;  // AES-CFB, key = MD5 of the password, IV = the instance salt
  std::optional<ConfigProperties> PlainConfig;
  ConfigAndCert Bundle;

  void GenPasswordDigest(std::string_view password) { Bundle.PasswordDigest = MD5Base64(password); }
  bool CheckPassword(std::string_view password) const {
    return MD5Base64(password) == Bundle.PasswordDigest;
  }
  void GenAESService(std::string_view password);
  Status EncryptConfig();
  Status DecryptConfig();
};

}  // namespace yub::keeper::service
