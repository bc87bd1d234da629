#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "operator/base/jsonmap.h"
#include "operator/plrclient/internal.h"

namespace yub::op::plrclient {

// --- JsonValue ---

JsonValue::JsonValue() : v_(std::make_unique<json>()) {}
JsonValue::JsonValue(const json& value) : v_(std::make_unique<json>(value)) {}
JsonValue::~JsonValue() = default;
JsonValue::JsonValue(const JsonValue& other) : v_(std::make_unique<json>(*other.v_)) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
  *v_ = *other.v_;
  return *this;
}
JsonValue::JsonValue(JsonValue&& other) noexcept : v_(std::make_unique<json>()) { v_.swap(other.v_); }
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  v_.swap(other.v_);
  return *this;
}
bool JsonValue::empty() const {
  return v_->is_null() || ((v_->is_object() || v_->is_array() || v_->is_string()) && v_->empty()) ||
         (v_->is_string() && v_->get_ref<const std::string&>().empty());
}

// --- error records ---

std::string Error::Text() const {
  return fmt::format("[{} {}] {}", MajorErrorCode, MinorErrorCode, Message);
}

base::Error MakeError(Error record) {
  std::string text = record.Text();
  return base::Error::Of(std::move(record), std::move(text));
}

base::Error MakeTaskFailure(Error record) {
  std::string text = record.Text();
  return base::Error::Of(TaskFailure{std::move(record)}, std::move(text));
}

// --- Date ---

namespace {

constexpr const char* kDateLayout = "2006-01-02T15:04:05.000Z0700";

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

unsigned DaysIn(std::int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

base::Result<Date> Date::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Errorf("parsing time \"{}\" as \"{}\": {}", text, kDateLayout, why));
  };
  size_t pos = 0;
  auto digits = [&](size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto lit = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int y, mo, d, h, mi, s, ms;
  if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d) || !lit('T') ||
      !digits(2, h) || !lit(':') || !digits(2, mi) || !lit(':') || !digits(2, s)) {
    return fail("not of the form");
  }
  if (!lit('.') || !digits(3, ms)) return fail("cannot parse milliseconds as \".000\"");
  int offset = 0;
  if (lit('Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(2, oh) || !digits(2, om)) return fail("cannot parse zone as \"Z0700\"");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = sign * (oh * 60 + om);
  } else {
    return fail("cannot parse zone as \"Z0700\"");
  }
  if (pos != text.size()) return fail(fmt::format("extra text: \"{}\"", text.substr(pos)));
  if (mo < 1 || mo > 12) return fail("month out of range");
  if (d < 1 || static_cast<unsigned>(d) > DaysIn(y, mo)) return fail("day out of range");
  if (h > 23 || mi > 59 || s > 59) return fail("time out of range");
  std::int64_t local = ((DaysFromCivil(y, mo, d) * 24 + h) * 60 + mi) * 60 + s;
  Date out;
  out.millis_ = (local - static_cast<std::int64_t>(offset) * 60) * 1000 + ms;
  out.offset_ = offset;
  out.set_ = true;
  return out;
}

Date Date::FromUnixMillis(std::int64_t millis, int offset_minutes) {
  Date out;
  out.millis_ = millis;
  out.offset_ = offset_minutes;
  out.set_ = true;
  return out;
}

std::string Date::String() const {
  std::int64_t local_ms = millis_ + static_cast<std::int64_t>(offset_) * 60000;
  std::int64_t secs = local_ms >= 0 ? local_ms / 1000 : (local_ms - 999) / 1000;
  int ms = static_cast<int>(local_ms - secs * 1000);
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int sod = static_cast<int>(secs - days * 86400);
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", y, m, d, sod / 3600,
                                sod / 60 % 60, sod % 60, ms);
  if (offset_ == 0) return out + "Z";
  int a = offset_ < 0 ? -offset_ : offset_;
  return out + fmt::format("{}{:02}{:02}", offset_ < 0 ? '-' : '+', a / 60, a % 60);
}

std::int64_t Date::Unix() const { return millis_ >= 0 ? millis_ / 1000 : (millis_ - 999) / 1000; }

