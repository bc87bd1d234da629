// The records plrclient exchanges with Pellory: its error record, the session and version
// records, the `Date` text form, tokens with an expiry (`ExpString`), and the resource records of
// defined entities, tasks, organisations, apps, roles, users, UI plug-ins and media. JSON keys are
// Pellory's; the mapping lives in types.cc. Plain values: one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/base/context.h"
#include "operator/base/errors.h"
#include "operator/plrclient/json_value.h"

namespace yub::op::plrclient {

using Duration = std::chrono::nanoseconds;
// Field name to value; conditions joined as FIQL "and".
using Filters = std::map<std::string, std::string>;

struct Reference {
  std::string id;
  std::string name;
  bool empty() const { return id.empty() && name.empty(); }
};

// Pellory's REST error record; the error value of every non-2xx answer.
struct Error {
  std::string StackTrace;
  std::string Message;
  std::int64_t MajorErrorCode = 0;
  std::string MinorErrorCode;

  std::string Text() const;  // "[%d %s] %s"
};
// The record as an error value: As<Error>() finds it.
base::Error MakeError(Error record);

// A failed Pellory task: its own kind, carrying the task's error record, so that a search for an
// answer's Error does not find it. Its text is the record's.
struct TaskFailure {
  Error record;
};
base::Error MakeTaskFailure(Error record);

// A point in time written as 2006-01-02T15:04:05.000Z or with an offset as -0700.
class Date {
 public:
  Date() = default;  // unset
  // Fails with the parse error when the text does not have the form.
  static base::Result<Date> Parse(std::string_view text);
  static Date FromUnixMillis(std::int64_t millis, int offset_minutes = 0);

  bool IsSet() const { return set_; }
  std::string String() const;
  std::int64_t Unix() const;  // whole seconds since 1970-01-01 00:00 UTC
  friend bool operator==(const Date&, const Date&) = default;

 private:
  std::int64_t millis_ = 0;  // since the epoch, UTC
  int offset_ = 0;           // minutes east of UTC
  bool set_ = false;
};

// A token text with an expiry: V is the Authorization header's value.
class ExpString {
 public:
  using ClockFn = std::function<base::Clock::time_point()>;
  ExpString() = default;  // no token: expired
  // Expires `ttl` after now on `clock` (the steady clock when empty).
  static ExpString NewExpString(std::string v, Duration ttl, ClockFn clock = {});

  const std::string& V() const { return v_; }
  bool Held() const { return held_; }
  // No token, or its lifetime has passed. Never blocks.
  bool Expired() const;

 private:
  std::string v_;
  bool held_ = false;
  base::Clock::time_point expiry_{};
  ClockFn clock_;
};

struct VersionInfo {
  std::string version;
  bool deprecated = false;
  // version cut right after its first "-alpha" (39.0.0-alpha-7 -> 39.0.0-alpha).
  std::string String() const;
};

struct SupportedVersions {
  std::vector<VersionInfo> versionInfo;
  VersionInfo alphaVersion;  // empty version when none is announced
  // The alpha version when asked for and announced, else the highest listed; none when the
  // list is empty.
  std::optional<VersionInfo> Latest(bool alpha) const;
};

// --- defined entities, behaviors, tasks, organisations ---

struct DefinedEntity {
  std::string ID;
  std::string EntityType;
  std::string Name;
  std::string ExternalID;
  // The body. In a list, a discarded value (is_discarded()) when the record nested too deep to
  // be read; such an entity is refused by UpdateDefinedEntity.
  JsonValue Entity;
  std::string State;
  std::optional<Reference> Owner;
  std::optional<Reference> Org;
  std::string Message;

  // The entity tag of the answer that delivered it; sent as If-Match on update.
  const std::string& ETag() const { return etag; }
  void SetETag(std::string tag) { etag = std::move(tag); }
  std::string etag;
};

struct DefinedEntityInterface {
  std::string vendor, id, name, nss, version;
  bool readonly = false;
};

struct DefinedEntityType {
  std::string vendor, id, name, description, label, nss;
  JsonValue schema;
  std::string version;
  JsonValue inheritedVersion;
  JsonValue externalId;
  std::vector<std::string> interfaces;
  bool readonly = false;
  JsonValue hooks;
};

struct BehaviorExecution {
  std::string type;  // a BehaviorExecutionType
  std::string id;
  JsonValue execution_properties;
};

struct Behavior {
  std::string id, name, description;
  BehaviorExecution execution;
};

struct BehaviorAccessGrant {
  std::string behaviorId;
  std::string accessLevelId;
};

struct AccessControl {
  std::string id;
  std::optional<Reference> tenant;
  std::string grantType;
  std::optional<std::string> objectId;
  std::string accessLevelId;
  std::string memberId;
};

struct TaskResult {
  std::string resultContent;
  Reference resultReference;
};

struct Task {
  std::string id;
  std::optional<Reference> owner;
  std::string status;
  std::optional<TaskResult> result;
  std::optional<Error> error;
};

struct Org {
  std::string id, name;
};

// --- further operations ---

struct KubernetesContext {
  std::string clusterId, namespace_, deploymentState;  // namespace_: JSON key "namespace"
  bool paused = false;
  std::int64_t revision = 0;
};

struct PackageInfo {
  std::string type, version, customValuesChecksum;
};

struct App {
  std::string id, name;
  std::optional<Reference> owner, org;
  std::string appTemplateId;
  std::optional<KubernetesContext> kubernetes;
  std::optional<PackageInfo> packageInfo;
  Date creationDate, lastUpdateDate, requestedDeletionDate;
  std::string status;
};

struct KubernetesResourceStatus {
  std::string resourceType, name, kind, apiVersion;
  std::map<std::string, std::string> data;
};

struct GlobalRole {
  std::string bundleKey, description, id, name;
  bool publishAll = false, readOnly = false;
};

struct RightsBundle {
  std::string bundleKey, description, id, name;
  bool publishAll = false, readOnly = false;
};

struct Role {
  std::string bundleKey, description, id, name;
  bool readOnly = false;
};

struct Right {
  std::string id, name, description, bundleKey, category, serviceNamespace, rightType;
  std::vector<Reference> impliedRights;
};

struct User {
  std::string id, username, password;
  bool enabled = false;
  std::string providerType;
  std::vector<Reference> roleEntityRefs;
  std::optional<Reference> orgEntityRef;
  std::string description, email, fullName, nameInSource;
  std::int64_t deployedVmQuota = 0, storedVmQuota = 0;
  bool isGroupRole = false;
};

struct OIDCRelyingParty {
  std::string id, clientName, clientId, clientSecret;
  std::vector<std::string> redirectUris, scope;
};

struct UIPluginMetadata {
  std::string pluginName, vendor, description, version, license, link;
  bool tenant_scoped = false, provider_scoped = false, enabled = false;
};

struct UploadMetadata {
  std::string id, plugin_status, resourcePath;
};

struct UIPlugin : UIPluginMetadata, UploadMetadata {};

struct Link {
  std::string id, name, type, href, rel;
};

struct File {
  std::string name;
  std::vector<Link> link;
  std::int64_t size = 0;
};

struct FilesList {
  std::vector<File> file;
};

struct Media {
  std::string id, href, name;
  std::vector<Link> link;
  std::optional<FilesList> files;
};

// The text after the last ":" (or the whole text), and after the last "/".
std::string URNToUUID(std::string_view urn);
std::string URLToUUID(std::string_view url);

}  // namespace yub::op::plrclient
