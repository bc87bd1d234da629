/*
 * Reads the operator's configuration from a YAML file and maps it to and from JSON.
 * LoadOperatorConfig passes the file's text to DecodeOperatorConfig, which checks apiVersion and
 * kind before the fields are read. The record tables tie JSON names to members for both
 * directions, with small Write/Read converters for durations and the client's settings. Converters
 * report bad input by throwing, and BodyFromJson turns the exception into a Status.
 */
#include "operator/api/nebrix/v1alpha1/operator_config.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/goduration/goduration.h"
#include "common/yamljson/yaml_json.h"
#include "operator/api/nebrix/v1alpha1/types_json.h"

namespace yub::op::api::nebrix::v1alpha1 {

using nlohmann::json;
using common::jsonmap::kAlways;
using common::jsonmap::kOmitEmpty;

namespace {

// Throws because the Read functions that call it return nothing. A value that is not a string
// makes get throw as well, with the JSON library's own exception.
Duration ParseDuration(const json& j) {
  auto d = goduration::Parse(j.get<std::string>());
  if (!d) throw std::invalid_argument(d.error());
  return *d;
}

std::string Text(Duration d) { return goduration::Format(d); }

// A duration as Go writes it ("1m30s").
struct DurationText {
  static json Write(Duration d) { return Text(d); }
  static void Read(const json& j, Duration& d) { d = ParseDuration(j); }
};

// A duration written as nanoseconds, read from nanoseconds or a text.
struct DurationNumber {
  static json Write(Duration d) { return d.count(); }
  static void Read(const json& j, Duration& d) {
    // The text "1m30s" and the number 90000000000 give the same duration. A value that is neither
    // text nor number makes get throw.
    d = j.is_string() ? ParseDuration(j) : Duration(j.get<std::int64_t>());
  }
};

// Kind name to duration text.
struct DurationTexts {
  static json Write(const std::map<std::string, Duration>& m) {
    // Starting from an object makes an empty map come out as {} and not as null.
    json w = json::object();
    for (const auto& [kind, d] : m) w[kind] = Text(d);
    return w;
  }
  static void Read(const json& j, std::map<std::string, Duration>& m) {
    // items() would also walk an array, using the indexes as keys, so the check for an object
    // comes first.
    jsonmap::RequireObject(j, "watchIntervals");
    // Entries are added without clearing m. Kinds from an earlier load stay out because
    // BodyFromJson assigns a fresh plr before it reads.
    for (const auto& [kind, d] : j.items()) m[kind] = ParseDuration(d);
  }
};

// The client's settings, inline in the configuration's object.
struct ClientSettings {
  static json Write(const plrclient::Config& c) {
    return {{"url", c.url},
            {"insecure", c.insecure},
            {"timeout", Text(c.timeout)},
            {"tokenExpiration", Text(c.tokenExpiration)},
            {"apiVersion", c.apiVersion}};
  }
  static void Read(const json& j, plrclient::Config& c) {
    auto config = plrclient::ParseConfig(plrclient::JsonValue(j));
    // c is assigned only after this check, so settings that can't be parsed leave it unchanged.
    if (!config) throw std::invalid_argument(config.error().Text());
    c = *config;
  }
};

}  // namespace

// A field with a converter names its mode too, as the converter is the argument after it. The
// names here are part of the file format; renaming one stops existing files from setting that
// member.
YUB_JSON_RECORD(LeaderElectionConfiguration, "LeaderElectionConfiguration") {
  using L = LeaderElectionConfiguration;
  t.Field("leaderElect", &L::leaderElect)
      .Field("leaseDuration", &L::leaseDuration, kAlways, DurationText{})
      .Field("renewDeadline", &L::renewDeadline, kAlways, DurationText{})
      .Field("retryPeriod", &L::retryPeriod, kAlways, DurationText{})
      .Field("resourceLock", &L::resourceLock)
      .Field("resourceName", &L::resourceName)
      .Field("resourceNamespace", &L::resourceNamespace);
}

// cacheSyncTimeout is written as a number, unlike the durations in the other tables, which are
// written as text. Another converter here would change the output format.
YUB_JSON_RECORD(ControllerConfigurationSpec, "ControllerConfigurationSpec") {
  using C = ControllerConfigurationSpec;
  t.Field("groupKindConcurrency", &C::groupKindConcurrency, kOmitEmpty)
      .Field("cacheSyncTimeout", &C::cacheSyncTimeout, kOmitEmpty, DurationNumber{});
}

YUB_JSON_RECORD(ControllerMetrics, "ControllerMetrics") {
  t.Field("bindAddress", &ControllerMetrics::bindAddress, kOmitEmpty);
}

YUB_JSON_RECORD(ControllerHealth, "ControllerHealth") {
  t.Field("healthProbeBindAddress", &ControllerHealth::healthProbeBindAddress, kOmitEmpty)
      .Field("readinessEndpointName", &ControllerHealth::readinessEndpointName, kOmitEmpty)
      .Field("livenessEndpointName", &ControllerHealth::livenessEndpointName, kOmitEmpty);
}

YUB_JSON_RECORD(ControllerWebhook, "ControllerWebhook") {
  t.Field("port", &ControllerWebhook::port, kOmitEmpty)
      .Field("host", &ControllerWebhook::host, kOmitEmpty)
      .Field("certDir", &ControllerWebhook::certDir, kOmitEmpty);
}

// The two durations here use the text form. OperatorConfig inlines this table, so its names share
// one level with clusterID, plr and the rest and must not clash with them.
YUB_JSON_RECORD(ControllerManagerConfigurationSpec, "ControllerManagerConfigurationSpec") {
  using M = ControllerManagerConfigurationSpec;
  t.Field("syncPeriod", &M::syncPeriod, kOmitEmpty, DurationText{})
      .Field("leaderElection", &M::leaderElection, kOmitEmpty)
      .Field("cacheNamespace", &M::cacheNamespace, kOmitEmpty)
      .Field("gracefulShutDown", &M::gracefulShutDown, kOmitEmpty, DurationText{})
      .Field("controller", &M::controller, kOmitEmpty)
      .Field("metrics", &M::metrics)
      .Field("health", &M::health)
      .Field("webhook", &M::webhook);
}

// The member is called namespace_ because namespace is a C++ keyword; the JSON name has no
// underscore.
YUB_JSON_RECORD(APITokenRef, "APITokenRef") {
  t.Field("name", &APITokenRef::name, kOmitEmpty)
      .Field("namespace", &APITokenRef::namespace_, kOmitEmpty)
      .Field("tokenKey", &APITokenRef::tokenKey, kOmitEmpty)
      .Field("userKey", &APITokenRef::userKey, kOmitEmpty);
}

YUB_JSON_RECORD(PLRConfig, "PLRConfig") {
  // The client's keys url, insecure, timeout, tokenExpiration and apiVersion lie in the same
  // object as the fields below, so a new field must not reuse one of them.
  t.Inline(&PLRConfig::config, ClientSettings{})
      .Field("org", &PLRConfig::org, kOmitEmpty)
      .Field("apiToken", &PLRConfig::apiToken, kOmitEmpty)
      .Field("enabled", &PLRConfig::enabled, kOmitEmpty)
      .Field("watchIntervals", &PLRConfig::watchIntervals, kOmitEmpty, DurationTexts{})
      .Field("keepaliveInterval", &PLRConfig::keepaliveInterval, kOmitEmpty, DurationText{});
}

// The body's fields, the manager's settings inline among them.
void Describe(common::jsonmap::Table<OperatorConfig>& t) {
  t.Inline(&OperatorConfig::manager)
      .Field("clusterID", &OperatorConfig::clusterID)
      .Field("yubNamespace", &OperatorConfig::yubNamespace)
      .Field("reconciliationInterval", &OperatorConfig::reconciliationInterval, kAlways, DurationText{})
      .Field("rdeTypeID", &OperatorConfig::rdeTypeID)
      .Field("rdeInstanceName", &OperatorConfig::rdeInstanceName)
      .Field("clusterName", &OperatorConfig::clusterName)
      .Field("plr", &OperatorConfig::plr);
}

void OperatorConfig::BodyToJson(json& out) const {
  common::jsonmap::TableOf<OperatorConfig>().WriteFields(out, *this);
}

// Resets every member that Describe lists before reading, so a reused object does not carry over
// settings whose keys are missing from value. A field added to Describe needs its reset here too.
// After a failure the former values are gone.
Status OperatorConfig::BodyFromJson(const json& value) {
  manager = {};
  clusterID.clear();
  yubNamespace.clear();
  reconciliationInterval = Duration(0);
  rdeTypeID.clear();
  rdeInstanceName.clear();
  clusterName.clear();
  plr = {};
  try {
    common::jsonmap::Read(value, *this, "ControllerManagerConfigurationSpec");
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
  return {};
}

Result<OperatorConfig> DecodeOperatorConfig(std::string_view text) {
  auto fail = [](const std::string& why) {
    return base::Fail(base::Errorf("could not decode file into runtime.Object: {}", why));
  };
  auto doc = common::yamljson::DecodeOne(text);
  if (!doc) return fail(doc.error());
  // This has to come before the lookups below, because value() throws on anything but an object.
  if (!doc->is_object()) return fail("the document is not an object");
  // A missing key gives the null default, which is not a string, so a missing value and one of the
  // wrong type both become empty text. A document with "kind: 5" is thus reported as having no
  // kind.
  std::string api_version = doc->value("apiVersion", json()).is_string() ? (*doc)["apiVersion"].get<std::string>() : "";
  std::string kind = doc->value("kind", json()).is_string() ? (*doc)["kind"].get<std::string>() : "";
  if (kind.empty()) return fail("Object 'Kind' is missing in the document");
  // A missing apiVersion has no message of its own and ends here, shown as empty text. Checking
  // before FromJson gives a file of another kind this message and not an error about some field.
  if (api_version != GroupVersion().String() || kind != "OperatorConfig")
    return fail(fmt::format("the document is a {} {}, not a {} OperatorConfig", api_version, kind,
                            GroupVersion().String()));
  OperatorConfig config;
  if (auto s = config.FromJson(*doc); !s) return fail(s.error().Text());
  return config;
}

Result<OperatorConfig> LoadOperatorConfig(const std::string& path) {
  // Binary mode hands the bytes on without translating line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("could not read file at {}", path));
  std::ostringstream text;
  // For an empty file no characters are inserted, which sets the fail bit on text and not on in.
  // The decoder then gets an empty string and decides what to report.
  text << in.rdbuf();
  if (in.bad()) return base::Fail(base::Errorf("could not read file at {}", path));
  return DecodeOperatorConfig(text.str());
}

}  // namespace yub::op::api::nebrix::v1alpha1
