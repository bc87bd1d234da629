/*
 * Reads and writes the configuration as a text file of "key = value" lines grouped under section
 * titles. Load parses the lines, hands the master key among them to the AES service and only then
 * decodes the values, since the enciphered ones need that key. Save goes the other way: it checks
 * the entries with the line splitter Load uses, enciphers the protected ones and replaces the file
 * by a rename. Backup relies on that replacement, because its hard link keeps the old content only
 * while the file isn't rewritten in place.
 */
#include "keeper/service/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/sysfile/sysfile.h"
#include "keeper/service/base64.h"
#include "keeper/service/log.h"

namespace yub::keeper::service {
namespace {

constexpr size_t kMaxLine = kMaxLineBytes;
constexpr std::string_view kSep = " = ";

// Decides how Save writes a value, not how Load reads it: outside the old versions, Load goes by
// the "ENC:" prefix. A key added here can still be read from a file that has it in plain text, and
// is enciphered at the next Save.
constexpr std::array<std::string_view, 7> kPrivacyKeys = {
    "wendle.datasource.password",         "server.ssl.key-store-password",
    "wyx.plr-endpoint.password",          "wyx.client.cloudian.admin.password",
    "wyx.client.cloudian.console.secretKey", "wyx.client.ecs.admin.password",
    "wyx.client.amazon.secret-key"};

// Save writes these itself at the head of [System], so its loop over the map passes them by;
// otherwise they would appear twice.
constexpr std::array<std::string_view, 3> kSkippedKeys = {
    "zomi.system.info", "zomi.system.version", "wyx.db.crypto.master-key"};

struct Section {
  std::string_view title;
  std::vector<std::string_view> keys;
};

// Sets the order of the sections in the file; within a section the lines follow the map's order,
// not this list. Load ignores the titles, so moving a key to another section changes the layout
// only.
const std::vector<Section>& Sections() {
  static const std::vector<Section> sections = {
      {"[System]",
       {"zomi.system.version.from", "zomi.system.token", "zomi.system.info",
        "zomi.system.version", "wyx.db.crypto.master-key", "zomi.system.endpoint.url",
        "zomi.system.endpoint.username", "zomi.system.endpoint.password",
        "zomi.system.endpoint.region"}},
      {"[Cert]",
       {"server.ssl.enabled", "server.ssl.key-alias", "server.ssl.key-store",
        "server.ssl.key-store-type", "server.ssl.key-store-password"}},
      {"[PLR]",
       {"wyx.plr-endpoint.url", "wyx.plr-endpoint.username", "wyx.plr-endpoint.password",
        "wyx.plr-endpoint.ssl-signature", "wyx.plr-endpoint.ssl-fingerprint",
        "wyx.plr-endpoint.api-token"}},
      {"[DB]", {"wendle.datasource.url", "wendle.datasource.username",
                "wendle.datasource.password"}},
      {"[Cloudian]",
       {"wyx.client.cloudian.admin.endpoint", "wyx.client.cloudian.admin.username",
        "wyx.client.cloudian.admin.password", "wyx.client.cloudian.console.endpoint",
        "wyx.client.cloudian.console.username", "wyx.client.cloudian.console.secretKey",
        "wyx.client.cloudian.s3.endpoint", "wyx.client.cloudian.iam.endpoint",
        "wyx.client.cloudian.admin.ssl-signature", "wyx.client.cloudian.console.ssl-signature",
        "wyx.client.cloudian.s3.ssl-signature", "wyx.client.cloudian.iam.ssl-signature",
        "wyx.client.cloudian.admin.ssl-fingerprint",
        "wyx.client.cloudian.console.ssl-fingerprint",
        "wyx.client.cloudian.s3.ssl-fingerprint", "wyx.client.cloudian.iam.ssl-fingerprint"}},
      {"[ECS]",
       {"wyx.client.ecs.admin.endpoint", "wyx.client.ecs.admin.username",
        "wyx.client.ecs.admin.password", "wyx.client.ecs.console.endpoint",
        "wyx.client.ecs.s3.endpoint", "wyx.client.ecs.admin.ssl-signature",
        "wyx.client.ecs.console.ssl-signature", "wyx.client.ecs.s3.ssl-signature",
        "wyx.client.ecs.admin.ssl-fingerprint", "wyx.client.ecs.console.ssl-fingerprint",
        "wyx.client.ecs.s3.ssl-fingerprint"}},
      {"[AWS]", {"wyx.region", "wyx.client.amazon.access-key", "wyx.client.amazon.secret-key"}},
      {"[Platforms]",
       {"wyx.client.ecs.enabled", "wyx.client.cloudian.enabled", "wyx.client.amazon.enabled"}},
      {"[Kubernetes backup and restore service]", {}},
      {"[Other]", {}},
  };
  return sections;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // the string.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool Skipped(std::string_view key) {
  for (auto k : kSkippedKeys)
    if (k == key) return true;
  return false;
}

using common::sysfile::OpError;

// Splits at every " = "; empty unless there are exactly two parts.
bool SplitEntry(std::string_view line, std::string_view& key, std::string_view& value) {
  auto at = line.find(kSep);
  if (at == std::string_view::npos) return false;
  if (line.find(kSep, at + kSep.size()) != std::string_view::npos) return false;
  key = line.substr(0, at);
  value = line.substr(at + kSep.size());
  return true;
}

// Fills the map line by line, so a failure further down leaves the earlier entries in it.
Status ReadEntries(const std::string& path, ConfigProperties& map) {
  auto data = common::sysfile::ReadWholeFile(path);
  if (!data) {
    std::string cause = OpError(data.error().op, path, data.error().err);
    if (data.error().op == "open") {
      KLOG("[Load] Failed to open file {}, ERROR: {}", path, cause);
      return Fail(fmt::format("open file {}, ERROR: {}", path, cause));
    }
    KLOG("[Load] Failed to scan file {}, ERROR: {}", path, cause);
    return Fail(fmt::format("scan file {}, ERROR: {}", path, cause));
  }
  std::string_view rest = *data;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Tested before the "\r" is removed, so that byte counts towards the limit.
    if (line.size() >= kMaxLine) {
      KLOG("[Load] Failed to scan file {}, ERROR: bufio.Scanner: token too long", path);
      return Fail(fmt::format("scan file {}, ERROR: bufio.Scanner: token too long", path));
    }
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view key, value;
    // Lines that don't split are passed over without an error: titles, blank lines, but also "a =
    // b = c", which is why CheckEntry refuses such values. When a key is repeated, its last line
    // wins.
    if (SplitEntry(line, key, value)) map[std::string(key)] = std::string(value);
  }
  return {};
}

Status LoadMasterKey(ConfigProperties& map, AESService& aes) {
  auto it = map.find("zomi.system.info");
  if (it == map.end()) return Fail("the master key does not exist");
  std::string_view text = it->second;
  // The prefix is optional: text without it is decoded as base64 just the same.
  if (StartsWith(text, "B64:")) text.remove_prefix(4);
  auto key = Base64Decode(text);
  if (!key) return Fail(fmt::format("decode master key {}, ERROR: {}", it->first, key.error()));
  aes.SetMasterKey(*key);
  // From here on the map holds the raw key bytes, which Save encodes again.
  it->second = std::move(*key);
  return {};
}

Status ConvertValues(ConfigProperties& map, AESService& aes) {
  auto ver = map.find("zomi.system.version");
  if (ver == map.end()) return Fail("system version parameter has lost");
  const std::string version = ver->second;
  auto fail = [](const std::string& key, const std::string& why) {
    return Fail(fmt::format("decode and decrypt value {}, ERROR: {}", key, why));
  };
  // In versions 1 to 4 the values are read without a prefix: these two passwords are taken as
  // enciphered in full and the others as plain text.
  if (IsOldVersion(version)) {
    for (const char* key : {"wendle.datasource.password", "server.ssl.key-store-password"}) {
      auto it = map.find(key);
      if (it == map.end()) continue;
      auto plain = aes.DecodeAndDecrypt(version, it->second);
      if (!plain) return fail(it->first, plain.error());
      it->second = std::move(*plain);
    }
    return {};
  }
  for (auto& [key, value] : map) {
    // Raw bytes could happen to begin with one of the prefixes and would then be decoded a second
    // time.
    if (key == "zomi.system.info") continue;  // already raw key bytes
    if (StartsWith(value, "ENC:")) {
      auto plain = aes.DecodeAndDecrypt(version, std::string_view(value).substr(4));
      if (!plain) return fail(key, plain.error());
      value = std::move(*plain);
    }
    // Tested on the result of the step above, so deciphered text that begins with "B64:" is
    // decoded as well. ProtectedText depends on this order.
    if (StartsWith(value, "B64:")) {
      auto plain = Base64Decode(std::string_view(value).substr(4));
      if (!plain) return fail(key, plain.error());
      value = std::move(*plain);
    }
  }
  return {};
}

Status AppendParameters(ConfigProperties& map) {
  auto ver = map.find("zomi.system.version");
  if (ver == map.end()) return Fail("system version parameter has lost");
  const std::string version = ver->second;
  if (!IsOldVersion(version)) return {};
  KLOG("[appendParameters] Enable wyx.client.cloudian.enabled for version {}", version);
  // Overrides whatever the old file said. The version it came from is kept under a key of its own
  // below, because Save writes version 8 in its place.
  map["wyx.client.cloudian.enabled"] = "true";
  if (version == "1" || version == "2") {
    KLOG("[appendParameters] Generate Token for version {}\n", version);
    map["zomi.system.token"] = NewRandomUUID();
  }
  map["zomi.system.version.from"] = version;
  return {};
}

// Escapes line breaks, quotes and backslashes, so that a refused key stays on one line of the
// message.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '"' || c == '\\') (out += '\\') += c;
    else out += c;
  }
  return out + "\"";
}

