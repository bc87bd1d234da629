// The JSON form of every record of the API, held against a checked-in log of it (see
// testing/record_json_log.h): a change of the mapping must leave every written byte and every
// reading outcome as it was.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "operator/api/nebrix/v1alpha1/operator_config.h"
#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/api/nebrix/v1alpha1/types_json.h"
#include "testing/record_json_log.h"

namespace yub::op::api::nebrix::v1alpha1 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The golden file is pulled in as source text, so it must itself be a C++ string literal
// expression. The log is fixed at build time, and the test opens no file for it.
constexpr std::string_view kKept =
#include "operator/api/nebrix/v1alpha1/records_json_test.golden"
    ;

// Only for literals known to parse: the result is dereferenced without a check.
Time At(std::string_view text) { return *Time::Parse(text); }

PlatformEndpoint FullEndpoint(std::string_view tag) {
  std::string t(tag);
  return {.url = "https://" + t, .tlsCABundle = t + "-ca", .tlsCert = t + "-cert",
          .tlsSignature = t + "-sig", .username = t + "-user", .password = t + "-pw",
          .secretKey = t + "-sk"};
}

// The first platform has every field set and the second only its name, so one spec shows both how
// optional keys are written and how they are left out. The designated initializers must follow the
// declaration order in types.h, or the build fails.
YUBConfigurationSpec FullSpec() {
  Platform p{.platform = "ruvo", .ruvoName = "rv", .s3 = FullEndpoint("s3"),
             .iam = FullEndpoint("iam"), .admin = FullEndpoint("admin"),
             .console = FullEndpoint("console"), .accessKey = "ak", .secretKey = "sk",
             .region = "eu-1"};
  return {.s3Replicas = 3,
          .managementReplicas = 2,
          .resources = {.requests = {"100m", "1Gi"}, .limits = {"2", "4Gi"}},
          .s3Endpoint = {"https://s3", "r1"},
          .adminEndpoint = {"https://admin", "r2"},
          .plr = {"https://plr", "client", "tok", "cert", "ca", "sig"},
          .tls = {"IMPORT", "cert", "ca", "key", "issuer"},
          .database = {"EXTERNAL", "db", 5432, "yub", "u", "pw", "require", "ca", "jex-1"},
          .appProperties = {{"a", "1"}, {"b", ""}},
          .jvmArgs = "-Xmx1g",
          .currentPlatform = "ruvo",
          .platforms = {p, Platform{.platform = "amazon"}}};
}

ControllerManagerConfigurationSpec FullManager() {
  return {.syncPeriod = 90s,
          .leaderElection = LeaderElectionConfiguration{true, 15s, 10s, 2s, "leases", "lock", "ns"},
          .cacheNamespace = "cache-ns",
          .gracefulShutDown = 1500ms,
          .controller = ControllerConfigurationSpec{{{"YUBApp.yubrel.halvek.io", 2}}, 2min},
          .metrics = {":8080"},
          .health = {":8081", "ready", "live"},
          .webhook = {9443, "0.0.0.0", "/certs"}};
}

PLRConfig FullPlr() {
  PLRConfig c;
  c.config.url = "https://plr.example:8443";
  c.config.insecure = true;
  c.config.timeout = 30s;
  c.config.tokenExpiration = 1h;
  c.config.apiVersion = "39.0";
  c.org = "org-1";
  c.apiToken = APITokenRef{"tok", "ns", "token", "user"};
  c.enabled = true;
  c.watchIntervals = {{"App", 5s}, {"Task", 1min}};
  c.keepaliveInterval = 45s;
  return c;
}

// Both compared through their JSON: PLRConfig holds a clock function and compares only so.
template <class T>
auto Through() {
  // The pair is an encoder and a decoder, handed to Add in place of the record's own comparison. A
  // document that does not fit makes get throw.
  return std::pair{[](const T& v) { return json(v); }, [](const json& j) { return j.get<T>(); }};
}

// Bridges whole objects, which use the ToJson and FromJson methods, to the encoder and decoder
// pair that the log takes.
template <class Obj>
void AddObject(testing::RecordJsonLog& log, std::string_view name, const Obj& full) {
  log.Add(
      name, full, [](const Obj& v) { return v.ToJson(); },
      [](const json& j) {
        // A fresh object for each document keeps values of an earlier read out of the result.
        Obj o;
        // FromJson reports failure as a Status, while record decoders throw. Rethrowing the error
        // text lets the log see both kinds of failure in the same way.
        if (auto s = o.FromJson(j); !s) throw std::runtime_error(s.error().Text());
        return o;
      });
}

