/*
 * Builds, imports and reads back the PKCS#12 keystore and keeps its settings in step with the
 * configuration store. A new keystore is generated or written in a private folder, loaded with its
 * password as a check, then handed to Commit, which saves the keys and renames the file over the
 * old one. StoreCertificate works alike for a bundle, but the caller's callbacks save the keys and
 * the bytes are not loaded first. Readers hold mu_ shared while they fetch the password and open
 * the file; the swap holds it exclusively. Init must bind config_ before the keystore is used.
 */
#include "keeper/service/cert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "common/sysfile/sysfile.h"
#include "keeper/service/base64.h"
#include "keeper/service/config.h"
#include "keeper/service/file_store.h"
#include "keeper/service/log.h"

namespace yub::keeper::service {
namespace {


using common::sysfile::ErrnoText;

// A private folder (mode 0700) beside the keystore, removed with everything in it at the end.
// Beside, so that the final rename stays on one file system.
class BuildDir {
 public:
  static Result<BuildDir> Make(const std::string& parent) {
    // mkdtemp replaces the six X's in place, so tmpl holds the real folder name afterwards.
    std::string tmpl = parent + "/.keystore-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
      return Fail("mkdtemp " + parent + ": " + ErrnoText(errno));
    BuildDir d;
    d.path_ = tmpl;
    return d;
  }
  BuildDir() = default;
  // The source path is cleared explicitly, since a moved-from string may keep its text, and two
  // objects with the same path would both delete the folder.
  BuildDir(BuildDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  BuildDir& operator=(BuildDir&&) = delete;
  ~BuildDir() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor; what
    // could not be removed is left for the next Init.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes all of data and syncs it before success is reported, so a later rename cannot put a name
// on contents that are not yet on disk. Mode 0600 applies from creation, because the bytes may
// hold a private key.
Status CertWriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was written; the same range is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail("write " + path + ": " + ErrnoText(err));
    }
    // write may take less than it was offered: if 4 of 10 bytes went out, the next round starts at
    // the fifth with 6 left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail("sync " + path + ": " + ErrnoText(err));
  }
  ::close(fd);
  return {};
}

// Opens path just to fsync it. The flags let the same helper serve a regular file and, with
// O_DIRECTORY, a folder, whose sync makes a rename inside it durable.
Status CertSyncFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail("sync " + path + ": " + ErrnoText(err));
  return {};
}

// A keystore of exactly kMaxKeystoreBytes passes; one byte more is refused.
Status CheckKeystoreSize(std::string_view bytes) {
  if (bytes.size() <= kMaxKeystoreBytes) return {};
  return Fail(fmt::format("the keystore takes {} bytes, more than the limit of {} bytes", bytes.size(),
                          kMaxKeystoreBytes));
}

constexpr const char* kPasswordKey = "server.ssl.key-store-password";
// The keys that describe the keystore. Commit snapshots and restores exactly this list, so a key
// it sets must also stand here, or a failed change would leave the new value behind.
constexpr const char* kCertKeys[] = {kPasswordKey, "server.ssl.key-alias", "server.ssl.enabled",
                                     "server.ssl.key-store-type", "server.ssl.key-store"};

}  // namespace

// The clean-up comes before the lookup, so leftovers go even when CONFIG is absent. It must not
// run while a change is in progress, as it matches the live build folders by the same prefix.
Status CertificateServiceObject::Init() {
  // Work folders of a keystore change that was cut short (one may hold a private key in clear),
  // and the temporary name of a database CA file that was being written.
  RemoveLeftovers(certificate_save_path_, {".keystore-", std::string(kDBCertFile) + ".tmp-"});
  auto* config = GetServiceAs<ConfigService>("CONFIG", *services_);
  if (config == nullptr) {
    KLOG("[Init] Failed to get ConfigService");
    return Fail("Get ConfigService Error");
  }
  config_ = config;
  return {};
}

