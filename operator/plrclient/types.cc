/*
 * Converts between Pellory's JSON and the plrclient records, and implements the small value types
 * those records rest on. Each record has a table pairing JSON keys with members; a nested record
 * goes through its own table, while JsonValue and Date go through hand-written to_json and
 * from_json hooks. Date keeps a UTC instant plus the offset it was written with, so Parse and
 * String share the civil-calendar helpers and must stay inverse to each other. Bad date text is a
 * returned error from Parse but becomes an exception inside the JSON hook. The error builders and
 * the token expiry stand apart from the mapping.
 */
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "common/jsonmap/record.h"
#include "operator/plrclient/internal.h"

namespace yub::op::plrclient {

// --- JsonValue ---

JsonValue::JsonValue() : v_(std::make_unique<json>()) {}
JsonValue::JsonValue(const json& value) : v_(std::make_unique<json>(value)) {}
JsonValue::~JsonValue() = default;
// Copies the json itself, so two JsonValues never share a tree. other.v_ must be non-null, which
// every constructor here ensures.
JsonValue::JsonValue(const JsonValue& other) : v_(std::make_unique<json>(*other.v_)) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
  *v_ = *other.v_;
  return *this;
}
// Leaves other holding a fresh null json instead of a null pointer. Copying, copy assignment and
// empty() dereference v_ without a check, so a moved-from value has to keep a live one.
JsonValue::JsonValue(JsonValue&& other) noexcept : v_(std::make_unique<json>()) { v_.swap(other.v_); }
// After the swap, other holds this object's former value, not null; that value lives on until
// other is destroyed or overwritten.
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  v_.swap(other.v_);
  return *this;
}
// True for null, {}, [] and "". The separate string test is needed because json's own empty()
// reports false for every string. Numbers and booleans count as content, so 0 and false are not
// empty.
bool JsonValue::empty() const {
  return v_->is_null() || ((v_->is_object() || v_->is_array() || v_->is_string()) && v_->empty()) ||
         (v_->is_string() && v_->get_ref<const std::string&>().empty());
}

// --- error records ---

std::string Error::Text() const {
  // For example, code 400, minor code BAD_REQUEST and message "no name" give "[400 BAD_REQUEST] no
  // name".
  return fmt::format("[{} {}] {}", MajorErrorCode, MinorErrorCode, Message);
}

base::Error MakeError(Error record) {
  // The text is built before the record is moved from; reading the record within the call below
  // could find its strings already emptied.
  std::string text = record.Text();
  return base::Error::Of(std::move(record), std::move(text));
}

base::Error MakeTaskFailure(Error record) {
  std::string text = record.Text();
  return base::Error::Of(TaskFailure{std::move(record)}, std::move(text));
}

// --- Date ---