bool HasBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The reader decodes a deciphered value that begins with "B64:" once more, so such a protected
// value is enciphered in its encoded form: every reader of the file gets the value back as it was.
std::string ProtectedText(std::string_view value) {
  // For example, "B64:x" becomes "B64:QjY0Ong=" before it is enciphered; Load deciphers that, sees
  // the prefix, decodes once and has "B64:x" again.
  if (!StartsWith(value, "B64:")) return std::string(value);
  return "B64:" + Base64Encode(value);
}

// Padded base64 takes four characters for each started group of three bytes: 16 bytes give (16 +
// 2) / 3 * 4 = 24, the division rounding down.
size_t Base64Size(size_t n) { return (n + 2) / 3 * 4; }

}  // namespace

bool IsOldVersion(std::string_view v) { return v == "1" || v == "2" || v == "3" || v == "4"; }

bool IsPrivacyKey(std::string_view key) {
  for (auto k : kPrivacyKeys)
    if (k == key) return true;
  // The middle part of these keys varies, so they are matched by both ends.
  return (StartsWith(key, "wyx.extension.") && EndsWith(key, ".secret")) ||
         (StartsWith(key, "wyx.platform.") && EndsWith(key, ".password"));
}

std::string_view SectionOf(std::string_view key) {
  for (const auto& s : Sections())
    for (auto k : s.keys)
      if (k == key) return s.title;
  // Has to be a title in Sections as well: Save prints only those, and lines collected under
  // another title would be lost.
  return "[Other]";
}

