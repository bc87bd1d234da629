// The middleware keystore service (registry "CERT"): generates or imports the keystore
// "<conf>/zomi-keystore.p12", keeps its password, alias, type and path in the configuration
// store, stores the database's CA file and reads the keystore back. Its Init binds the
// configuration store.
//
// Threads: any thread may call. A new keystore is built in a private folder and put in place,
// together with its keys, under the service's lock, so readers see the old or the new keystore
// with its own password, never a mix; a failed change leaves file and keys as they were.
#pragma once

#include <expected>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "keeper/service/keystore.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

class ConfigService;

inline constexpr char kNoAliasError[] = "Can't find the alias from the certificate!";

class CertificateService : public WYXService {
 public:
  // Generates a self-signed keystore for host; answers the summary as JSON.
  virtual Result<std::string> CreateSelfSignedCert(const std::string& host,
                                                   const std::string& password) = 0;
  // Takes over an uploaded keystore; password64 is its password in standard base64.
  virtual Result<std::string> ImportCert(std::string_view bytes, const std::string& password64,
                                         const std::string& alias) = 0;
  // Stores the database's CA file as uploaded; answers its full path.
  virtual Result<std::string> ImportDBCert(std::string_view bytes) = 0;
  // Puts keystore bytes of a configuration bundle in place together with the bundle's
  // configuration (which holds the keystore's keys): the bytes are written aside, `commit` makes
  // the configuration live and saved, then the file is renamed into place; when that fails,
  // `rollback` undoes the commit. A failed commit answers its error, the keystore untouched.
  virtual Status StoreCertificate(std::string_view bytes, const std::function<Status()>& commit,
                                  const std::function<void()>& rollback) = 0;
  virtual Result<CertInfo> ValidateCert() = 0;
  virtual Result<std::string> GetBriefCertInfo() = 0;
  virtual Result<std::string> GetRawCert() = 0;
  virtual Result<std::string> GetCertficateData() = 0;  // DER, possibly empty
};

class CertificateServiceObject : public CertificateService {
 public:
  CertificateServiceObject(WYXServicesMap* services, std::string save_path)
      : services_(services), certificate_save_path_(std::move(save_path)) {}
  Status Init() override;  // binds CONFIG; fails with "Get ConfigService Error"
  std::vector<std::string> Dependencies() const override { return {"CONFIG"}; }
  const std::string& CertificateSavePath() const { return certificate_save_path_; }
  std::string KeystorePath() const { return certificate_save_path_ + "/" + kKeystoreFile; }

  Result<std::string> CreateSelfSignedCert(const std::string& host,
                                           const std::string& password) override;
  Result<std::string> ImportCert(std::string_view bytes, const std::string& password64,
                                 const std::string& alias) override;
  Result<std::string> ImportDBCert(std::string_view bytes) override;
  Status StoreCertificate(std::string_view bytes, const std::function<Status()>& commit,
                          const std::function<void()>& rollback) override;
  Result<CertInfo> ValidateCert() override;
  Result<std::string> GetBriefCertInfo() override;
  Result<std::string> GetRawCert() override;
  Result<std::string> GetCertficateData() override;

 private:
  // Puts the keystore built at new_file in place with its password and alias: the keys are
  // saved first, then the file is renamed; any failure restores the previous keys.
  struct CommitError {
    bool at_save;
    std::string cause;
  };
  std::expected<void, CommitError> Commit(const std::string& new_file, const std::string& password,
                                          const std::string& alias);

  WYXServicesMap* services_;
  std::string certificate_save_path_;
  ConfigService* config_ = nullptr;
  std::shared_mutex mu_;  // exclusive: keystore changes; shared: reads of file and password
};

}  // namespace yub::keeper::service