namespace {

// Only quoted in Parse's error messages. The accepted form is spelled out step by step in Parse,
// so editing this text does not change what is accepted.
constexpr const char* kDateLayout = "2006-01-02T15:04:05.000Z0700";

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March: January and February belong to the year before, which puts the
  // leap day at the very end of a year.
  y -= m <= 2;
  // Floor division into 400-year eras of 146097 days; subtracting 399 first makes negative years
  // round down, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. March is month 0 and February month 11; (153 * month + 2)
  // / 5 gives the days before that month. The unsigned sum with -3 wraps round to m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01: era 4, yoe 369, doy
  // 306, doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based eras. Day 0 gives era 4, doe 135080, yoe
// 369, doy 306 and mp 10, which is 1 January; the last line then raises the year from 1969 to
// 1970.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe so that dividing by 365 yields the year. The last term handles
  // day 146096, the final day of an era, which would otherwise come out as year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// m must be 1 to 12, as it indexes the table unchecked. February has 29 days in 2000 and 2024 but
// 28 in 1900.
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
  // Reads exactly n ASCII digits, with no sign or spaces. pos advances only on success; on failure
  // out may hold a partial number, so callers return at once.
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
  // The order of these calls is the grammar: each one consumes text from pos, and the first
  // mismatch stops the chain. Ranges are checked later, once the whole text has matched.
  if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d) || !lit('T') ||
      !digits(2, h) || !lit(':') || !digits(2, mi) || !lit(':') || !digits(2, s)) {
    return fail("not of the form");
  }
  // The fraction is mandatory and exactly three digits long: "05Z" and "05.1Z" are both refused.
  if (!lit('.') || !digits(3, ms)) return fail("cannot parse milliseconds as \".000\"");
  int offset = 0;
  // Nothing more to do for Z: lit has consumed it and offset stays 0.
  if (lit('Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(2, oh) || !digits(2, om)) return fail("cannot parse zone as \"Z0700\"");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    // The sign applies to hours and minutes together, so "-0530" becomes -330 and not -270.
    offset = sign * (oh * 60 + om);
  } else {
    return fail("cannot parse zone as \"Z0700\"");
  }
  if (pos != text.size()) return fail(fmt::format("extra text: \"{}\"", text.substr(pos)));
  if (mo < 1 || mo > 12) return fail("month out of range");
  // Relies on the month check just above, since DaysIn would index outside its table for month 0
  // or 13.
  if (d < 1 || static_cast<unsigned>(d) > DaysIn(y, mo)) return fail("day out of range");
  // The digits cannot be negative, so upper bounds suffice. A leap second written as 60 is
  // refused.
  if (h > 23 || mi > 59 || s > 59) return fail("time out of range");
  std::int64_t local = ((DaysFromCivil(y, mo, d) * 24 + h) * 60 + mi) * 60 + s;
  Date out;
  // Local time minus the offset gives UTC: 1970-01-01T02:00:00.000+0200 has local 7200 and offset
  // 120, so millis_ is 0. The offset is kept for String, and it also takes part in ==, so one
  // instant written with two offsets compares unequal.
  out.millis_ = (local - static_cast<std::int64_t>(offset) * 60) * 1000 + ms;
  out.offset_ = offset;
  out.set_ = true;
  return out;
}

// millis is already UTC; offset_minutes changes only how the date is written, not the instant.
// Neither argument is range-checked.
Date Date::FromUnixMillis(std::int64_t millis, int offset_minutes) {
  Date out;
  out.millis_ = millis;
  out.offset_ = offset_minutes;
  out.set_ = true;
  return out;
}

std::string Date::String() const {
  // Shifts to the local reading, undoing the subtraction made in Parse. set_ is not consulted, so
  // an unset Date prints as the epoch.
  std::int64_t local_ms = millis_ + static_cast<std::int64_t>(offset_) * 60000;
  // Seconds and days are rounded down, not towards zero, so that the remainders stay non-negative
  // before 1970. At -1 ms: secs is -1, ms 999, days -1 and sod 86399, giving
  // 1969-12-31T23:59:59.999Z.
  std::int64_t secs = local_ms >= 0 ? local_ms / 1000 : (local_ms - 999) / 1000;
  int ms = static_cast<int>(local_ms - secs * 1000);
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int sod = static_cast<int>(secs - days * 86400);
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", y, m, d, sod / 3600,
                                sod / 60 % 60, sod % 60, ms);
  // Text read with "+0000" is therefore written back with "Z".
  if (offset_ == 0) return out + "Z";
  // The sign is printed from offset_ and the digits from its magnitude; at -30 minutes the hour is
  // 0 and could not carry the minus, yet the result is "-0030".
  int a = offset_ < 0 ? -offset_ : offset_;
  return out + fmt::format("{}{:02}{:02}", offset_ < 0 ? '-' : '+', a / 60, a % 60);
}

// Rounds down as String does: 1500 ms gives 1 and -1 ms gives -1. The offset plays no part.
std::int64_t Date::Unix() const { return millis_ >= 0 ? millis_ / 1000 : (millis_ - 999) / 1000; }