// --- ExpString ---

ExpString ExpString::NewExpString(std::string v, Duration ttl, ClockFn clock) {
  ExpString e;
  e.v_ = std::move(v);
  e.held_ = true;
  e.clock_ = std::move(clock);
  auto now = e.clock_ ? e.clock_() : base::Clock::now();
  e.expiry_ = now + std::chrono::duration_cast<base::Clock::duration>(ttl);
  return e;
}

bool ExpString::Expired() const {
  if (!held_) return true;
  auto now = clock_ ? clock_() : base::Clock::now();
  return now >= expiry_;
}

// --- versions ---

std::string VersionInfo::String() const {
  auto at = version.find("-alpha");
  return at == std::string::npos ? version : version.substr(0, at + 6);
}

// --- URNs ---

std::string URNToUUID(std::string_view urn) {
  auto at = urn.rfind(':');
  return std::string(at == std::string_view::npos ? urn : urn.substr(at + 1));
}

std::string URLToUUID(std::string_view url) {
  auto at = url.rfind('/');
  return std::string(at == std::string_view::npos ? url : url.substr(at + 1));
}

// --- JSON mapping ---

namespace {

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using base::jsonmap::Get;

void RequireObject(const json& j, const char* what) {
  base::jsonmap::RequireObject(j, fmt::format("a value of type {}", what));
}

template <class T>
bool Empty(const T& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.IsSet(); }) {
    return !v.IsSet();
  } else {
    return v == T{};
  }
}

// Written always.
template <class T>
void Put(json& j, const char* key, const T& v) {
  j[key] = v;
}
template <class T>
void Put(json& j, const char* key, const std::optional<T>& v) {
  j[key] = v ? json(*v) : json(nullptr);
}

// Omitted when empty.
template <class T>
void PutNE(json& j, const char* key, const T& v) {
  if (!Empty(v)) {
    if constexpr (requires { v.has_value(); }) {
      j[key] = *v;
    } else {
      j[key] = v;
    }
  }
}

json Object() { return json::object(); }

}  // namespace

void to_json(json& j, const JsonValue& v) { j = v.get(); }
void from_json(const json& j, JsonValue& v) { v.get() = j; }

void to_json(json& j, const Reference& v) {
  j = Object();
  PutNE(j, "id", v.id);
  PutNE(j, "name", v.name);
}
void from_json(const json& j, Reference& v) {
  RequireObject(j, "Reference");
  Get(j, "id", v.id);
  Get(j, "name", v.name);
}

void to_json(json& j, const Error& v) {
  j = Object();
  Put(j, "stackTrace", v.StackTrace);
  Put(j, "message", v.Message);
  Put(j, "majorErrorCode", v.MajorErrorCode);
  Put(j, "minorErrorCode", v.MinorErrorCode);
}
void from_json(const json& j, Error& v) {
  RequireObject(j, "Error");
  Get(j, "stackTrace", v.StackTrace);
  Get(j, "message", v.Message);
  Get(j, "majorErrorCode", v.MajorErrorCode);
  Get(j, "minorErrorCode", v.MinorErrorCode);
}

void to_json(json& j, const Date& v) { j = v.String(); }
void from_json(const json& j, Date& v) {
  if (!j.is_string()) throw DecodeError(fmt::format("json: cannot unmarshal {} into a Date", j.type_name()));
  auto d = Date::Parse(j.get_ref<const std::string&>());
  if (!d) throw DecodeError(d.error().Text());
  v = *d;
}

void to_json(json& j, const VersionInfo& v) {
  j = Object();
  Put(j, "version", v.version);
  Put(j, "deprecated", v.deprecated);
}
void from_json(const json& j, VersionInfo& v) {
  RequireObject(j, "VersionInfo");
  Get(j, "version", v.version);
  Get(j, "deprecated", v.deprecated);
}

