/*
 * Keeps the configuration map in memory, loads it at start-up and writes it back to its file on
 * request. Init binds the cipher and the database service, creates the file if there is none,
 * merges database rows for an old version and saves once. From then on callers read and change
 * map_ under mu_, and a change reaches the file through Save. loaded_ guards the file against a
 * map that was not read, and saved_bytes_ lets an oversized configuration be saved as long as it
 * does not grow.
 */
#include "keeper/service/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/encoding/quote.h"
#include "keeper/service/aes.h"
#include "keeper/service/base64.h"
#include "keeper/service/db.h"
#include "keeper/service/log.h"
#include "keeper/service/tpc.h"

namespace yub::keeper::service {
namespace {

// One entry's part of the two message forms, its separating comma included.
struct MessageSizes {
  size_t shown = 0;     // "key":"value" as 'yub args show' lists it
  size_t exported = 0;  // "key":"<base64 of the enciphered value>" (the cipher keeps the length)
};

// Works out the lengths without enciphering. For key a and value b the shown form takes 3 + 1 + 3
// + 1 = 8 bytes and the exported form 3 + 1 + 2 + 4 + 1 = 11, as base64 turns each started group
// of three bytes into four characters.
MessageSizes EntrySizes(const std::string& key, const std::string& value) {
  const size_t quoted_key = common::encoding::JsonQuote(key).size();
  return {quoted_key + 1 + common::encoding::JsonQuote(value).size() + 1,
          quoted_key + 1 + 2 + (value.size() + 2) / 3 * 4 + 1};
}

MessageSizes TotalSizes(const ConfigProperties& map) {
  MessageSizes total{2, 2};  // the braces
  // Each entry counts a comma, but n entries have n - 1, so one byte comes off the two braces:
  // {"a":"b"} is 1 + 8 = 9 bytes.
  if (!map.empty()) total = {1, 1};  // one comma fewer than entries
  for (const auto& [key, value] : map) {
    MessageSizes e = EntrySizes(key, value);
    total.shown += e.shown;
    total.exported += e.exported;
  }
  return total;
}

// Above the limit only growth is refused. With 3,200,000 bytes before, 3,199,000 pass although the
// limit is 3,145,728, while 3,200,001 do not, so a large map can be trimmed in several steps.
Status CheckMessageBytes(size_t bytes, size_t before) {
  if (bytes <= kMaxConfigMessageBytes || bytes <= before) return {};
  return Fail(fmt::format("refuse to save the configuration: it would take {} bytes in 'yub args show' or "
                          "'yub config export', more than the limit of {} bytes",
                          bytes, kMaxConfigMessageBytes));
}

}  // namespace

// Either form can be the larger: 300 plain letters take 302 bytes quoted and 402 in base64, while
// 100 quote characters take 202 quoted and 138 in base64.
size_t ConfigMessageBytes(const ConfigProperties& map) {
  MessageSizes s = TotalSizes(map);
  return std::max(s.shown, s.exported);
}

ConfigServiceObject::ConfigServiceObject(WYXServicesMap* services, std::string config_path,
                                         std::string log_path, std::string db_default_key)
    : services_(services),
      config_path_(std::move(config_path)),
      log_path_(std::move(log_path)),
      db_default_key_(std::move(db_default_key)) {}

std::string ConfigServiceObject::ConfigFile() const {
  return config_path_ + "/" + std::string(kConfigFileName);
}
std::string ConfigServiceObject::BackupFile() const {
  return config_path_ + "/" + std::string(kConfigBackupName);
}

std::vector<std::string> ConfigServiceObject::Dependencies() const { return {"AES", "DB"}; }

Status ConfigServiceObject::Init() {
  if (!(aes_ = GetServiceAs<AESService>("AES", *services_))) {
    KLOG("Get AESService Error");
    return Fail(kConfigInitError);
  }
  if (!(db_ = GetServiceAs<DBService>("DB", *services_))) {
    KLOG("Get DatabaseService Error");
    return Fail(kConfigInitError);
  }
  if (config_path_.empty()) {
    KLOG("ConfigPath is invalid : {}", config_path_);
    fatal_ = true;
    return Fail(fmt::format("ConfigPath is invalid : {}", config_path_));
  }
  // Held through the whole load. Save locks mu_ again further down, which works because the mutex
  // is recursive.
  std::lock_guard lock(mu_);
  if (auto r = LoadConfigToMemory(); !r) {
    KLOG("[Init] Failed to load configuration from file {}, ERROR: {}", ConfigFile(), r.error());
    return Fail(fmt::format("load configuration from file {}, ERROR: {}", ConfigFile(), r.error()));
  }
  return {};
}

Status ConfigServiceObject::LoadConfigToMemory() {
  auto version = InitialConfigFile();
  if (!version) return Fail(version.error());
  // Set before the Save below, which refuses while this is false.
  loaded_ = true;
  if (IsOldVersion(*version)) {
    auto url = map_.find("wendle.datasource.url");
    if (url != map_.end()) {
      KLOG("[loadConfigToMemory] Database URL is configured, load the configuration from the "
           "database for version {}", *version);
      EndpointConfig endpoint{.url = url->second,
                              .username = map_["wendle.datasource.username"],
                              .password = map_["wendle.datasource.password"]};
      // A database failure is only logged, and start-up goes on with what map_ holds.
      if (auto r = db_->LoadFromDB(endpoint, map_, *version); !r)
        KLOG("[loadConfigToMemory] Failed to load the configuration from the database, ERROR: {}",
             r.error());
      AddTPCs(*this);
    } else {
      KLOG("[loadConfigToMemory] Database is not configured yet in version {}.\n", *version);
    }
  } else {
    KLOG("[loadConfigToMemory] Configuration has loaded from file system for version {}",
         *version);
  }
  UpdateFromVersionLocked();
  // A configuration written before the size limit (or merged from an old database) may hold
  // more: it stays usable and may shrink.
  saved_bytes_ = ConfigMessageBytes(map_);
  (void)Save();
  return {};
}

// Needs mu_ held and returns the version text. A new file is read back through the same Load as an
// existing one, so both kinds of start share one path. A file without zomi.system.version counts
// as a failed load.
Result<std::string> ConfigServiceObject::InitialConfigFile() {
  // Leftovers of a save that was cut short: temporary files beside the file and its backup.
  RemoveLeftovers(config_path_, {std::string(kConfigFileName) + ".tmp-", std::string(kConfigBackupName) + ".tmp-"});
  const std::string file = ConfigFile();
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    KLOG("[initialConfigFile] Create configurations file in {}", config_path_);
    if (auto created = CreateConfigProperties(); !created) {
      fatal_ = true;
      return Fail(created.error());
    }
  }
  KLOG("[initialConfigFile] Loading properties from {}\n", file);
  FileSystemStore store(file);
  if (auto r = store.Load(map_, *aes_); !r) {
    KLOG("[initialConfigFile] Failed to load configuration from file {}, ERROR: {}", file,
         r.error());
    return Fail(fmt::format("load configuration from file {}, ERROR: {}", file, r.error()));
  }
  auto version = map_.find("zomi.system.version");
  if (version == map_.end()) {
    KLOG("[initialConfigFile] Failed to get system version");
    return Fail("failed to get system version");
  }
  return version->second;
}