// --- ExpString ---

ExpString ExpString::NewExpString(std::string v, Duration ttl, ClockFn clock) {
  ExpString e;
  e.v_ = std::move(v);
  e.held_ = true;
  e.clock_ = std::move(clock);
  // Reads the clock through e.clock_, because the parameter has been moved from. Expired must use
  // this same clock, as time points of different clocks cannot be compared.
  auto now = e.clock_ ? e.clock_() : base::Clock::now();
  e.expiry_ = now + std::chrono::duration_cast<base::Clock::duration>(ttl);
  return e;
}

bool ExpString::Expired() const {
  if (!held_) return true;
  auto now = clock_ ? clock_() : base::Clock::now();
  // The expiry instant itself already counts as expired, so a ttl of zero gives a token that is
  // expired from the start.
  return now >= expiry_;
}

// --- versions ---

std::string VersionInfo::String() const {
  auto at = version.find("-alpha");
  // 6 is the length of "-alpha", so the marker stays and whatever follows it is dropped.
  return at == std::string::npos ? version : version.substr(0, at + 6);
}

// --- URNs ---

std::string URNToUUID(std::string_view urn) {
  // Text ending in ":" gives an empty result. The outcome is not checked to be a UUID.
  auto at = urn.rfind(':');
  return std::string(at == std::string_view::npos ? urn : urn.substr(at + 1));
}

// "/a/b/42" gives "42", while a trailing slash gives an empty string. A query part, if there is
// one, stays in the result.
std::string URLToUUID(std::string_view url) {
  auto at = url.rfind('/');
  return std::string(at == std::string_view::npos ? url : url.substr(at + 1));
}

// --- JSON mapping ---

namespace {

// Thrown by Date's from_json, which has no return value to report through. The type is local to
// this file, so callers can catch it only as std::runtime_error or a base of it.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using common::jsonmap::kOmitEmpty;

// The records of roles and rights bundles: the same keys, publishAll where the record has it.
template <class T>
void DescribeRoleLike(common::jsonmap::Table<T>& t) {
  t.Field("bundleKey", &T::bundleKey, kOmitEmpty)
      .Field("description", &T::description, kOmitEmpty)
      .Field("id", &T::id, kOmitEmpty)
      .Field("name", &T::name, kOmitEmpty);
  // Tests for the member at compile time, so Role, which has no publishAll, can share this
  // template with GlobalRole and RightsBundle.
  if constexpr (requires { &T::publishAll; }) t.Field("publishAll", &T::publishAll, kOmitEmpty);
  t.Field("readOnly", &T::readOnly, kOmitEmpty);
}

}  // namespace

void to_json(json& j, const JsonValue& v) { j = v.get(); }
// Takes any JSON shape as it is, so a JsonValue member does not reject a value for its type.
void from_json(const json& j, JsonValue& v) { v.get() = j; }

YUB_JSON_RECORD(Reference, "a value of type Reference") {
  t.Field("id", &Reference::id, kOmitEmpty)
      .Field("name", &Reference::name, kOmitEmpty);
}

// Serves both REST error answers and the error nested in a Task. Unlike most records here, no key
// is marked kOmitEmpty.
YUB_JSON_RECORD(Error, "a value of type Error") {
  t.Field("stackTrace", &Error::StackTrace)
      .Field("message", &Error::Message)
      .Field("majorErrorCode", &Error::MajorErrorCode)
      .Field("minorErrorCode", &Error::MinorErrorCode);
}

void to_json(json& j, const Date& v) { j = v.String(); }
void from_json(const json& j, Date& v) {
  // Anything but a string is refused, null included. An empty string gets past this test but fails
  // in Parse at the year.
  if (!j.is_string()) throw DecodeError(fmt::format("json: cannot unmarshal {} into a Date", j.type_name()));
  auto d = Date::Parse(j.get_ref<const std::string&>());
  if (!d) throw DecodeError(d.error().Text());
  // Reached only after a successful parse, so v keeps its old value when either check throws.
  v = *d;
}