void to_json(json& j, const SupportedVersions& v) {
  j = Object();
  Put(j, "versionInfo", v.versionInfo);
  Put(j, "alphaVersion", v.alphaVersion);
}
void from_json(const json& j, SupportedVersions& v) {
  RequireObject(j, "SupportedVersions");
  Get(j, "versionInfo", v.versionInfo);
  Get(j, "alphaVersion", v.alphaVersion);
}

void to_json(json& j, const SessionRecord& v) {
  j = Object();
  Put(j, "id", v.id);
  Put(j, "user", v.user);
  Put(j, "org", v.org);
  Put(j, "sessionIdleTimeoutMinutes", v.sessionIdleTimeoutMinutes);
}
void from_json(const json& j, SessionRecord& v) {
  RequireObject(j, "session");
  Get(j, "id", v.id);
  Get(j, "user", v.user);
  Get(j, "org", v.org);
  Get(j, "sessionIdleTimeoutMinutes", v.sessionIdleTimeoutMinutes);
}

void to_json(json& j, const OAuthToken& v) {
  j = Object();
  Put(j, "access_token", v.access_token);
  Put(j, "token_type", v.token_type);
  Put(j, "expires_in", v.expires_in);
}
void from_json(const json& j, OAuthToken& v) {
  RequireObject(j, "token");
  Get(j, "access_token", v.access_token);
  Get(j, "token_type", v.token_type);
  Get(j, "expires_in", v.expires_in);
}

void to_json(json& j, const Page& v) {
  j = Object();
  Put(j, "page", v.page);
  Put(j, "pageSize", v.pageSize);
  Put(j, "pageCount", v.pageCount);
  Put(j, "resultTotal", v.resultTotal);
  Put(j, "values", v.values);
}
void from_json(const json& j, Page& v) {
  RequireObject(j, "Page");
  Get(j, "page", v.page);
  Get(j, "pageSize", v.pageSize);
  Get(j, "pageCount", v.pageCount);
  Get(j, "resultTotal", v.resultTotal);
  Get(j, "values", v.values);
}

void to_json(json& j, const LegacyPage& v) {
  j = Object();
  Put(j, "page", v.page);
  Put(j, "pageSize", v.pageSize);
  Put(j, "total", v.total);
  PutNE(j, "record", v.record);
}
void from_json(const json& j, LegacyPage& v) {
  RequireObject(j, "LegacyPage");
  Get(j, "page", v.page);
  Get(j, "pageSize", v.pageSize);
  Get(j, "total", v.total);
  Get(j, "record", v.record);
}

void to_json(json& j, const DefinedEntity& v) {
  j = Object();
  PutNE(j, "id", v.ID);
  PutNE(j, "entityType", v.EntityType);
  Put(j, "name", v.Name);
  PutNE(j, "externalId", v.ExternalID);
  Put(j, "entity", v.Entity);
  PutNE(j, "state", v.State);
  PutNE(j, "owner", v.Owner);
  PutNE(j, "org", v.Org);
  PutNE(j, "message", v.Message);
}
void from_json(const json& j, DefinedEntity& v) {
  RequireObject(j, "DefinedEntity");
  Get(j, "id", v.ID);
  Get(j, "entityType", v.EntityType);
  Get(j, "name", v.Name);
  Get(j, "externalId", v.ExternalID);
  Get(j, "entity", v.Entity);
  Get(j, "state", v.State);
  Get(j, "owner", v.Owner);
  Get(j, "org", v.Org);
  Get(j, "message", v.Message);
}

void to_json(json& j, const DefinedEntityInterface& v) {
  j = Object();
  PutNE(j, "vendor", v.vendor);
  PutNE(j, "id", v.id);
  PutNE(j, "name", v.name);
  PutNE(j, "nss", v.nss);
  PutNE(j, "version", v.version);
  PutNE(j, "readonly", v.readonly);
}
void from_json(const json& j, DefinedEntityInterface& v) {
  RequireObject(j, "DefinedEntityInterface");
  Get(j, "vendor", v.vendor);
  Get(j, "id", v.id);
  Get(j, "name", v.name);
  Get(j, "nss", v.nss);
  Get(j, "version", v.version);
  Get(j, "readonly", v.readonly);
}