// Both keys are drawn before anything is written, so a failed draw leaves no file. The text holds
// keys and a token, hence mode 0600, which lets only the owner read and write it.
Status ConfigServiceObject::CreateConfigProperties() {
  auto db_key = NewRandomKey(24);
  auto master = NewRandomKey(16);
  if (!db_key || !master) {
    std::string why = !db_key ? db_key.error() : master.error();
    KLOG("[createConfigProperties] Failed to create configuration file, ERROR: {}", why);
    return Fail("[createConfigProperties] Failed to create configuration file, ERROR: " + why);
  }
  std::string text = fmt::format(
      "{}\nzomi.system.version = 8\nwyx.db.crypto.master-key = {}\nzomi.system.info = {}\n"
      "zomi.system.token = {}\n",
      kConfigHeader, Base64Encode(*db_key), Base64Encode(*master), NewRandomUUID());
  // Written whole or not at all, so an interrupted first start never leaves a partial file.
  auto w = WriteFileAtomic(ConfigFile(), text, 0600);
  if (!w) {
    KLOG("[createConfigProperties] Failed to create configuration file, ERROR: {}",
         w.error().cause);
    return Fail("[createConfigProperties] Failed to create configuration file, ERROR: " +
                w.error().cause);
  }
  return {};
}

void ConfigServiceObject::UpdateFromVersion() {
  std::lock_guard lock(mu_);
  UpdateFromVersionLocked();
}