// Runs wholly under the exclusive lock, so no reader meets the new password with the old file.
// at_save tells the callers which error text to use: true when the keys were refused or not saved,
// false when the file could not be synced or renamed. The folder sync at the end is best effort,
// since the new keystore is already live by then.
std::expected<void, CertificateServiceObject::CommitError> CertificateServiceObject::Commit(
    const std::string& new_file, const std::string& password, const std::string& alias) {
  std::unique_lock lock(mu_);
  // nullopt marks a key that was not set. On restore such a key is deleted instead of being set to
  // an empty string, so a first failed import leaves no trace of itself.
  std::vector<std::optional<std::string>> before;
  for (const char* k : kCertKeys) before.push_back(config_->GetConfigValueWithCheck(k));
  // Puts back the values in the store's memory only; where the new keys have already been saved,
  // another Save must follow.
  auto restore = [&] {
    for (size_t i = 0; i < std::size(kCertKeys); ++i) {
      if (before[i]) {
        (void)config_->SetConfigValue(kCertKeys[i], *before[i]);
      } else {
        (void)config_->DelConfigValue(kCertKeys[i]);
      }
    }
  };
  // The password and the alias come from outside: checked before any key is set.
  if (auto ok = FileSystemStore::CheckEntries({{kPasswordKey, password}, {"server.ssl.key-alias", alias}}); !ok)
    return std::unexpected(CommitError{true, ok.error()});
  if (auto set = config_->SetConfigValues({{kPasswordKey, password},
                                           {"server.ssl.key-alias", alias},
                                           {"server.ssl.enabled", "true"},
                                           {"server.ssl.key-store-type", "PKCS12"},
                                           {"server.ssl.key-store", KeystorePath()}});
      !set)
    return std::unexpected(CommitError{true, set.error()});
  if (auto saved = config_->Save(); !saved) {
    restore();
    return std::unexpected(CommitError{true, saved.error()});
  }
  ::chmod(new_file.c_str(), 0600);
  // The sync comes before the rename. A keystore from Generate has not passed through
  // CertWriteFile, so this is where its contents are forced to disk.
  Status placed = CertSyncFile(new_file, O_RDONLY);
  if (placed && ::rename(new_file.c_str(), KeystorePath().c_str()) != 0)
    placed = Fail("rename " + new_file + " " + KeystorePath() + ": " + ErrnoText(errno));
  // The new keys are already in the saved configuration here, so the old ones are restored and
  // saved again. A failure of that second save is only logged; the caller gets the original cause.
  if (!placed) {
    restore();
    if (auto again = config_->Save(); !again)
      KLOG("[Commit] Failed to restore certificate related configurations, ERROR: {}",
           again.error());
    return std::unexpected(CommitError{false, placed.error()});
  }
  (void)CertSyncFile(certificate_save_path_, O_RDONLY | O_DIRECTORY);
  return {};
}

// Generation and loading happen before Commit takes mu_, so readers are not held up by them. dir
// lives until return: after a good rename it removes an empty folder, after a failure it removes
// the unused keystore too.
Result<std::string> CertificateServiceObject::CreateSelfSignedCert(const std::string& host,
                                                                   const std::string& password) {
  auto dir = BuildDir::Make(certificate_save_path_);
  Status generated = dir ? Generate(dir->path(), "", host, password)
                         : Status(Fail("create file for certificate, ERROR: " + dir.error()));
  if (!generated) {
    KLOG("[CreateSelfSignedCert] Failed to generate self-signed certificate, ERROR: {}",
         generated.error());
    return Fail("generate self-signed certificate, ERROR: " + generated.error());
  }
  const std::string built = dir->path() + "/" + kKeystoreFile;
  // Reading the new keystore back proves that it opens with this password and yields the alias
  // that Commit records.
  auto info = LoadCert(built, password);
  if (!info) {
    KLOG("[CreateSelfSignedCert] Failed to load certificate file, ERROR: {}", info.error());
    return Fail("load certificate file, ERROR: " + info.error());
  }
  // LoadCert saw the build folder, which is about to vanish; the summary must show the final
  // place.
  info->path = KeystorePath();
  if (auto c = Commit(built, password, info->alias); !c) {
    if (c.error().at_save) {
      KLOG("[CreateSelfSignedCert] Failed to save certificate related configurations into file "
           "system, ERROR: {}",
           c.error().cause);
      return Fail("save certificate related configurations into file system, ERROR: " +
                  c.error().cause);
    }
    KLOG("[CreateSelfSignedCert] Failed to generate self-signed certificate, ERROR: {}",
         c.error().cause);
    return Fail("generate self-signed certificate, ERROR: generate pkcs12 file, ERROR: " +
                c.error().cause);
  }
  return CertInfoJSON(*info);
}

// The size is checked before the disk is touched, and the upload is opened with its password
// before any key changes. The uploaded file itself is what gets renamed, so the stored keystore is
// byte for byte what came in.
Result<std::string> CertificateServiceObject::ImportCert(std::string_view bytes,
                                                         const std::string& password64,
                                                         const std::string& alias) {
  if (auto ok = CheckKeystoreSize(bytes); !ok) {
    KLOG("[ImportCert] Failed to load certificate from file, ERROR: {}", ok.error());
    return Fail("load certificate from file, ERROR: " + ok.error());
  }
  auto dir = BuildDir::Make(certificate_save_path_);
  std::string upload = dir ? dir->path() + "/temp.p12" : "";
  Status written = dir ? CertWriteFile(upload, bytes) : Status(Fail(dir.error()));
  if (!written) {
    KLOG("[ImportCert] Failed to create temporary file, ERROR: {}", written.error());
    return Fail("create temporary file for old certificate, ERROR: " + written.error());
  }
  auto password = Base64Decode(password64);
  if (!password) {
    KLOG("[ImportCert] Failed to decode certificate password, ERROR: {}", password.error());
    return Fail("decode certificate password, ERROR: " + password.error());
  }
  auto info = LoadCert(upload, *password);
  if (!info) {
    KLOG("[ImportCert] Failed to load certificate from file, ERROR: {}", info.error());
    return Fail("load certificate from file, ERROR: " + info.error());
  }
  // A given alias wins over the one found in the file: "other" replaces "leaf". With neither, the
  // import stops, as there would be nothing to record under server.ssl.key-alias.
  if (!alias.empty()) info->alias = alias;
  if (info->alias.empty()) {
    KLOG("[ImportCert] Failed to find alias from the certificate");
    return Fail(kNoAliasError);
  }
  // Validity problems are logged and do not stop the import.
  for (const auto& problem : ValidityProblems(*info, std::time(nullptr)))
    KLOG("[ImportCert] Warning: {}", problem);
  info->path = KeystorePath();
  if (auto c = Commit(upload, *password, info->alias); !c) {
    if (c.error().at_save) {
      KLOG("[ImportCert] Failed to save certifiacte related parameters into file system, ERROR: {}",
           c.error().cause);
      return Fail("save certificate related configurations into file system, ERROR: " +
                  c.error().cause);
    }
    KLOG("[ImportCert] Failed to exec 'mv' command, ERROR: {}", c.error().cause);
    return Fail("exec mv command, ERROR: " + c.error().cause);
  }
  return CertInfoJSON(*info);
}