std::string NewRandomUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // Room for the 36 characters of a UUID and the closing NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// The order of the steps matters: the master key must be set before values are deciphered, and the
// parameters are added to decoded values. After a failure the map may be partly filled or partly
// decoded and shouldn't be used.
Status FileSystemStore::Load(ConfigProperties& map, AESService& aes) const {
  if (auto r = ReadEntries(path_, map); !r) return r;
  if (auto r = LoadMasterKey(map, aes); !r) {
    KLOG("[Load] Failed to load master key from raw configuration, ERROR: {}", r.error());
    return Fail(fmt::format("load master key from raw configuration, ERROR: {}", r.error()));
  }
  if (auto r = ConvertValues(map, aes); !r) {
    KLOG("[Load] Failed to decrypt raw configuration, ERROR: {}", r.error());
    return Fail(fmt::format("decrypt raw configuration, ERROR: {}", r.error()));
  }
  if (auto r = AppendParameters(map); !r) {
    KLOG("[Load] Failed to append parameters into configuration, ERROR: {}", r.error());
    return Fail(fmt::format("append parameters into configuration, ERROR: {}", r.error()));
  }
  return {};
}

// Has to run before Save replaces the file. The link shares the file's data, and the rename in
// Save puts a new file at the path, which leaves the old one to the backup.
Status FileSystemStore::Backup(const std::string& backup_path) const {
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) {
    KLOG("[Backup] Configuration file does not need to backup as the file is no exist.");
    return Fail("configuration file does not need to backup as the file is no exist.");
  }
  auto fail = [&](const std::string& cause) {
    KLOG("[Backup] Failed to backup file {}, ERROR: {}", path_, cause);
    return Fail(fmt::format("back up file, ERROR: {}", cause));
  };
  // A hard link under a temporary name, renamed over the backup: the file itself never goes
  // away, and the backup is always whole.
  std::string tmp = backup_path + ".tmp-" + NewRandomUUID().substr(0, 8);
  // Where linking fails, for instance on a file system without hard links, the content is copied,
  // again through a temporary file and a rename.
  if (::link(path_.c_str(), tmp.c_str()) != 0) {
    auto data = common::sysfile::ReadWholeFile(path_);
    if (!data) return fail(OpError(data.error().op, path_, data.error().err));
    auto w = WriteFileAtomic(backup_path, *data, 0600);
    if (!w) return fail(w.error().cause);
    return {};
  }
  if (::rename(tmp.c_str(), backup_path.c_str()) != 0) {
    // Kept first, because unlink may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(OpError("rename", tmp, err));
  }
  // When the backup already is this file (a save that failed after its backup leaves that),
  // the rename does nothing and the temporary name stays: remove it.
  ::unlink(tmp.c_str());
  return {};
}