YUB_JSON_RECORD(VersionInfo, "a value of type VersionInfo") {
  t.Field("version", &VersionInfo::version)
      .Field("deprecated", &VersionInfo::deprecated);
}

YUB_JSON_RECORD(SupportedVersions, "a value of type SupportedVersions") {
  t.Field("versionInfo", &SupportedVersions::versionInfo)
      .Field("alphaVersion", &SupportedVersions::alphaVersion);
}

// The described name is "session", not the C++ type name; OAuthToken likewise goes by "token".
YUB_JSON_RECORD(SessionRecord, "a value of type session") {
  t.Field("id", &SessionRecord::id)
      .Field("user", &SessionRecord::user)
      .Field("org", &SessionRecord::org)
      .Field("sessionIdleTimeoutMinutes", &SessionRecord::sessionIdleTimeoutMinutes);
}

// These are the key names of the OAuth 2.0 token response, where expires_in is a lifetime in
// seconds; Duration counts nanoseconds.
YUB_JSON_RECORD(OAuthToken, "a value of type token") {
  t.Field("access_token", &OAuthToken::access_token)
      .Field("token_type", &OAuthToken::token_type)
      .Field("expires_in", &OAuthToken::expires_in);
}

YUB_JSON_RECORD(Page, "a value of type Page") {
  t.Field("page", &Page::page)
      .Field("pageSize", &Page::pageSize)
      .Field("pageCount", &Page::pageCount)
      .Field("resultTotal", &Page::resultTotal)
      .Field("values", &Page::values);
}

// Same idea as Page under other keys: the count is "total" instead of "resultTotal", the items are
// in "record" instead of "values", and there is no page count.
YUB_JSON_RECORD(LegacyPage, "a value of type LegacyPage") {
  t.Field("page", &LegacyPage::page)
      .Field("pageSize", &LegacyPage::pageSize)
      .Field("total", &LegacyPage::total)
      .Field("record", &LegacyPage::record, kOmitEmpty);
}

// etag has no key here, so it is lost when an entity goes through JSON and must be carried over
// with SetETag. The name and entity keys are the two without kOmitEmpty.
YUB_JSON_RECORD(DefinedEntity, "a value of type DefinedEntity") {
  t.Field("id", &DefinedEntity::ID, kOmitEmpty)
      .Field("entityType", &DefinedEntity::EntityType, kOmitEmpty)
      .Field("name", &DefinedEntity::Name)
      .Field("externalId", &DefinedEntity::ExternalID, kOmitEmpty)
      .Field("entity", &DefinedEntity::Entity)
      .Field("state", &DefinedEntity::State, kOmitEmpty)
      .Field("owner", &DefinedEntity::Owner, kOmitEmpty)
      .Field("org", &DefinedEntity::Org, kOmitEmpty)
      .Field("message", &DefinedEntity::Message, kOmitEmpty);
}

YUB_JSON_RECORD(DefinedEntityInterface, "a value of type DefinedEntityInterface") {
  t.Field("vendor", &DefinedEntityInterface::vendor, kOmitEmpty)
      .Field("id", &DefinedEntityInterface::id, kOmitEmpty)
      .Field("name", &DefinedEntityInterface::name, kOmitEmpty)
      .Field("nss", &DefinedEntityInterface::nss, kOmitEmpty)
      .Field("version", &DefinedEntityInterface::version, kOmitEmpty)
      .Field("readonly", &DefinedEntityInterface::readonly, kOmitEmpty);
}

