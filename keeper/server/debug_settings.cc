/*
 * Gives free-form access to configuration keys while holding back a guarded set. DebugList filters
 * the whole configuration into one JSON object, and DebugSetting switches on the request type to
 * set, read or delete a single key. Both rest on the same predicates, which join a fixed list,
 * prefix and suffix patterns and the service's own privacy test. A change goes into the
 * ConfigService first and reaches the file through the Save that follows. Nothing is kept here
 * between calls.
 */
#include "keeper/server/debug_settings.h"

#include <array>

#include "common/encoding/utf8.h"
#include "common/gojson/go_json.h"
#include "keeper/service/config.h"
#include "keeper/service/file_store.h"
#include "keeper/service/log.h"

namespace yub::keeper::server {
namespace {

using service::Fail;

// Entries are compared whole and by exact case, so "yub.host" is held back and "yub.host2" is not.
// The stated size must equal the number of entries: with more entries it does not compile, and
// with fewer the tail fills with empty views that would match an empty key.
constexpr std::array<std::string_view, 60> kForbidToChangeByDebug{
    "zomi.system.token", "zomi.system.info", "zomi.system.version.from", "zomi.system.version",
    "zomi.system.endpoint.url", "zomi.system.endpoint.username", "zomi.system.endpoint.password",
    "zomi.system.endpoint.region",
    "server.ssl.key-store-password", "server.ssl.enabled", "server.ssl.key-alias", "server.ssl.key-store",
    "server.ssl.key-store-type",
    "wendle.datasource.url", "wendle.datasource.username", "wendle.datasource.password",
    "wyx.plr-endpoint.url", "wyx.plr-endpoint.username", "wyx.plr-endpoint.password",
    "wyx.plr-endpoint.api-token", "wyx.plr-endpoint.ssl-signature", "wyx.plr-endpoint.ssl-fingerprint",
    "wyx.client.cloudian.admin.endpoint", "wyx.client.cloudian.admin.username",
    "wyx.client.cloudian.admin.password", "wyx.client.cloudian.console.endpoint",
    "wyx.client.cloudian.console.username", "wyx.client.cloudian.console.secretKey",
    "wyx.client.cloudian.s3.endpoint", "wyx.client.cloudian.iam.endpoint", "wyx.client.cloudian.enabled",
    "wyx.client.cloudian.admin.ssl-signature", "wyx.client.cloudian.admin.ssl-fingerprint",
    "wyx.client.cloudian.console.ssl-signature", "wyx.client.cloudian.console.ssl-fingerprint",
    "wyx.client.cloudian.s3.ssl-signature", "wyx.client.cloudian.s3.ssl-fingerprint",
    "wyx.client.cloudian.iam.ssl-signature", "wyx.client.cloudian.iam.ssl-fingerprint",
    "wyx.client.ecs.admin.endpoint", "wyx.client.ecs.admin.username", "wyx.client.ecs.admin.password",
    "wyx.client.ecs.console.endpoint", "wyx.client.ecs.s3.endpoint", "wyx.client.ecs.enabled",
    "wyx.client.ecs.admin.ssl-signature", "wyx.client.ecs.admin.ssl-fingerprint",
    "wyx.client.ecs.console.ssl-signature", "wyx.client.ecs.console.ssl-fingerprint",
    "wyx.client.ecs.s3.ssl-signature", "wyx.client.ecs.s3.ssl-fingerprint",
    "wyx.client.amazon.enabled", "wyx.region", "wyx.client.amazon.access-key", "wyx.client.amazon.secret-key",
    "halvek.fidu.ui-plugin", "yub.host", "wyx.ruvo-services", "yubJavaOptions", "wyx.db.crypto.master-key",
};

// A family of keys fixed at both ends with a free middle. The views point at string literals, so
// nothing is owned.
struct Pattern {
  std::string_view prefix, suffix;
};
// "wyx.platform.abc.enabled" matches the first row whatever stands for "abc", dots included.
constexpr std::array<Pattern, 5> kForbidToChangeFormat{{
    {"wyx.platform.", ".enabled"},
    {"wyx.platform.", ".admin.endpoint"},
    {"wyx.platform.", ".admin.username"},
    {"wyx.platform.", ".admin.password"},
    {"wyx.platform.", ".s3.endpoint"},
}};

bool InList(std::string_view key) {
  for (auto k : kForbidToChangeByDebug) {
    if (k == key) return true;
  }
  return false;
}

bool MatchesPattern(std::string_view key) {
  for (const Pattern& p : kForbidToChangeFormat) {
    // The length test stops prefix and suffix from sharing a dot. "wyx.platform.enabled" has 20
    // characters and passes both the start and the end test, but 13 + 8 = 21 are needed, so it
    // does not match.
    if (key.size() >= p.prefix.size() + p.suffix.size() && key.starts_with(p.prefix) && key.ends_with(p.suffix)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsBuiltInKey(std::string_view key) { return InList(key) || MatchesPattern(key); }

// DebugList and all three operations of DebugSetting decide through this function, so a key added
// to the list or the patterns is held back everywhere at once.
bool IsGuardedKey(std::string_view key) { return IsBuiltInKey(key) || service::IsPrivacyKey(key); }

service::Result<messages::OperateReply> DebugList(service::ConfigService& store) {
  KLOG("{} function has been called by CLI to {}", "DebugList",
       "get all parameters in keeper(exclude built-in parameters)");
  // The ordered map hands the keys to the JSON writer sorted, whatever order the store yields them
  // in.
  std::map<std::string, std::string> listed;
  for (const auto& [key, value] : store.GetAllConfig()) {
    // Keys of the fixed list are skipped with a log line. Those caught by a pattern or the privacy
    // test fall to the next check and are skipped silently.
    if (InList(key)) {
      KLOG("[DebugList] Parameter is not allowed to list: {}", key);
      continue;
    }
    if (IsGuardedKey(key)) continue;
    listed[key] = value;
  }
  messages::OperateReply rep;
  rep.set_code(200);
  rep.set_message(gojson::Object(listed));
  return rep;
}

service::Result<messages::DebugBody> DebugSetting(service::ConfigService& store, const messages::DebugBody& req) {
  KLOG("{} function has been called by CLI to {}", "DebugSetting",
       "set parameters into configuration file via keeper");
  // The reply starts as an echo of the request. Its type turns to Ret on success, and each failure
  // returns an error instead of this message.
  messages::DebugBody rep;
  rep.set_key(req.key());
  rep.set_type(req.type());
  const std::string& key = req.key();
  if (key.empty()) return Fail(kKeyEmpty);
  // "zomi.system.info " would pass the built-in check and be written as a key of its own.
  if (common::encoding::HasControlOrEdgeSpace(key)) {
    // The key is left out of this line, since a line break or other control character in it would
    // end up in the log.
    KLOG("[DebugSetting] Refused a key with white space at an end or a control character");
    return Fail(kKeyMalformed);
  }
  switch (req.type()) {
    case messages::DebugBody::Set: {
      // The key is judged as the next load will read it back ("yub.host =" reads as "yub.host").
      const std::optional<std::string> read_back = service::FileSystemStore::ReadBackKey(key, req.value());
      // Both spellings are tested, the one sent and the one the file would give back. When there
      // is no read-back key, the sent one decides alone.
      if (IsGuardedKey(key) || (read_back && IsGuardedKey(*read_back))) {
        KLOG("[DebugSetting] Failed to set parameter {}, ERROR: {}", key, kKeyForbidden);
        return Fail(kKeyForbidden);
      }
      // A value the file cannot carry would make every later save fail: refuse it up front.
      if (auto ok = service::FileSystemStore::CheckEntries({{key, req.value()}}); !ok) {
        // The store has not been touched yet, so a refusal here leaves the configuration as it
        // was.
        KLOG("[DebugSetting] Failed to set parameter {}, ERROR: {}", key, ok.error());
        return Fail(ok.error());
      }
      // Save runs only once the value was accepted. The variable ends up with the error of
      // whichever step failed, so one branch answers for both.
      auto saved = store.SetConfigValue(key, req.value());
      if (saved) saved = store.Save();
      if (!saved) {
        KLOG("[DebugSetting] Failed to save configurations to file system, ERROR: {}", saved.error());
        return Fail(saved.error());
      }
      rep.set_value(req.value());
      rep.set_type(messages::DebugBody::Ret);
      // The key is logged without its value.
      KLOG("[DebugSetting] Set K:{} successfully", key);
      return rep;
    }
    case messages::DebugBody::Get: {
      // Built-in keys hold secrets and the settings of other commands: not read back here.
      if (IsGuardedKey(key)) {
        KLOG("[DebugSetting] Failed to get parameter {}, ERROR: {}", key, kKeyForbidden);
        return Fail(kKeyForbidden);
      }
      // The checked lookup tells a missing key from one stored with an empty value: the first is
      // an error, the second a normal reply with an empty value.
      auto value = store.GetConfigValueWithCheck(key);
      if (!value) return Fail(service::kKeyNotExist);
      rep.set_value(*value);
      rep.set_type(messages::DebugBody::Ret);
      KLOG("[DebugSetting] Get K:{} successfully", key);
      return rep;
    }
    case messages::DebugBody::Del: {
      // Tested before the delete, so a guarded key is never removed from the store, not even in
      // memory.
      if (IsGuardedKey(key)) return Fail(kKeyForbidden);
      // The caller gets the "not exist" text whatever the store reported; the store's own error
      // goes to the log.
      if (auto deleted = store.DelConfigValue(key); !deleted) {
        KLOG("[DebugSetting] Failed to delete key {}, ERROR: {}", key, deleted.error());
        return Fail(service::kKeyNotExist);
      }
      if (auto saved = store.Save(); !saved) {
        KLOG("[DebugSetting] Failed to save configurations to file system, ERROR: {}", saved.error());
        return Fail(saved.error());
      }
      rep.set_type(messages::DebugBody::Ret);
      KLOG("[DebugSetting] Delete K:{} successfully", key);
      return rep;
    }
    // Ret marks replies, so a request that carries it ends here as well.
    default:
      return Fail(kNotSupportOperation);
  }
}

}  // namespace yub::keeper::server