// Needs mu_ held; leaves zomi.system.version itself alone. With from 7 and version 8, from stays 7
// if 8 is the current version and becomes 8 otherwise; an empty from takes the version in both
// cases.
void ConfigServiceObject::UpdateFromVersionLocked() {
  std::string from = map_.count("zomi.system.version.from") ? map_["zomi.system.version.from"] : "";
  std::string to = map_.count("zomi.system.version") ? map_["zomi.system.version"] : "";
  if (from.empty()) map_["zomi.system.version.from"] = to;
  if (to != kCurrentVersion) map_["zomi.system.version.from"] = to;
}

Status ConfigServiceObject::Save() {
  std::lock_guard lock(mu_);
  if (!loaded_ || aes_ == nullptr) {
    KLOG("[Save] Refused to save the configuration: it has not been loaded successfully");
    return Fail("save configuration, ERROR: the configuration has not been loaded successfully, "
                "saving is refused to keep the file intact");
  }
  FileSystemStore store(ConfigFile());
  // The checks come before the backup, so a refused save leaves file and backup as they were. A
  // backup that fails does not stop the write.
  if (auto r = FileSystemStore::CheckEntries(map_); !r) {
    KLOG("[Save] Failed to check configuration, ERROR: {}", r.error());
    return r;
  }
  // The yardstick is the last saved size, not the size in memory. After loading 3,200,000 bytes
  // and saving 3,150,000, a later save of 3,160,000 is refused.
  const size_t bytes = ConfigMessageBytes(map_);
  if (auto r = CheckMessageBytes(bytes, saved_bytes_); !r) {
    KLOG("[Save] Failed to check configuration, ERROR: {}", r.error());
    return r;
  }
  (void)store.Backup(BackupFile());
  if (auto r = store.Save(map_, *aes_, db_default_key_); !r) return r;
  saved_bytes_ = ConfigMessageBytes(map_);  // the save may have added the two keys
  return {};
}

Status ConfigServiceObject::DelConfigValue(const std::string& key) {
  std::lock_guard lock(mu_);
  if (map_.erase(key) == 0) return Fail(kKeyNotExist);
  return {};
}

ConfigProperties ConfigServiceObject::GetAllConfig() {
  std::lock_guard lock(mu_);
  return map_;
}

std::string ConfigServiceObject::GetCertPassword() {
  return GetConfigValue("server.ssl.key-store-password");
}

std::string ConfigServiceObject::GetConfigPath() { return config_path_; }

// An absent key and an empty value look the same here; GetConfigValueWithCheck tells them apart.
std::string ConfigServiceObject::GetConfigValue(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  return it == map_.end() ? std::string() : it->second;
}