// schema, inheritedVersion, externalId and hooks are JsonValues, so their shape is not checked on
// reading.
YUB_JSON_RECORD(DefinedEntityType, "a value of type DefinedEntityType") {
  t.Field("vendor", &DefinedEntityType::vendor, kOmitEmpty)
      .Field("id", &DefinedEntityType::id, kOmitEmpty)
      .Field("name", &DefinedEntityType::name, kOmitEmpty)
      .Field("description", &DefinedEntityType::description, kOmitEmpty)
      .Field("label", &DefinedEntityType::label, kOmitEmpty)
      .Field("nss", &DefinedEntityType::nss, kOmitEmpty)
      .Field("schema", &DefinedEntityType::schema, kOmitEmpty)
      .Field("version", &DefinedEntityType::version, kOmitEmpty)
      .Field("inheritedVersion", &DefinedEntityType::inheritedVersion, kOmitEmpty)
      .Field("externalId", &DefinedEntityType::externalId, kOmitEmpty)
      .Field("interfaces", &DefinedEntityType::interfaces, kOmitEmpty)
      .Field("readonly", &DefinedEntityType::readonly, kOmitEmpty)
      .Field("hooks", &DefinedEntityType::hooks, kOmitEmpty);
}

// "execution_properties" is in snake case among camel-case keys; the spelling is part of the wire
// format.
YUB_JSON_RECORD(BehaviorExecution, "a value of type BehaviorExecution") {
  t.Field("type", &BehaviorExecution::type, kOmitEmpty)
      .Field("id", &BehaviorExecution::id, kOmitEmpty)
      .Field("execution_properties", &BehaviorExecution::execution_properties, kOmitEmpty);
}

YUB_JSON_RECORD(Behavior, "a value of type Behavior") {
  t.Field("id", &Behavior::id, kOmitEmpty)
      .Field("name", &Behavior::name, kOmitEmpty)
      .Field("description", &Behavior::description, kOmitEmpty)
      .Field("execution", &Behavior::execution);
}

YUB_JSON_RECORD(BehaviorAccessGrant, "a value of type BehaviorAccessGrant") {
  t.Field("behaviorId", &BehaviorAccessGrant::behaviorId)
      .Field("accessLevelId", &BehaviorAccessGrant::accessLevelId);
}

YUB_JSON_RECORD(AccessControl, "a value of type AccessControl") {
  t.Field("id", &AccessControl::id, kOmitEmpty)
      .Field("tenant", &AccessControl::tenant, kOmitEmpty)
      .Field("grantType", &AccessControl::grantType)
      .Field("objectId", &AccessControl::objectId, kOmitEmpty)
      .Field("accessLevelId", &AccessControl::accessLevelId)
      .Field("memberId", &AccessControl::memberId);
}

YUB_JSON_RECORD(TaskResult, "a value of type TaskResult") {
  t.Field("resultContent", &TaskResult::resultContent, kOmitEmpty)
      .Field("resultReference", &TaskResult::resultReference, kOmitEmpty);
}

// error uses the same Error table as a failed answer, so the record found here is of the type
// MakeTaskFailure takes.
YUB_JSON_RECORD(Task, "a value of type Task") {
  t.Field("id", &Task::id, kOmitEmpty)
      .Field("owner", &Task::owner, kOmitEmpty)
      .Field("status", &Task::status)
      .Field("result", &Task::result, kOmitEmpty)
      .Field("error", &Task::error, kOmitEmpty);
}

YUB_JSON_RECORD(Org, "a value of type Org") {
  t.Field("id", &Org::id, kOmitEmpty)
      .Field("name", &Org::name, kOmitEmpty);
}

// The member is namespace_ because namespace is a C++ keyword. paused and revision are plain
// values, so the record cannot tell a missing key from false or 0.
YUB_JSON_RECORD(KubernetesContext, "a value of type KubernetesContext") {
  t.Field("clusterId", &KubernetesContext::clusterId, kOmitEmpty)
      .Field("namespace", &KubernetesContext::namespace_, kOmitEmpty)
      .Field("deploymentState", &KubernetesContext::deploymentState, kOmitEmpty)
      .Field("paused", &KubernetesContext::paused, kOmitEmpty)
      .Field("revision", &KubernetesContext::revision, kOmitEmpty);
}