namespace {

// The value's text as Save writes it; enciphered and encoded values are base64 after a prefix.
std::string WrittenText(std::string_view key, std::string_view value) {
  const bool encoded = key == "zomi.system.info" || key == "wyx.db.crypto.master-key";
  // Base64 has no spaces or line breaks, so this short text splits just as the real one would. The
  // real length is checked apart, in CheckEntry.
  if (encoded || IsPrivacyKey(key)) return "B64:AAAA";
  return std::string(value);
}

// Splits a written line as ReadEntries does.
bool SplitLine(std::string_view key, std::string_view text, std::string_view& got_key,
               std::string_view& got_value, std::string& line) {
  // The caller owns the line because both views point into it; with a local string they would
  // dangle.
  line = std::string(key) + std::string(kSep) + std::string(text);
  std::string_view view = line;
  if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
  return SplitEntry(view, got_key, got_value);
}

}  // namespace

// Gives the key Load would see, or nothing when the line doesn't split into two parts. Key "a ="
// with value "b" makes the line "a = = b", which splits right after "a": the key reads back as "a"
// and the value as "= b".
std::optional<std::string> FileSystemStore::ReadBackKey(std::string_view key, std::string_view value) {
  std::string line;
  std::string_view k, v;
  if (!SplitLine(key, WrittenText(key, value), k, v, line)) return std::nullopt;
  return std::string(k);
}

bool FileSystemStore::ReadsBack(std::string_view key, std::string_view value) {
  // Line breaks are tested apart because the splitter works on a single line and wouldn't notice
  // them.
  if (HasBreak(key)) return false;
  const std::string text = WrittenText(key, value);
  if (HasBreak(text)) return false;
  std::string line;
  std::string_view k, v;
  return SplitLine(key, text, k, v, line) && k == key && v == text;
}