void to_json(json& j, const DefinedEntityType& v) {
  j = Object();
  PutNE(j, "vendor", v.vendor);
  PutNE(j, "id", v.id);
  PutNE(j, "name", v.name);
  PutNE(j, "description", v.description);
  PutNE(j, "label", v.label);
  PutNE(j, "nss", v.nss);
  PutNE(j, "schema", v.schema);
  PutNE(j, "version", v.version);
  PutNE(j, "inheritedVersion", v.inheritedVersion);
  PutNE(j, "externalId", v.externalId);
  PutNE(j, "interfaces", v.interfaces);
  PutNE(j, "readonly", v.readonly);
  PutNE(j, "hooks", v.hooks);
}
void from_json(const json& j, DefinedEntityType& v) {
  RequireObject(j, "DefinedEntityType");
  Get(j, "vendor", v.vendor);
  Get(j, "id", v.id);
  Get(j, "name", v.name);
  Get(j, "description", v.description);
  Get(j, "label", v.label);
  Get(j, "nss", v.nss);
  Get(j, "schema", v.schema);
  Get(j, "version", v.version);
  Get(j, "inheritedVersion", v.inheritedVersion);
  Get(j, "externalId", v.externalId);
  Get(j, "interfaces", v.interfaces);
  Get(j, "readonly", v.readonly);
  Get(j, "hooks", v.hooks);
}

void to_json(json& j, const BehaviorExecution& v) {
  j = Object();
  PutNE(j, "type", v.type);
  PutNE(j, "id", v.id);
  PutNE(j, "execution_properties", v.execution_properties);
}
void from_json(const json& j, BehaviorExecution& v) {
  RequireObject(j, "BehaviorExecution");
  Get(j, "type", v.type);
  Get(j, "id", v.id);
  Get(j, "execution_properties", v.execution_properties);
}

void to_json(json& j, const Behavior& v) {
  j = Object();
  PutNE(j, "id", v.id);
  PutNE(j, "name", v.name);
  PutNE(j, "description", v.description);
  Put(j, "execution", v.execution);
}
void from_json(const json& j, Behavior& v) {
  RequireObject(j, "Behavior");
  Get(j, "id", v.id);
  Get(j, "name", v.name);
  Get(j, "description", v.description);
  Get(j, "execution", v.execution);
}

void to_json(json& j, const BehaviorAccessGrant& v) {
  j = Object();
  Put(j, "behaviorId", v.behaviorId);
  Put(j, "accessLevelId", v.accessLevelId);
}
void from_json(const json& j, BehaviorAccessGrant& v) {
  RequireObject(j, "BehaviorAccessGrant");
  Get(j, "behaviorId", v.behaviorId);
  Get(j, "accessLevelId", v.accessLevelId);
}

void to_json(json& j, const AccessControl& v) {
  j = Object();
  PutNE(j, "id", v.id);
  PutNE(j, "tenant", v.tenant);
  Put(j, "grantType", v.grantType);
  PutNE(j, "objectId", v.objectId);
  Put(j, "accessLevelId", v.accessLevelId);
  Put(j, "memberId", v.memberId);
}
void from_json(const json& j, AccessControl& v) {
  RequireObject(j, "AccessControl");
  Get(j, "id", v.id);
  Get(j, "tenant", v.tenant);
  Get(j, "grantType", v.grantType);
  Get(j, "objectId", v.objectId);
  Get(j, "accessLevelId", v.accessLevelId);
  Get(j, "memberId", v.memberId);
}

void to_json(json& j, const TaskResult& v) {
  j = Object();
  PutNE(j, "resultContent", v.resultContent);
  if (!v.resultReference.empty()) j["resultReference"] = v.resultReference;
}
void from_json(const json& j, TaskResult& v) {
  RequireObject(j, "TaskResult");
  Get(j, "resultContent", v.resultContent);
  Get(j, "resultReference", v.resultReference);
}