YUB_JSON_RECORD(PackageInfo, "a value of type PackageInfo") {
  t.Field("type", &PackageInfo::type, kOmitEmpty)
      .Field("version", &PackageInfo::version, kOmitEmpty)
      .Field("customValuesChecksum", &PackageInfo::customValuesChecksum, kOmitEmpty);
}

// The three dates go through Date's hook, which throws on text Parse refuses. Being Date and not
// optional, they show absence through IsSet().
YUB_JSON_RECORD(App, "a value of type App") {
  t.Field("id", &App::id, kOmitEmpty)
      .Field("name", &App::name, kOmitEmpty)
      .Field("owner", &App::owner, kOmitEmpty)
      .Field("org", &App::org, kOmitEmpty)
      .Field("appTemplateId", &App::appTemplateId, kOmitEmpty)
      .Field("kubernetes", &App::kubernetes, kOmitEmpty)
      .Field("packageInfo", &App::packageInfo, kOmitEmpty)
      .Field("creationDate", &App::creationDate, kOmitEmpty)
      .Field("lastUpdateDate", &App::lastUpdateDate, kOmitEmpty)
      .Field("requestedDeletionDate", &App::requestedDeletionDate, kOmitEmpty)
      .Field("status", &App::status, kOmitEmpty);
}

YUB_JSON_RECORD(KubernetesResourceStatus, "a value of type KubernetesResourceStatus") {
  t.Field("resourceType", &KubernetesResourceStatus::resourceType, kOmitEmpty)
      .Field("name", &KubernetesResourceStatus::name, kOmitEmpty)
      .Field("kind", &KubernetesResourceStatus::kind, kOmitEmpty)
      .Field("apiVersion", &KubernetesResourceStatus::apiVersion, kOmitEmpty)
      .Field("data", &KubernetesResourceStatus::data, kOmitEmpty);
}

YUB_JSON_RECORD(GlobalRole, "a value of type GlobalRole") { DescribeRoleLike(t); }
YUB_JSON_RECORD(RightsBundle, "a value of type RightsBundle") { DescribeRoleLike(t); }
YUB_JSON_RECORD(Role, "a value of type Role") { DescribeRoleLike(t); }

// impliedRights holds references, so each entry has just an id and a name; the details of an
// implied right are not nested here.
YUB_JSON_RECORD(Right, "a value of type Right") {
  t.Field("id", &Right::id, kOmitEmpty)
      .Field("name", &Right::name, kOmitEmpty)
      .Field("description", &Right::description, kOmitEmpty)
      .Field("bundleKey", &Right::bundleKey, kOmitEmpty)
      .Field("category", &Right::category, kOmitEmpty)
      .Field("serviceNamespace", &Right::serviceNamespace, kOmitEmpty)
      .Field("rightType", &Right::rightType, kOmitEmpty)
      .Field("impliedRights", &Right::impliedRights, kOmitEmpty);
}

// The two quotas are plain integers, so an absent quota and a quota of 0 look the same in this
// record. Roles and organisation appear as references only.
YUB_JSON_RECORD(User, "a value of type User") {
  t.Field("id", &User::id, kOmitEmpty)
      .Field("username", &User::username, kOmitEmpty)
      .Field("password", &User::password, kOmitEmpty)
      .Field("enabled", &User::enabled, kOmitEmpty)
      .Field("providerType", &User::providerType, kOmitEmpty)
      .Field("roleEntityRefs", &User::roleEntityRefs, kOmitEmpty)
      .Field("orgEntityRef", &User::orgEntityRef, kOmitEmpty)
      .Field("description", &User::description, kOmitEmpty)
      .Field("email", &User::email, kOmitEmpty)
      .Field("fullName", &User::fullName, kOmitEmpty)
      .Field("nameInSource", &User::nameInSource, kOmitEmpty)
      .Field("deployedVmQuota", &User::deployedVmQuota, kOmitEmpty)
      .Field("storedVmQuota", &User::storedVmQuota, kOmitEmpty)
      .Field("isGroupRole", &User::isGroupRole, kOmitEmpty);
}