std::optional<std::string> ConfigServiceObject::GetConfigValueWithCheck(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::string ConfigServiceObject::GetMasterKey() {
  std::lock_guard lock(mu_);
  auto it = map_.find("zomi.system.info");
  if (it != map_.end()) return it->second;
  auto key = NewRandomKey(16);
  if (!key) return std::string();
  map_["zomi.system.info"] = *key;
  return *key;
}

std::pair<std::string, std::string> ConfigServiceObject::GetVersions() {
  std::lock_guard lock(mu_);
  auto get = [&](const char* k) {
    auto it = map_.find(k);
    return it == map_.end() ? std::string() : it->second;
  };
  return {get("zomi.system.version.from"), get("zomi.system.version")};
}

Status ConfigServiceObject::SetCertPassword(const std::string& password) {
  return SetConfigValue("server.ssl.key-store-password", password);
}

Status ConfigServiceObject::SetConfigValue(const std::string& key, const std::string& value) {
  return SetConfigValues({{key, value}});
}

Status ConfigServiceObject::SetConfigValues(const ConfigProperties& entries) {
  // What the file cannot carry never reaches the map: it would make every later save fail, or
  // the next load. Nor does what the configuration's own messages could not carry.
  if (auto ok = FileSystemStore::CheckEntries(entries); !ok) {
    KLOG("[SetConfigValue] Failed to set parameter, ERROR: {}", ok.error());
    return ok;
  }
  std::lock_guard lock(mu_);
  // The new size is worked out from the differences before map_ is touched, which makes the call
  // all or nothing. Changing a=b to a=bcde takes 8 bytes off the shown size and adds 11.
  MessageSizes now = TotalSizes(map_);
  MessageSizes next = now;
  for (const auto& [key, value] : entries) {
    if (auto it = map_.find(key); it != map_.end()) {
      MessageSizes old = EntrySizes(key, it->second);
      next.shown -= old.shown;
      next.exported -= old.exported;
    }
    MessageSizes added = EntrySizes(key, value);
    next.shown += added.shown;
    next.exported += added.exported;
  }
  if (auto ok = CheckMessageBytes(std::max(next.shown, next.exported), std::max(now.shown, now.exported)); !ok) {
    KLOG("[SetConfigValue] Failed to set parameter, ERROR: {}", ok.error());
    return ok;
  }
  for (const auto& [key, value] : entries) map_[key] = value;
  return {};
}

// Save works on map_, so the new map is swapped in first and `map` then holds the previous one,
// which is returned on success and swapped back on failure. The cipher's master key is noted
// beforehand because saving may change it. mu_ stays held throughout, so no other caller sees a
// map that gets withdrawn.
Result<ConfigProperties> ConfigServiceObject::ReplaceAndSave(ConfigProperties map) {
  std::lock_guard lock(mu_);
  std::string key_before = aes_ ? aes_->GetMasterKey() : std::string();
  std::swap(map_, map);
  if (auto saved = Save(); !saved) {
    std::swap(map_, map);
    if (aes_) aes_->SetMasterKey(key_before);
    return Fail(saved.error());
  }
  return map;
}

// Rows are gathered in a map of their own, so map_ stays as it was until the token check has
// passed. Equal tokens allow the merge, rows without a token are a conflict, and no rows count as
// a new database. The size is not checked here; that falls to the next Save.
Status ConfigServiceObject::LoadFromExternalDB(const EndpointConfig& endpoint) {
  std::lock_guard lock(mu_);
  ConfigProperties rows;
  if (db_ != nullptr) {
    if (auto r = db_->LoadFromDB(endpoint, rows, std::string(kCurrentVersion)); !r)
      KLOG("[LoadFromExternalDB] Failed to load the configuration from the database, ERROR: {}",
           r.error());
  }
  auto token = rows.find("zomi.system.token");
  if (token != rows.end()) {
    auto own = map_.find("zomi.system.token");
    std::string mine = own == map_.end() ? std::string() : own->second;
    if (token->second != mine) return Fail(kTokenConflictError);
    // Rows override local entries, and local keys that the database lacks stay. The three
    // connection settings are skipped so that the link to the database remains the local one.
    for (const auto& [key, value] : rows) {
      if (key == "wendle.datasource.url" || key == "wendle.datasource.username" ||
          key == "wendle.datasource.password")
        continue;
      map_[key] = value;
    }
    KLOG("[LoadFromExternalDB] Merging the configuration from the database!");
    return {};
  }
  if (rows.empty()) {
    KLOG("[LoadFromExternalDB] It's a new database instance!");
    return {};
  }
  return Fail(kTokenConflictError);
}

}  // namespace yub::keeper::service
