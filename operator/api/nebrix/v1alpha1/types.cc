/*
 * Turns the YUBApp API between its C++ values, its JSON form and the masked text used in logs.
 * Each YUB_JSON_RECORD table ties JSON keys to members, and the tables nest, so writing an app's
 * spec runs down through the configuration to its endpoints and times. Reading takes the same
 * path; a value that does not fit throws, and YUBApp::BodyFromJson turns the exception into a
 * Status. Masking edits JSON that the tables have already written, so the key names in the masking
 * helpers must match those in the tables.
 */
#include "operator/api/nebrix/v1alpha1/types.h"

#include <cctype>
#include <charconv>
#include <stdexcept>
#include <typeindex>

#include <nlohmann/json.hpp>

#include "operator/api/nebrix/v1alpha1/types_json.h"

namespace yub::op::api::nebrix::v1alpha1 {

using nlohmann::json;
using common::jsonmap::kAlways;
using common::jsonmap::kOmitEmpty;
using jsonmap::Get;

// This and the two functions below return references to function-local statics: each value is
// built once, on first use, and stays valid for callers that keep the reference.
const kube::GroupVersion& GroupVersion() {
  static const kube::GroupVersion gv{kGroup, kVersion};
  return gv;
}
const kube::GroupVersionKind& YUBAppGVK() {
  static const kube::GroupVersionKind gvk{kGroup, kVersion, "YUBApp"};
  return gvk;
}
const kube::GroupVersionKind& YUBAppListGVK() {
  static const kube::GroupVersionKind gvk{kGroup, kVersion, "YUBAppList"};
  return gvk;
}

// --- Time ---

std::string Time::String() const {
  if (!value) return "";
  // Floor, not truncation, keeps times before 1970 right. One second before the epoch falls on day
  // -1 with 86399 seconds left over, which prints as 1969-12-31T23:59:59Z.
  auto day = std::chrono::floor<std::chrono::days>(*value);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<std::chrono::seconds> hms{*value - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

Time Time::Now() {
  // The system clock may tick finer than a second, and the value must be cut explicitly to fit
  // sys_seconds.
  return Time{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
}

void SetStatusCondition(std::vector<Condition>& conditions, Condition condition) {
  for (Condition& c : conditions) {
    // Only the first entry of the type is updated, since the loop returns after it; a later
    // duplicate would stay as it is.
    if (c.type != condition.type) continue;
    // The old status must be compared before it is overwritten. When the status is unchanged, even
    // a transition time given by the caller is ignored.
    if (c.status != condition.status) {
      c.status = condition.status;
      c.lastTransitionTime = condition.lastTransitionTime.IsSet() ? condition.lastTransitionTime : Time::Now();
    }
    c.reason = std::move(condition.reason);
    c.message = std::move(condition.message);
    c.observedGeneration = condition.observedGeneration;
    return;
  }
  if (!condition.lastTransitionTime.IsSet()) condition.lastTransitionTime = Time::Now();
  conditions.push_back(std::move(condition));
}

// Walks the text once with the cursor pos. The helpers move it only when they match, so a failed
// attempt leaves the position free for another try.
Result<Time> Time::Parse(std::string_view text) {
  auto fail = [&] {
    return base::Fail(base::Errorf("parsing time \"{}\" as RFC 3339: bad format", text));
  };
  size_t pos = 0;
  // Reads exactly the given number of ASCII digits, with no sign or spaces. At most four are asked
  // for, so the int cannot overflow.
  auto number = [&](size_t digits, int& out) {
    if (pos + digits > text.size()) return false;
    out = 0;
    for (size_t i = 0; i < digits; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += digits;
    return true;
  };
  auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  int y, mo, d, h, mi, s;
  // The chain stops at the first mismatch, so the six numbers are used only after all of them have
  // been set. The separator must be a capital T.
  if (!number(4, y) || !expect('-') || !number(2, mo) || !expect('-') || !number(2, d) ||
      !expect('T') || !number(2, h) || !expect(':') || !number(2, mi) || !expect(':') ||
      !number(2, s))
    return fail();
  // A dot needs at least one digit after it. The fraction is skipped, not rounded: 50.999 seconds
  // reads as 50.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == start) return fail();
  }
  // Seconds east of UTC: "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-05:30" gives -19800. A
  // text with neither Z nor an offset is refused, because its instant would be unknown.
  int offset = 0;
  if (expect('Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!number(2, oh) || !expect(':') || !number(2, om) || oh > 23 || om > 59) return fail();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  // ok() checks the day against the month and leap year, so 2023-02-29 fails. A leap second
  // written as 60 fails too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return fail();
  // Local time is UTC plus the offset, so the offset is subtracted: 12:49:50+05:30 becomes
  // 07:19:50Z. The sum is done on a time point, so it may cross into another day.
  auto at = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
            std::chrono::seconds(s) - std::chrono::seconds(offset);
  return Time{std::chrono::sys_seconds(at)};
}

// An unset time must be null rather than the empty text from String(), because Parse refuses an
// empty text and the value could not be read back.
void to_json(json& j, const Time& v) { j = v.IsSet() ? json(v.String()) : json(nullptr); }
void from_json(const json& j, Time& v) {
  if (j.is_null()) {
    v = {};
    return;
  }
  // A non-string throws here and a bad text throws below. Both happen before v is assigned, so a
  // failed read leaves v unchanged.
  auto t = Time::Parse(j.get<std::string>());
  if (!t) throw std::invalid_argument(t.error().Text());
  v = *t;
}

// --- records ---

YUB_JSON_RECORD(Condition, "Condition") {
  // A generation of 0 counts as empty and its key is left out, while an unset transition time is
  // still written, as null.
  t.Field("type", &Condition::type)
      .Field("status", &Condition::status)
      .Field("observedGeneration", &Condition::observedGeneration, kOmitEmpty)
      .Field("lastTransitionTime", &Condition::lastTransitionTime)
      .Field("reason", &Condition::reason)
      .Field("message", &Condition::message);
}

YUB_JSON_RECORD(YUBProductInfo, "YUBProductInfo") {
  t.Field("version", &YUBProductInfo::version)
      .Field("operatorVersion", &YUBProductInfo::operatorVersion)
      .Field("operatorImageRepository", &YUBProductInfo::operatorImageRepository)
      .Field("serverVersion", &YUBProductInfo::serverVersion)
      .Field("serverImageRepository", &YUBProductInfo::serverImageRepository)
      .Field("uiVersion", &YUBProductInfo::uiVersion);
}

YUB_JSON_RECORD(YUBEndpoint, "YUBEndpoint") {
  t.Field("url", &YUBEndpoint::url).Field("region", &YUBEndpoint::region, kOmitEmpty);
}

YUB_JSON_RECORD(Resource, "Resource") {
  t.Field("cpu", &Resource::cpu, kOmitEmpty).Field("memory", &Resource::memory, kOmitEmpty);
}

YUB_JSON_RECORD(Resources, "Resources") {
  t.Field("requests", &Resources::requests).Field("limits", &Resources::limits);
}

// MaskedText and MaskSpecJson look up "refreshToken" by this key. Renaming it only here would let
// the token through into logs; the same holds for the secret keys of the tables below.
YUB_JSON_RECORD(PLR, "PLR") {
  t.Field("endpoint", &PLR::endpoint)
      .Field("clientName", &PLR::clientName)
      .Field("refreshToken", &PLR::refreshToken)
      .Field("tlsCert", &PLR::tlsCert, kOmitEmpty)
      .Field("tlsCABundle", &PLR::tlsCABundle)
      .Field("tlsSignature", &PLR::tlsSignature, kOmitEmpty);
}

YUB_JSON_RECORD(TLS, "TLS") {
  t.Field("tlsSource", &TLS::tlsSource)
      .Field("tlsCert", &TLS::tlsCert, kOmitEmpty)
      .Field("tlsCABundle", &TLS::tlsCABundle, kOmitEmpty)
      .Field("tlsPrivateKey", &TLS::tlsPrivateKey, kOmitEmpty)
      .Field("tlsIssuer", &TLS::tlsIssuer, kOmitEmpty);
}

YUB_JSON_RECORD(Database, "Database") {
  // The port has no kOmitEmpty, so 0 is written as a number.
  t.Field("configType", &Database::configType)
      .Field("hostname", &Database::hostname)
      .Field("port", &Database::port)
      .Field("dbName", &Database::dbName)
      .Field("username", &Database::username)
      .Field("password", &Database::password)
      .Field("sslMode", &Database::sslMode, kOmitEmpty)
      .Field("tlsCABundle", &Database::tlsCABundle, kOmitEmpty)
      .Field("jexPostgresInstance", &Database::jexPostgresInstance, kOmitEmpty);
}

YUB_JSON_RECORD(PlatformEndpoint, "PlatformEndpoint") {
  t.Field("url", &PlatformEndpoint::url)
      .Field("tlsCABundle", &PlatformEndpoint::tlsCABundle, kOmitEmpty)
      .Field("tlsCert", &PlatformEndpoint::tlsCert, kOmitEmpty)
      .Field("tlsSignature", &PlatformEndpoint::tlsSignature, kOmitEmpty)
      .Field("username", &PlatformEndpoint::username, kOmitEmpty)
      .Field("password", &PlatformEndpoint::password, kOmitEmpty)
      .Field("secretKey", &PlatformEndpoint::secretKey, kOmitEmpty);
}

YUB_JSON_RECORD(Platform, "Platform") {
  t.Field("platform", &Platform::platform)
      .Field("ruvoName", &Platform::ruvoName, kOmitEmpty)
      .Field("s3", &Platform::s3)
      .Field("iam", &Platform::iam)
      .Field("admin", &Platform::admin)
      .Field("console", &Platform::console)
      .Field("accessKey", &Platform::accessKey, kOmitEmpty)
      .Field("secretKey", &Platform::secretKey, kOmitEmpty)
      .Field("region", &Platform::region, kOmitEmpty);
}

YUB_JSON_RECORD(YUBConfigurationSpec, "YUBConfigurationSpec") {
  using S = YUBConfigurationSpec;
  // An empty platforms list is written as an empty array, while empty appProperties and jvmArgs
  // leave no key.
  t.Field("s3Replicas", &S::s3Replicas)
      .Field("managementReplicas", &S::managementReplicas)
      .Field("resources", &S::resources)
      .Field("s3Endpoint", &S::s3Endpoint)
      .Field("adminEndpoint", &S::adminEndpoint)
      .Field("plr", &S::plr)
      .Field("tls", &S::tls)
      .Field("database", &S::database)
      .Field("appProperties", &S::appProperties, kOmitEmpty)
      .Field("jvmArgs", &S::jvmArgs, kOmitEmpty)
      .Field("currentPlatform", &S::currentPlatform)
      .Field("platforms", &S::platforms);
}

YUB_JSON_RECORD(YUBConfiguration, "YUBConfiguration") {
  t.Field("uid", &YUBConfiguration::uid).Field("spec", &YUBConfiguration::spec);
}

YUB_JSON_RECORD(YUBAppSpec, "YUBAppSpec") {
  t.Field("productInfo", &YUBAppSpec::productInfo)
      .Field("requestedDeletionDate", &YUBAppSpec::requestedDeletionDate)
      .Field("configuration", &YUBAppSpec::configuration);
}

YUB_JSON_RECORD(YUBAppStatus, "YUBAppStatus") {
  t.Field("conditions", &YUBAppStatus::conditions, kOmitEmpty);
}

// --- objects ---

void YUBApp::BodyToJson(json& out) const {
  out["spec"] = spec;
  out["status"] = status;
}

Status YUBApp::BodyFromJson(const json& value) {
  // Both members are cleared first, so a key missing from the document cannot leave an old value
  // behind. If the status fails to decode, spec already holds the new value, so the object should
  // not be used after an error.
  spec = {};
  status = {};
  try {
    Get(value, "spec", spec);
    Get(value, "status", status);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("decode YUBApp: {}", e.what()));
  }
  return {};
}

json YUBAppList::ToJson() const {
  json out = {{"apiVersion", GroupVersion().String()}, {"kind", "YUBAppList"}};
  // A default json value is null, so the empty object and the empty array below are made
  // explicitly; a list with nothing in it then has metadata {} and items [].
  json meta = json::object();
  if (!Meta().resource_version.empty()) meta["resourceVersion"] = Meta().resource_version;
  if (!Meta().continue_.empty()) meta["continue"] = Meta().continue_;
  // Tests whether the count is present, not whether it is nonzero: a count of 0 is still written.
  if (Meta().remaining_item_count) meta["remainingItemCount"] = *Meta().remaining_item_count;
  out["metadata"] = meta;
  out["items"] = json::array();
  for (const auto& app : items) out["items"].push_back(app.ToJson());
  return out;
}

// Nothing is undone on failure: when the second registration fails, OperatorConfig stays in the
// scheme.
Status AddToScheme(kube::Scheme& scheme) {
  if (auto s = scheme.Add<OperatorConfig>(); !s) return s;
  return scheme.AddType(
      YUBAppGVK(), std::type_index(typeid(YUBApp)), [] { return std::make_unique<YUBApp>(); },
      std::type_index(typeid(YUBAppList)));
}

// --- masked texts ---

namespace {

// Missing keys, non-strings and empty strings are left alone, so a log still shows that a secret
// was not set. The mask has a fixed length and does not reveal the secret's own length.
void MaskKey(json& j, const char* key) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) *it = kMasked;
}

void MaskPlatform(json& p) {
  MaskKey(p, "accessKey");
  MaskKey(p, "secretKey");
  for (const char* ep : {"s3", "iam", "admin", "console"}) {
    // Indexing a non-const json object with a missing key inserts a null, so the key is checked
    // first to keep masking from adding endpoints to the text.
    if (!p.contains(ep)) continue;
    MaskKey(p[ep], "password");
    MaskKey(p[ep], "secretKey");
  }
}

}  // namespace

// Empty secrets are listed too, giving 3 entries plus 10 for each platform. The pointers hold only
// while the spec lives and its platforms vector is not resized or reassigned.
std::vector<std::pair<std::string, std::string*>> SecretFields(YUBConfigurationSpec& spec) {
  std::vector<std::pair<std::string, std::string*>> out = {
      {"plr.refreshToken", &spec.plr.refreshToken},
      {"tls.tlsPrivateKey", &spec.tls.tlsPrivateKey},
      {"database.password", &spec.database.password}};
  for (std::size_t i = 0; i < spec.platforms.size(); ++i) {
    Platform& p = spec.platforms[i];
    // The place uses the zero-based index, so the second platform's s3 password is
    // "platforms.1.s3.password".
    std::string at = "platforms." + std::to_string(i) + ".";
    out.emplace_back(at + "accessKey", &p.accessKey);
    out.emplace_back(at + "secretKey", &p.secretKey);
    for (auto [name, ep] : {std::pair{"s3", &p.s3}, {"iam", &p.iam}, {"admin", &p.admin}, {"console", &p.console}}) {
      out.emplace_back(at + name + ".password", &ep->password);
      out.emplace_back(at + name + ".secretKey", &ep->secretKey);
    }
  }
  return out;
}

// Masks in place and accepts incomplete JSON: a section that is missing or of the wrong type is
// passed over.
void MaskSpecJson(json& spec) {
  if (!spec.is_object()) return;
  if (spec.contains("plr")) MaskKey(spec["plr"], "refreshToken");
  if (spec.contains("tls")) MaskKey(spec["tls"], "tlsPrivateKey");
  if (spec.contains("database")) MaskKey(spec["database"], "password");
  if (spec.contains("platforms") && spec["platforms"].is_array())
    for (auto& p : spec["platforms"]) MaskPlatform(p);
}

// In each overload the mask goes on a JSON copy, so the record itself keeps its secret.
std::string MaskedText(const PLR& v) {
  json j = v;
  MaskKey(j, "refreshToken");
  return j.dump();
}
std::string MaskedText(const TLS& v) {
  json j = v;
  MaskKey(j, "tlsPrivateKey");
  return j.dump();
}
std::string MaskedText(const Database& v) {
  json j = v;
  MaskKey(j, "password");
  return j.dump();
}
std::string MaskedText(const PlatformEndpoint& v) {
  json j = v;
  MaskKey(j, "password");
  MaskKey(j, "secretKey");
  return j.dump();
}
std::string MaskedText(const Platform& v) {
  json j = v;
  MaskPlatform(j);
  return j.dump();
}
std::string MaskedText(const YUBConfigurationSpec& v) {
  json j = v;
  MaskSpecJson(j);
  return j.dump();
}
std::string MaskedText(const YUBConfiguration& v) {
  json j = v;
  // The overloads from here on differ only in how deep the spec lies. The tables write each key on
  // that path unconditionally, so the indexing finds it and adds nothing.
  MaskSpecJson(j["spec"]);
  return j.dump();
}
std::string MaskedText(const YUBAppSpec& v) {
  json j = v;
  MaskSpecJson(j["configuration"]["spec"]);
  return j.dump();
}
std::string MaskedText(const YUBApp& v) {
  // Starts from ToJson, not from a table, because an app is an object whose body BodyToJson places
  // under "spec" and "status".
  json j = v.ToJson();
  MaskSpecJson(j["spec"]["configuration"]["spec"]);
  return j.dump();
}

}  // namespace yub::op::api::nebrix::v1alpha1