void to_json(json& j, const Task& v) {
  j = Object();
  PutNE(j, "id", v.id);
  PutNE(j, "owner", v.owner);
  Put(j, "status", v.status);
  PutNE(j, "result", v.result);
  PutNE(j, "error", v.error);
}
void from_json(const json& j, Task& v) {
  RequireObject(j, "Task");
  Get(j, "id", v.id);
  Get(j, "owner", v.owner);
  Get(j, "status", v.status);
  Get(j, "result", v.result);
  Get(j, "error", v.error);
}

void to_json(json& j, const Org& v) {
  j = Object();
  PutNE(j, "id", v.id);
  PutNE(j, "name", v.name);
}
void from_json(const json& j, Org& v) {
  RequireObject(j, "Org");
  Get(j, "id", v.id);
  Get(j, "name", v.name);
}

void to_json(json& j, const KubernetesContext& v) {
  j = Object();
  PutNE(j, "clusterId", v.clusterId);
  PutNE(j, "namespace", v.namespace_);
  PutNE(j, "deploymentState", v.deploymentState);
  PutNE(j, "paused", v.paused);
  PutNE(j, "revision", v.revision);
}
void from_json(const json& j, KubernetesContext& v) {
  RequireObject(j, "KubernetesContext");
  Get(j, "clusterId", v.clusterId);
  Get(j, "namespace", v.namespace_);
  Get(j, "deploymentState", v.deploymentState);
  Get(j, "paused", v.paused);
  Get(j, "revision", v.revision);
}

void to_json(json& j, const PackageInfo& v) {
  j = Object();
  PutNE(j, "type", v.type);
  PutNE(j, "version", v.version);
  PutNE(j, "customValuesChecksum", v.customValuesChecksum);
}
void from_json(const json& j, PackageInfo& v) {
  RequireObject(j, "PackageInfo");
  Get(j, "type", v.type);
  Get(j, "version", v.version);
  Get(j, "customValuesChecksum", v.customValuesChecksum);
}

void to_json(json& j, const App& v) {
  j = Object();
  PutNE(j, "id", v.id);
  PutNE(j, "name", v.name);
  PutNE(j, "owner", v.owner);
  PutNE(j, "org", v.org);
  PutNE(j, "appTemplateId", v.appTemplateId);
  PutNE(j, "kubernetes", v.kubernetes);
  PutNE(j, "packageInfo", v.packageInfo);
  PutNE(j, "creationDate", v.creationDate);
  PutNE(j, "lastUpdateDate", v.lastUpdateDate);
  PutNE(j, "requestedDeletionDate", v.requestedDeletionDate);
  PutNE(j, "status", v.status);
}
void from_json(const json& j, App& v) {
  RequireObject(j, "App");
  Get(j, "id", v.id);
  Get(j, "name", v.name);
  Get(j, "owner", v.owner);
  Get(j, "org", v.org);
  Get(j, "appTemplateId", v.appTemplateId);
  Get(j, "kubernetes", v.kubernetes);
  Get(j, "packageInfo", v.packageInfo);
  Get(j, "creationDate", v.creationDate);
  Get(j, "lastUpdateDate", v.lastUpdateDate);
  Get(j, "requestedDeletionDate", v.requestedDeletionDate);
  Get(j, "status", v.status);
}

void to_json(json& j, const KubernetesResourceStatus& v) {
  j = Object();
  PutNE(j, "resourceType", v.resourceType);
  PutNE(j, "name", v.name);
  PutNE(j, "kind", v.kind);
  PutNE(j, "apiVersion", v.apiVersion);
  PutNE(j, "data", v.data);
}
void from_json(const json& j, KubernetesResourceStatus& v) {
  RequireObject(j, "KubernetesResourceStatus");
  Get(j, "resourceType", v.resourceType);
  Get(j, "name", v.name);
  Get(j, "kind", v.kind);
  Get(j, "apiVersion", v.apiVersion);
  Get(j, "data", v.data);
}