Status FileSystemStore::CheckEntry(std::string_view key, std::string_view value) {
  // A key is named in full unless it is itself what is too long.
  auto name = [&] {
    return key.size() <= 80 ? std::string(key) : fmt::format("{}... ({} bytes)", key.substr(0, 64), key.size());
  };
  if (HasBreak(key))
    return Fail(fmt::format("refuse to save key {}: a key must not contain a line break",
                            Quoted(name())));
  if (key.find(kSep) != std::string::npos)
    return Fail(fmt::format("refuse to save key {}: a key must not contain \" = \"", name()));
  const bool encoded = key == "zomi.system.info" || key == "wyx.db.crypto.master-key";
  // Protected and encoded values skip these tests: they are written as base64, which hides line
  // breaks, separators and prefixes.
  if (!encoded && !IsPrivacyKey(key)) {
    if (HasBreak(value))
      return Fail(fmt::format("refuse to save value of {}: a value must not contain a line break",
                              name()));
    if (value.find(kSep) != std::string::npos)
      return Fail(fmt::format("refuse to save value of {}: a value must not contain \" = \"", name()));
    // Load would take such a plain value for an enciphered or encoded one, and either change it or
    // fail.
    if (StartsWith(value, "ENC:") || StartsWith(value, "B64:"))
      return Fail(fmt::format(
          "refuse to save value of {}: a plain value must not begin with \"ENC:\" or \"B64:\"",
          name()));
  }
  // Whatever else the line holds, it must split back into this very key and value.
  if (!ReadsBack(key, value)) {
    std::optional<std::string> as = ReadBackKey(key, value);
    if (as && *as != key)
      return Fail(fmt::format("refuse to save key {}: the properties file would read it back as the key {}",
                              name(), Quoted(*as)));
    return Fail(fmt::format("refuse to save {}: its line in the properties file would not read back as this "
                            "key and value",
                            name()));
  }
  // Encoded and enciphered values are written as "B64:" or "ENC:" and base64 of the same length
  // (the cipher keeps the length); a protected value beginning with "B64:" is encoded first.
  size_t written = value.size();
  // A protected value of 10 bytes beginning with "B64:" grows to 4 + 16 = 20 in its encoded form,
  // and to 4 + 28 = 32 as written.
  if (IsPrivacyKey(key))
    written = 4 + Base64Size(StartsWith(value, "B64:") ? 4 + Base64Size(value.size()) : value.size());
  else if (encoded)
    written = 4 + Base64Size(value.size());
  // The final 1 is the newline. ReadEntries counts without it and refuses kMaxLine bytes or more,
  // so a total of exactly kMaxLine still loads.
  size_t line = key.size() + kSep.size() + written + 1;
  if (line > kMaxLine) {
    // True when the key wouldn't fit even with an empty value; the message then names the key as
    // the cause, not the value.
    const bool key_alone = key.size() + kSep.size() + 1 > kMaxLine;
    return Fail(fmt::format("refuse to save {} {}: its line in the properties file would take {} bytes, "
                            "more than the limit of {} bytes",
                            key_alone ? "key" : "value of", name(), line, kMaxLine));
  }
  return {};
}

// Changes nothing and stops at the first refused entry, so callers can check a whole batch before
// they set any of it.
Status FileSystemStore::CheckEntries(const ConfigProperties& map) {
  for (const auto& [key, value] : map)
    if (auto r = CheckEntry(key, value); !r) return r;
  return {};
}

