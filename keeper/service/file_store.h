// The properties file "halvek-zomi.conf": reads it into a configuration map and writes a map
// back in the sectioned layout, with protected values enciphered ("ENC:") and the two keys
// encoded ("B64:"). No lock of its own: the configuration store calls it under its lock.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "keeper/service/aes.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

// Configuration key -> plain value (enciphered and encoded forms exist only in the file).
using ConfigProperties = std::map<std::string, std::string>;

inline constexpr std::string_view kConfigFileName = "halvek-zomi.conf";
inline constexpr std::string_view kConfigBackupName = "halvek-zomi.conf.bak";
inline constexpr std::string_view kConfigHeader =
    "############# Halvek Pellory YUB config file ################";
inline constexpr std::string_view kCurrentVersion = "8";
// A line of the file, with its line feed, must fit in this many bytes, or reading it fails.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Keys whose values the file holds enciphered.
bool IsPrivacyKey(std::string_view key);
// "[System]", "[Cert]", ... "[Other]": where Save writes the key.
std::string_view SectionOf(std::string_view key);

// Format versions "1" to "4", which are upgraded on load.
bool IsOldVersion(std::string_view version);

// A fresh random UUID (version 4) as 36 lower-case characters.
std::string NewRandomUUID();

class FileSystemStore {
 public:
  explicit FileSystemStore(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Adds the file's entries to `map`, deciphers and decodes them, gives the master key to `aes`
  // and upgrades versions 1 to 4. On failure `map` may hold a mix of read and converted values.
  Status Load(ConfigProperties& map, AESService& aes) const;
  // Copies the current file to `backup_path` (replaced atomically); the file itself stays.
  Status Backup(const std::string& backup_path) const;
  // Refuses an entry the format cannot carry (a line break, " = " in a key or a plain value, a
  // plain value beginning with "ENC:" or "B64:", a written line longer than kMaxLineBytes),
  // naming the key, never the value.
  // Also refuses every entry whose written line the loader would not split back into the same
  // key and value (a key ending in " =" reads back as a shorter key).
  static Status CheckEntry(std::string_view key, std::string_view value);
  // The key the loader reads from the line Save writes for this entry; nothing when the line
  // would not be read as an entry at all.
  static std::optional<std::string> ReadBackKey(std::string_view key, std::string_view value);
  // Whether that line reads back as exactly this key and value.
  static bool ReadsBack(std::string_view key, std::string_view value);
  // CheckEntry for every entry; the first refusal.
  static Status CheckEntries(const ConfigProperties& map);
  // Writes the whole map: temporary file in the same folder, fsync, rename. A failure leaves the
  // previous file in place. A protected value that begins with "B64:" is enciphered in its
  // encoded form ("B64:" and base64), which the reader decodes back to the value. May add the master key and the database key to `map`; an absent
  // database key takes `db_default_key` (left out of the file when that is empty too).
  Status Save(ConfigProperties& map, AESService& aes, const std::string& db_default_key) const;

 private:
  std::string path_;
};

// Removes every entry of folder whose name begins with one of prefixes (folders with all they
// hold): the work files a cut-short save or keystore change leaves behind.
void RemoveLeftovers(const std::string& folder, std::initializer_list<std::string_view> prefixes);

// Writes content to path atomically (temporary file beside it, fsync, rename, fsync of the
// folder). A failure removes the temporary file and leaves `path` as it was.
struct AtomicWriteError {
  bool at_open;       // the temporary file could not be made
  std::string cause;  // the system's message
};
std::expected<void, AtomicWriteError> WriteFileAtomic(const std::string& path,
                                                      std::string_view content, unsigned mode);

}  // namespace yub::keeper::service