#define YUB_ROLE_LIKE(T, PUBLISH)                         \
  void to_json(json& j, const T& v) {                     \
    j = Object();                                         \
    PutNE(j, "bundleKey", v.bundleKey);                   \
    PutNE(j, "description", v.description);               \
    PutNE(j, "id", v.id);                                 \
    PutNE(j, "name", v.name);                             \
    PUBLISH(PutNE(j, "publishAll", v.publishAll);)        \
    PutNE(j, "readOnly", v.readOnly);                     \
  }                                                       \
  void from_json(const json& j, T& v) {                   \
    RequireObject(j, #T);                                 \
    Get(j, "bundleKey", v.bundleKey);                     \
    Get(j, "description", v.description);                 \
    Get(j, "id", v.id);                                   \
    Get(j, "name", v.name);                               \
    PUBLISH(Get(j, "publishAll", v.publishAll);)          \
    Get(j, "readOnly", v.readOnly);                       \
  }
#define YUB_WITH(x) x
#define YUB_WITHOUT(x)
YUB_ROLE_LIKE(GlobalRole, YUB_WITH)
YUB_ROLE_LIKE(RightsBundle, YUB_WITH)
YUB_ROLE_LIKE(Role, YUB_WITHOUT)
#undef YUB_ROLE_LIKE
#undef YUB_WITH
#undef YUB_WITHOUT

void to_json(json& j, const Right& v) {
  j = Object();
  PutNE(j, "id", v.id);
  PutNE(j, "name", v.name);
  PutNE(j, "description", v.description);
  PutNE(j, "bundleKey", v.bundleKey);
  PutNE(j, "category", v.category);
  PutNE(j, "serviceNamespace", v.serviceNamespace);
  PutNE(j, "rightType", v.rightType);
  PutNE(j, "impliedRights", v.impliedRights);
}
void from_json(const json& j, Right& v) {
  RequireObject(j, "Right");
  Get(j, "id", v.id);
  Get(j, "name", v.name);
  Get(j, "description", v.description);
  Get(j, "bundleKey", v.bundleKey);
  Get(j, "category", v.category);
  Get(j, "serviceNamespace", v.serviceNamespace);
  Get(j, "rightType", v.rightType);
  Get(j, "impliedRights", v.impliedRights);
}

void to_json(json& j, const User& v) {
  j = Object();
  PutNE(j, "id", v.id);
  PutNE(j, "username", v.username);
  PutNE(j, "password", v.password);
  PutNE(j, "enabled", v.enabled);
  PutNE(j, "providerType", v.providerType);
  PutNE(j, "roleEntityRefs", v.roleEntityRefs);
  PutNE(j, "orgEntityRef", v.orgEntityRef);
  PutNE(j, "description", v.description);
  PutNE(j, "email", v.email);
  PutNE(j, "fullName", v.fullName);
  PutNE(j, "nameInSource", v.nameInSource);
  PutNE(j, "deployedVmQuota", v.deployedVmQuota);
  PutNE(j, "storedVmQuota", v.storedVmQuota);
  PutNE(j, "isGroupRole", v.isGroupRole);
}
void from_json(const json& j, User& v) {
  RequireObject(j, "User");
  Get(j, "id", v.id);
  Get(j, "username", v.username);
  Get(j, "password", v.password);
  Get(j, "enabled", v.enabled);
  Get(j, "providerType", v.providerType);
  Get(j, "roleEntityRefs", v.roleEntityRefs);
  Get(j, "orgEntityRef", v.orgEntityRef);
  Get(j, "description", v.description);
  Get(j, "email", v.email);
  Get(j, "fullName", v.fullName);
  Get(j, "nameInSource", v.nameInSource);
  Get(j, "deployedVmQuota", v.deployedVmQuota);
  Get(j, "storedVmQuota", v.storedVmQuota);
  Get(j, "isGroupRole", v.isGroupRole);
}

void to_json(json& j, const OIDCRelyingParty& v) {
  j = Object();
  PutNE(j, "id", v.id);
  PutNE(j, "clientName", v.clientName);
  PutNE(j, "clientId", v.clientId);
  PutNE(j, "clientSecret", v.clientSecret);
  PutNE(j, "redirectUris", v.redirectUris);
  PutNE(j, "scope", v.scope);
}
void from_json(const json& j, OIDCRelyingParty& v) {
  RequireObject(j, "OIDCRelyingParty");
  Get(j, "id", v.id);
  Get(j, "clientName", v.clientName);
  Get(j, "clientId", v.clientId);
  Get(j, "clientSecret", v.clientSecret);
  Get(j, "redirectUris", v.redirectUris);
  Get(j, "scope", v.scope);
}

void to_json(json& j, const UIPluginMetadata& v) {
  j = Object();
  PutNE(j, "pluginName", v.pluginName);
  PutNE(j, "vendor", v.vendor);
  PutNE(j, "description", v.description);
  PutNE(j, "version", v.version);
  PutNE(j, "license", v.license);
  PutNE(j, "link", v.link);
  PutNE(j, "tenant_scoped", v.tenant_scoped);
  PutNE(j, "provider_scoped", v.provider_scoped);
  PutNE(j, "enabled", v.enabled);
}
void from_json(const json& j, UIPluginMetadata& v) {
  RequireObject(j, "UIPluginMetadata");
  Get(j, "pluginName", v.pluginName);
  Get(j, "vendor", v.vendor);
  Get(j, "description", v.description);
  Get(j, "version", v.version);
  Get(j, "license", v.license);
  Get(j, "link", v.link);
  Get(j, "tenant_scoped", v.tenant_scoped);
  Get(j, "provider_scoped", v.provider_scoped);
  Get(j, "enabled", v.enabled);
}

void to_json(json& j, const UploadMetadata& v) {
  j = Object();
  PutNE(j, "id", v.id);
  PutNE(j, "plugin_status", v.plugin_status);
  PutNE(j, "resourcePath", v.resourcePath);
}
void from_json(const json& j, UploadMetadata& v) {
  RequireObject(j, "UploadMetadata");
  Get(j, "id", v.id);
  Get(j, "plugin_status", v.plugin_status);
  Get(j, "resourcePath", v.resourcePath);
}

void to_json(json& j, const UIPlugin& v) {
  j = json(static_cast<const UIPluginMetadata&>(v));
  j.update(json(static_cast<const UploadMetadata&>(v)));
}
void from_json(const json& j, UIPlugin& v) {
  from_json(j, static_cast<UIPluginMetadata&>(v));
  from_json(j, static_cast<UploadMetadata&>(v));
}

void to_json(json& j, const Link& v) {
  j = Object();
  PutNE(j, "id", v.id);
  PutNE(j, "name", v.name);
  PutNE(j, "type", v.type);
  Put(j, "href", v.href);
  Put(j, "rel", v.rel);
}
void from_json(const json& j, Link& v) {
  RequireObject(j, "Link");
  Get(j, "id", v.id);
  Get(j, "name", v.name);
  Get(j, "type", v.type);
  Get(j, "href", v.href);
  Get(j, "rel", v.rel);
}

void to_json(json& j, const File& v) {
  j = Object();
  PutNE(j, "name", v.name);
  PutNE(j, "link", v.link);
  PutNE(j, "size", v.size);
}
void from_json(const json& j, File& v) {
  RequireObject(j, "File");
  Get(j, "name", v.name);
  Get(j, "link", v.link);
  Get(j, "size", v.size);
}

void to_json(json& j, const FilesList& v) {
  j = Object();
  PutNE(j, "file", v.file);
}
void from_json(const json& j, FilesList& v) {
  RequireObject(j, "FilesList");
  Get(j, "file", v.file);
}

void to_json(json& j, const Media& v) {
  j = Object();
  PutNE(j, "id", v.id);
  PutNE(j, "href", v.href);
  PutNE(j, "name", v.name);
  PutNE(j, "link", v.link);
  PutNE(j, "files", v.files);
}
void from_json(const json& j, Media& v) {
  RequireObject(j, "Media");
  Get(j, "id", v.id);
  Get(j, "href", v.href);
  Get(j, "name", v.name);
  Get(j, "link", v.link);
  Get(j, "files", v.files);
}

}  // namespace yub::op::plrclient