// Takes the bytes without looking into them. Neither the keystore nor its keys are involved, so
// mu_ is not taken and the replacement relies on WriteFileAtomic.
Result<std::string> CertificateServiceObject::ImportDBCert(std::string_view bytes) {
  const std::string target = certificate_save_path_ + "/" + kDBCertFile;
  auto w = WriteFileAtomic(target, bytes, 0600);
  if (!w) {
    if (w.error().at_open)
      return Fail("create temporary file for old database certificate, ERROR: " + w.error().cause);
    return Fail("exec mv command, ERROR: " + w.error().cause);
  }
  return target;
}

// Both callbacks run while mu_ is held exclusively, so they must not call back into a method of
// this service that locks it, or the thread would block on itself.
Status CertificateServiceObject::StoreCertificate(std::string_view bytes,
                                                  const std::function<Status()>& commit,
                                                  const std::function<void()>& rollback) {
  if (auto ok = CheckKeystoreSize(bytes); !ok) {
    KLOG("[StoreCertificate] Failed to write certificate into file system, ERROR: {}", ok.error());
    return Fail("write certificate into file system, ERROR: " + ok.error());
  }
  std::unique_lock lock(mu_);
  auto dir = BuildDir::Make(certificate_save_path_);
  // Stays empty when the folder could not be made; the next line then fails before using it.
  const std::string aside = dir ? dir->path() + "/" + kKeystoreFile : "";
  Status written = dir ? CertWriteFile(aside, bytes) : Status(Fail(dir.error()));
  if (!written) {
    KLOG("[StoreCertificate] Failed to write certificate into file system, ERROR: {}",
         written.error());
    return Fail("write certificate into file system, ERROR: " + written.error());
  }
  // Leaving here drops the file written aside together with dir, and rollback is not called,
  // because nothing was committed.
  if (auto c = commit(); !c) return c;
  if (::rename(aside.c_str(), KeystorePath().c_str()) != 0) {
    std::string cause = "rename " + aside + " " + KeystorePath() + ": " + ErrnoText(errno);
    KLOG("[StoreCertificate] Failed to write certificate into file system, ERROR: {}", cause);
    // Reached only after a successful commit, so rollback has a complete change to undo.
    rollback();
    return Fail("write certificate into file system, ERROR: " + cause);
  }
  (void)CertSyncFile(certificate_save_path_, O_RDONLY | O_DIRECTORY);
  return {};
}

// The shared lock spans both fetching the password and reading the file. Released between the two,
// it would let a swap in and pair the old password with the new keystore.
Result<CertInfo> CertificateServiceObject::ValidateCert() {
  std::shared_lock lock(mu_);
  auto info = LoadCert(KeystorePath(), config_->GetCertPassword());
  if (!info) {
    KLOG("[ValidateCert] Failed to load certificate, ERROR: {}", info.error());
    return Fail("load certificate, ERROR: " + info.error());
  }
  return info;
}

Result<std::string> CertificateServiceObject::GetBriefCertInfo() {
  std::shared_lock lock(mu_);
  auto info = LoadCert(KeystorePath(), config_->GetCertPassword());
  if (!info) {
    KLOG("[GetBriefCertInfo] Failed to load certificate, ERROR: {}", info.error());
    return Fail("load certificate, ERROR: " + info.error());
  }
  return CertInfoJSON(*info);
}

// Hands back the file's bytes without opening the keystore, so no password is needed and contents
// that do not parse are returned as well.
Result<std::string> CertificateServiceObject::GetRawCert() {
  std::shared_lock lock(mu_);
  const std::string path = KeystorePath();
  auto data = common::sysfile::ReadWholeFile(path);
  if (!data) {
    std::string cause = common::sysfile::OpError(data.error().op, path, data.error().err);
    KLOG("[GetRawCert] Failed to read certificate file {}, ERROR: {}", path, cause);
    return Fail("read certificate file " + path + ", ERROR: " + cause);
  }
  return std::move(*data);
}

Result<std::string> CertificateServiceObject::GetCertficateData() {
  std::shared_lock lock(mu_);
  return GetCertificateFromP12(KeystorePath(), config_->GetCertPassword());
}

}  // namespace yub::keeper::service