YUB_JSON_RECORD(OIDCRelyingParty, "a value of type OIDCRelyingParty") {
  t.Field("id", &OIDCRelyingParty::id, kOmitEmpty)
      .Field("clientName", &OIDCRelyingParty::clientName, kOmitEmpty)
      .Field("clientId", &OIDCRelyingParty::clientId, kOmitEmpty)
      .Field("clientSecret", &OIDCRelyingParty::clientSecret, kOmitEmpty)
      .Field("redirectUris", &OIDCRelyingParty::redirectUris, kOmitEmpty)
      .Field("scope", &OIDCRelyingParty::scope, kOmitEmpty);
}

YUB_JSON_RECORD(UIPluginMetadata, "a value of type UIPluginMetadata") {
  t.Field("pluginName", &UIPluginMetadata::pluginName, kOmitEmpty)
      .Field("vendor", &UIPluginMetadata::vendor, kOmitEmpty)
      .Field("description", &UIPluginMetadata::description, kOmitEmpty)
      .Field("version", &UIPluginMetadata::version, kOmitEmpty)
      .Field("license", &UIPluginMetadata::license, kOmitEmpty)
      .Field("link", &UIPluginMetadata::link, kOmitEmpty)
      .Field("tenant_scoped", &UIPluginMetadata::tenant_scoped, kOmitEmpty)
      .Field("provider_scoped", &UIPluginMetadata::provider_scoped, kOmitEmpty)
      .Field("enabled", &UIPluginMetadata::enabled, kOmitEmpty);
}

YUB_JSON_RECORD(UploadMetadata, "a value of type UploadMetadata") {
  t.Field("id", &UploadMetadata::id, kOmitEmpty)
      .Field("plugin_status", &UploadMetadata::plugin_status, kOmitEmpty)
      .Field("resourcePath", &UploadMetadata::resourcePath, kOmitEmpty);
}

// Its reading fails as its metadata's would.
YUB_JSON_RECORD(UIPlugin, "a value of type UIPluginMetadata") {
  // The struct adds no members, so its keys come from the two bases, whose key sets do not
  // overlap. Keep it so: a member name present in both bases would be ambiguous when accessed
  // through UIPlugin.
  t.InlineBase<UIPluginMetadata>().InlineBase<UploadMetadata>();
}

YUB_JSON_RECORD(Link, "a value of type Link") {
  t.Field("id", &Link::id, kOmitEmpty)
      .Field("name", &Link::name, kOmitEmpty)
      .Field("type", &Link::type, kOmitEmpty)
      .Field("href", &Link::href)
      .Field("rel", &Link::rel);
}

YUB_JSON_RECORD(File, "a value of type File") {
  t.Field("name", &File::name, kOmitEmpty)
      .Field("link", &File::link, kOmitEmpty)
      .Field("size", &File::size, kOmitEmpty);
}

// The key is the singular "file" although it holds a list.
YUB_JSON_RECORD(FilesList, "a value of type FilesList") {
  t.Field("file", &FilesList::file, kOmitEmpty);
}

// Links occur at two levels: on the media item itself and on each file, reached through files,
// then file, then link. files is optional and must be tested before it is followed.
YUB_JSON_RECORD(Media, "a value of type Media") {
  t.Field("id", &Media::id, kOmitEmpty)
      .Field("href", &Media::href, kOmitEmpty)
      .Field("name", &Media::name, kOmitEmpty)
      .Field("link", &Media::link, kOmitEmpty)
      .Field("files", &Media::files, kOmitEmpty);
}

}  // namespace yub::op::plrclient