TEST(RecordJsonTest, EveryRecordWritesAndReadsAsKept) {
  testing::RecordJsonLog log;
  log.Add("Time", At("2024-03-08T07:19:50Z"));
  log.Add("Condition", Condition{"Ready", "True", 4, At("2024-03-08T07:19:50Z"), "Done", "all good"});
  log.Add("YUBProductInfo", YUBProductInfo{"3.0.0", "3.0.0-12", "repo/op", "s1", "repo/s", "ui1"});
  log.Add("YUBEndpoint", YUBEndpoint{"https://s3", "r1"});
  log.Add("Resource", Resource{"100m", "1Gi"});
  log.Add("Resources", FullSpec().resources);
  log.Add("PLR", FullSpec().plr);
  log.Add("TLS", FullSpec().tls);
  log.Add("Database", FullSpec().database);
  log.Add("PlatformEndpoint", FullEndpoint("s3"));
  log.Add("Platform", FullSpec().platforms[0]);
  log.Add("YUBConfigurationSpec", FullSpec());
  log.Add("YUBConfiguration", YUBConfiguration{"cfg-1", FullSpec()});
  YUBAppSpec app_spec{{"3.0.0", "3.0.0-12", "repo/op", "s1", "repo/s", "ui1"},
                      At("2024-05-01T00:00:00Z"), {"cfg-1", FullSpec()}};
  log.Add("YUBAppSpec", app_spec);
  // The second condition has no generation, time, reason or message, so the log also holds the
  // sparse form: observedGeneration is left out and lastTransitionTime is null.
  YUBAppStatus status{{Condition{"Ready", "True", 4, At("2024-03-08T07:19:50Z"), "Done", "ok"},
                       Condition{"Degraded", "False"}}};
  log.Add("YUBAppStatus", status);
  log.Add("LeaderElectionConfiguration", *FullManager().leaderElection);
  log.Add("ControllerConfigurationSpec", *FullManager().controller);
  log.Add("ControllerManagerConfigurationSpec", FullManager());
  log.Add("APITokenRef", APITokenRef{"tok", "ns", "token", "user"});
  auto [enc, dec] = Through<PLRConfig>();
  log.Add("PLRConfig", FullPlr(), enc, dec);

  YUBApp app;
  app.Meta().name = "app-1";
  app.Meta().namespace_ = "yub";
  app.spec = app_spec;
  app.status = status;
  AddObject(log, "YUBApp", app);
  OperatorConfig config;
  config.manager = FullManager();
  config.clusterID = "c-1";
  config.yubNamespace = "yub";
  config.reconciliationInterval = 5min;
  config.rdeTypeID = "urn:type";
  config.rdeInstanceName = "inst";
  config.clusterName = "east";
  config.plr = FullPlr();
  AddObject(log, "OperatorConfig", config);
  // These notes pin the masked texts. The fixtures set every secret, so a secret that stops being
  // masked changes the log and fails the comparison.
  log.Note("masked " + MaskedText(FullSpec().plr) + " " + MaskedText(FullSpec().tls) + " " +
           MaskedText(FullSpec().database) + " " + MaskedText(FullEndpoint("e")) + " " +
           MaskedText(FullSpec().platforms[0]));
  log.Note("masked " + MaskedText(YUBConfiguration{"cfg-1", FullSpec()}));
  log.Note("masked " + MaskedText(app_spec));
  log.Note("masked " + MaskedText(app));
  // The list sets all three metadata keys and ends with a default app, so the note shows a full
  // item beside an empty one. The empty list after it pins the form with no metadata values and no
  // items.
  YUBAppList list;
  list.Meta().resource_version = "41";
  list.Meta().continue_ = "next";
  list.Meta().remaining_item_count = 3;
  list.items = {app, YUBApp{}};
  log.Note("list " + list.ToJson().dump());
  log.Note("empty list " + YUBAppList{}.ToJson().dump());
  log.Compare(kKept);
}

}  // namespace
}  // namespace yub::op::api::nebrix::v1alpha1