// Adds to the caller's map: a missing master key is generated and a missing database key taken
// from the default. Both stay there even when the write fails, so a repeated Save uses the same
// ones.
Status FileSystemStore::Save(ConfigProperties& map, AESService& aes,
                             const std::string& db_default_key) const {
  if (auto r = CheckEntries(map); !r) {
    KLOG("[Save] Failed to check configuration, ERROR: {}", r.error());
    return r;
  }
  auto master = map.find("zomi.system.info");
  if (master == map.end()) {
    KLOG("Generate MasterKey");
    auto key = NewRandomKey(16);
    if (!key) {
      std::string cause = fmt::format("generate master key, ERROR: {}", key.error());
      KLOG("[Save] Failed to get master key, ERROR: {}", cause);
      return Fail(fmt::format("get master key, ERROR: {}", cause));
    }
    master = map.emplace("zomi.system.info", std::move(*key)).first;
  }
  // Comes before the loop because values must be enciphered with the key that goes into the same
  // file; otherwise Load couldn't decipher them.
  aes.SetMasterKey(master->second);
  auto db_key = map.find("wyx.db.crypto.master-key");
  if (db_key == map.end() && !db_default_key.empty())
    db_key = map.emplace("wyx.db.crypto.master-key", db_default_key).first;

  std::map<std::string_view, std::string> sections;
  std::string& system = sections["[System]"];
  // Written as 8 whatever version the map holds, since the values below carry prefixes, which Load
  // doesn't look for in versions 1 to 4.
  system += "zomi.system.version = 8\n";
  system += fmt::format("zomi.system.info = B64:{}\n", Base64Encode(master->second));
  if (db_key != map.end())
    system += fmt::format("wyx.db.crypto.master-key = B64:{}\n", Base64Encode(db_key->second));
  else
    KLOG("[Save] wyx.db.crypto.master-key is absent and no default database key is set: "
         "the entry is left out");
  for (const auto& [key, value] : map) {
    if (Skipped(key)) continue;
    std::string text = value;
    if (IsPrivacyKey(key)) {
      auto enc = aes.EncryptAndEncode(ProtectedText(value));
      if (!enc) {
        KLOG("[Save] Failed to encrypt and encode value {}, ERROR: {}", key, enc.error());
        return Fail(fmt::format("encrypt and encode value {}, ERROR: {}", key, enc.error()));
      }
      text = "ENC:" + *enc;
    }
    sections[SectionOf(key)] += fmt::format("{} = {}\n", key, text);
  }
  std::string out = fmt::format("{}\n", kConfigHeader);
  // A section without lines gets an empty text here, so its title is still printed.
  for (const auto& s : Sections()) out += fmt::format("\n{}\n{}", s.title, sections[s.title]);

  // Mode 0600 limits the file to its owner, as it holds the master key.
  auto w = WriteFileAtomic(path_, out, 0600);
  if (!w) {
    if (w.error().at_open) {
      KLOG("[Save] Failed to open file {}, ERROR: {}", path_, w.error().cause);
      return Fail(fmt::format("open file {}, ERROR: {}", path_, w.error().cause));
    }
    KLOG("[Save] Failed to write configuration string into file system, ERROR: {}",
         w.error().cause);
    return Fail(
        fmt::format("write configuration string into file system, ERROR: {}", w.error().cause));
  }
  return {};
}

// Removes files and whole directories whose names begin with one of the prefixes, and goes on
// after a failure. An empty prefix would match every name, and a bare file name would match the
// file itself along with its ".tmp-" leftovers.
void RemoveLeftovers(const std::string& folder, std::initializer_list<std::string_view> prefixes) {
  auto names = common::sysfile::SortedNames(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    for (std::string_view prefix : prefixes) {
      if (!name.starts_with(prefix)) continue;
      std::error_code ec;
      std::filesystem::remove_all(folder + "/" + name, ec);
      if (ec) KLOG("Failed to remove the leftover {}/{}, ERROR: {}", folder, name, ec.message());
      break;
    }
  }
}

// Writes beside the target and renames over it, so a reader sees the old content or the new, not a
// part. The temporary file is in the target's folder because rename doesn't work across file
// systems. After an error the target still has its old content.
std::expected<void, AtomicWriteError> WriteFileAtomic(const std::string& path,
                                                      std::string_view content, unsigned mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  // mkstemp puts the chosen name into tmp in place, so later steps use the real one. Only a
  // failure here sets at_open, by which Save picks its message.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(AtomicWriteError{true, OpError("open", tmp, errno)});
  // Callers build the cause first, so errno is read before close and unlink can change it.
  auto fail = [&](std::string cause) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteError{false, std::move(cause)});
  };
  // mkstemp creates the file with its own mode; fchmod sets the requested one regardless of the
  // umask.
  if (::fchmod(fd, mode) != 0) return fail(OpError("chmod", tmp, errno));
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(OpError("write", tmp, errno));
    // A write may take only part of the data, and the loop goes on with what is left.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data must be on disk before the rename, or a crash could leave the target's name on an
  // empty or cut file.
  if (::fsync(fd) != 0) return fail(OpError("sync", tmp, errno));
  // Doesn't go through fail, which would close the descriptor again: after a failed close, its
  // number may already belong to a file opened by another thread.
  if (::close(fd) != 0) {
    fd = -1;
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteError{false, OpError("close", tmp, err)});
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteError{false, OpError("rename", tmp, err)});
  }
  // Syncs the folder so that the rename itself outlasts a crash. A failure isn't reported, as the
  // new content is already in place. The path "conf" gives ".", and "/etc/conf" gives "/etc/".
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace yub::keeper::service
