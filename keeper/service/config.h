// The configuration store (registry "CONFIG"): the one configuration map of the keeper,
// mirrored in "<Path>/conf/halvek-zomi.conf".
//
// Threads: every operation may be called from any thread (RPC handlers, the auto-start loop,
// start-up); one recursive lock serialises them, so services called back during Init may use
// the store again. A change lasts only when the caller calls Save after its last change.
// Save is refused until Init has loaded the file successfully, so a half-read map never
// overwrites the file.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "keeper/service/endpoint.h"
#include "keeper/service/file_store.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

class AESService;
class DBService;

inline constexpr char kConfigInitError[] = "Config Init Error";
inline constexpr char kKeyNotExist[] = "Key does not exist!";
inline constexpr char kTokenConflictError[] =
    "The configuration data from database is inconsistent with the local configuration. The "
    "service cannot be started! \nPlease try to remove your local configuration file at "
    "/opt/halvek/zomi/conf/halvek-zomi.conf or clean up you database data.";

// What one message of the keeper's RPC port, and of yub, carries.
inline constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;
// The most the configuration may take in its largest message forms: the listing of 'yub args
// show' and the enciphered map of 'yub config export', which 'yub config import' sends back. The
// rest of a message is left to the keystore (at most kMaxKeystoreBytes, a third more in base64)
// and the export's other members.
inline constexpr size_t kMaxConfigMessageBytes = 3 * 1024 * 1024;

// The larger of those two forms of `map`, in bytes.
size_t ConfigMessageBytes(const ConfigProperties& map);

class ConfigService : public WYXService {
 public:
  virtual Status DelConfigValue(const std::string& key) = 0;  // no save
  virtual ConfigProperties GetAllConfig() = 0;                // a copy
  virtual std::string GetCertPassword() = 0;
  virtual std::string GetConfigPath() = 0;
  virtual std::string GetConfigValue(const std::string& key) = 0;  // empty when absent
  virtual std::optional<std::string> GetConfigValueWithCheck(const std::string& key) = 0;
  virtual std::string GetMasterKey() = 0;  // makes one (no save) when absent
  virtual std::pair<std::string, std::string> GetVersions() = 0;  // {from, to}
  virtual Status LoadFromExternalDB(const EndpointConfig& endpoint) = 0;  // no save
  virtual Status Save() = 0;
  virtual Status SetCertPassword(const std::string& password) = 0;      // no save
  // No save; refuses (and changes nothing) what the properties file cannot carry, and a value
  // that takes the configuration past kMaxConfigMessageBytes.
  virtual Status SetConfigValue(const std::string& key, const std::string& value) = 0;
  // No save; all entries or (refused as SetConfigValue refuses) none.
  virtual Status SetConfigValues(const ConfigProperties& entries) {
    for (const auto& [key, value] : entries)
      if (auto r = SetConfigValue(key, value); !r) return r;
    return {};
  }
  // Makes `map` the whole configuration and saves it; a failed save puts the previous map (and
  // its master key) back, so memory and file never part. Answers the previous map.
  virtual Result<ConfigProperties> ReplaceAndSave(ConfigProperties map) = 0;
  virtual void UpdateFromVersion() = 0;
  virtual Result<std::string> Validate() = 0;
};

class ConfigServiceObject : public ConfigService {
 public:
  // config_path is "<Path>/conf"; db_default_key is written for an absent database key.
  ConfigServiceObject(WYXServicesMap* services, std::string config_path, std::string log_path,
                      std::string db_default_key);

  // Binds AES and DB; creates the file when missing; loads, upgrades, saves.
  Status Init() override;
  std::vector<std::string> Dependencies() const override;
  // Init failed in a way the keeper must not run on from (no configuration folder, a file that
  // cannot be created): start-up ends the process with status 1.
  bool Fatal() const { return fatal_; }

  Status DelConfigValue(const std::string& key) override;
  ConfigProperties GetAllConfig() override;
  std::string GetCertPassword() override;
  std::string GetConfigPath() override;
  std::string GetConfigValue(const std::string& key) override;
  std::optional<std::string> GetConfigValueWithCheck(const std::string& key) override;
  std::string GetMasterKey() override;
  std::pair<std::string, std::string> GetVersions() override;
  Status LoadFromExternalDB(const EndpointConfig& endpoint) override;
  // Also refused: a map grown past kMaxConfigMessageBytes since the last save or load.
  Status Save() override;
  Status SetCertPassword(const std::string& password) override;
  Status SetConfigValue(const std::string& key, const std::string& value) override;
  Status SetConfigValues(const ConfigProperties& entries) override;
  Result<ConfigProperties> ReplaceAndSave(ConfigProperties map) override;
  void UpdateFromVersion() override;
  Result<std::string> Validate() override { return std::string(); }

  std::string ConfigFile() const;
  std::string BackupFile() const;

 private:
  Status LoadConfigToMemory();
  Result<std::string> InitialConfigFile();
  Status CreateConfigProperties();
  void UpdateFromVersionLocked();

  WYXServicesMap* services_;
  std::string config_path_;
  std::string log_path_;
  std::string db_default_key_;
  std::recursive_mutex mu_;
  ConfigProperties map_;
  bool loaded_ = false;
  size_t saved_bytes_ = 0;  // ConfigMessageBytes at the last load or save
  bool fatal_ = false;
  AESService* aes_ = nullptr;
  DBService* db_ = nullptr;
};

}  // namespace yub::keeper::service
