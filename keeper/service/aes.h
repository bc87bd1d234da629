// The value cipher (registry "AES"): AES-CFB with the appliance's master key and the fixed
// instance salt as IV. It has no lock: the configuration store sets and uses the key under its
// own lock; other callers use it only from inside store operations or on an object of their own.
#pragma once

#include <string>
#include <string_view>

#include "keeper/service/registry.h"

namespace yub::keeper::service {

class AESService : public WYXService {
 public:
  // Base64 text -> plain; version "1" reads the old form with 16 leading bytes.
  virtual Result<std::string> DecodeAndDecrypt(std::string_view version, std::string_view text) = 0;
  virtual Result<std::string> Decrypt(std::string_view raw) = 0;
  virtual Result<std::string> Encrypt(std::string_view plain) = 0;
  virtual Result<std::string> EncryptAndEncode(std::string_view plain) = 0;
  virtual std::string GenAuthToken() = 0;
  virtual std::string GetMasterKey() = 0;
  virtual std::string GetSalt() = 0;  // base64 of the IV bytes
  virtual bool SetMasterKey(std::string key) = 0;
};

// The base64 text of the instance salt: the IV of every value.
const std::string& InstanceSalt();

class AESServiceObject : public AESService {
 public:
  // NewAesServiceObject: mode 1 is CBC, any other mode CFB with 128-bit segments.
  AESServiceObject(WYXServicesMap* services, int mode, bool padding);

  Status Init() override;  // sets the salt; never fails
  Result<std::string> DecodeAndDecrypt(std::string_view version, std::string_view text) override;
  Result<std::string> Decrypt(std::string_view raw) override;
  Result<std::string> Encrypt(std::string_view plain) override;
  Result<std::string> EncryptAndEncode(std::string_view plain) override;
  std::string GenAuthToken() override;
  std::string GetMasterKey() override { return master_key_; }
  std::string GetSalt() override;
  bool SetMasterKey(std::string key) override;

 private:
  WYXServicesMap* services_;
  std::string master_key_;
  std::string salt_;
  int mode_;
  bool padding_;
};

// Reads the version-1 form: skips 16 leading bytes, deciphers the rest with AES-CFB.
Result<std::string> DecryptLegacy(std::string_view cipher_text, std::string_view key,
                                  std::string_view iv);

// n bytes from the system's cryptographic random source.
Result<std::string> NewRandomKey(size_t n);

}  // namespace yub::keeper::service
