/*
 * Pins down how the configuration records behave as values and as text: their JSON forms, deep
 * copies, the hiding of secrets, the decoding of the operator's YAML file and the update rule for
 * status conditions. Several tests start from one filled spec, SampleSpec, whose secret values end
 * in "-secret", so that a leak shows up in a plain text search. Others send a record through a
 * round trip and compare it with the one they began with. The tests share no state and may run in
 * any order.
 */
#include "operator/api/nebrix/v1alpha1/types.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "operator/api/nebrix/v1alpha1/operator_config.h"
#include "operator/api/nebrix/v1alpha1/types_json.h"
#include "testing/temp_dir.h"

namespace yub::op::api::nebrix::v1alpha1 {
namespace {

using nlohmann::json;

// The one platform has its s3 endpoint filled and its iam, admin and console endpoints left empty,
// so a round trip covers both filled and empty nested records.
YUBConfigurationSpec SampleSpec() {
  YUBConfigurationSpec s;
  s.s3Replicas = 2;
  s.s3Endpoint = {"https://s3.example", "r1"};
  s.plr = {.endpoint = "https://plr", .clientName = "c", .refreshToken = "tok-secret"};
  s.tls = {.tlsSource = "IMPORT", .tlsPrivateKey = "key-secret"};
  s.database = {.hostname = "db", .port = 5432, .dbName = "yub", .username = "u",
                .password = "pw-secret"};
  s.appProperties = {{"a", "1"}};
  s.currentPlatform = "amazon";
  Platform p{.platform = "amazon", .accessKey = "ak-secret", .secretKey = "sk-secret"};
  p.s3 = {.url = "https://s3", .password = "ep-secret", .secretKey = "eps-secret"};
  s.platforms = {p};
  return s;
}

TEST(ApiTypesTest, AppKindIsFixedWhateverItsTypeMeta) {
  YUBApp app;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(app.GetObjectKind(), (kube::GroupVersionKind{"yubrel.halvek.io", "v1alpha1", "YUBApp"}));
  const kube::Object& as_object = app;
  EXPECT_EQ(as_object.GetObjectKind().ApiVersion(), "yubrel.halvek.io/v1alpha1");
  // Setting the kind writes the type meta only.
  app.SetGroupVersionKind({"other", "v9", "Other"});
  // The answer comes from the C++ type, so the name "Other" set above reaches the JSON form alone.
  EXPECT_EQ(app.GetObjectKind().kind, "YUBApp");
  EXPECT_EQ(app.ToJson()["kind"], "Other");
  EXPECT_FALSE(YUBApp().ToJson().contains("kind"));

  YUBAppList list;
  EXPECT_EQ(list.GetObjectKind().kind, "YUBAppList");
  // An empty list is written as [], not as null or a missing key.
  EXPECT_EQ(list.ToJson()["items"], json::array());

  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));
  EXPECT_TRUE(scheme.Recognizes(YUBAppGVK()));
  EXPECT_TRUE(scheme.Recognizes(OperatorConfig::Kind()));
  // The new object lives until the end of this full expression, long enough for the cast to look
  // at its dynamic type.
  EXPECT_NE(dynamic_cast<YUBApp*>(scheme.New(YUBAppGVK()).get()), nullptr);
  // A list answers with the kind of its elements here, not with its own kind YUBAppList.
  EXPECT_EQ(scheme.ItemKindFor(list).value(), YUBAppGVK());
  EXPECT_EQ(scheme.KindFor(app).value(), YUBAppGVK());
}

TEST(ApiTypesTest, DeletionDateReadsUnsetFromAbsenceOrNullAndIsWrittenNull) {
  for (const char* body : {R"({"spec":{}})", R"({"spec":{"requestedDeletionDate":null}})"}) {
    YUBApp app;
    ASSERT_TRUE(app.FromJson(json::parse(body)));
    EXPECT_FALSE(app.spec.requestedDeletionDate.IsSet()) << body;
    json out = app.ToJson();
    // Checked before the null test because operator[] on a mutable json adds a missing key as
    // null, which would hide an absent key.
    ASSERT_TRUE(out["spec"].contains("requestedDeletionDate"));
    EXPECT_TRUE(out["spec"]["requestedDeletionDate"].is_null());
  }
  YUBApp app;
  ASSERT_TRUE(app.FromJson(json::parse(R"({"spec":{"requestedDeletionDate":"2024-03-08T09:19:50.25+02:00"}})")));
  // 09:19:50.25 at offset +02:00 is 07:19:50.25 in UTC. The time is written in UTC with whole
  // seconds, so the .25 is dropped.
  EXPECT_EQ(app.ToJson()["spec"]["requestedDeletionDate"], "2024-03-08T07:19:50Z");
  YUBApp bad;
  auto s = bad.FromJson(json::parse(R"({"spec":{"requestedDeletionDate":"yesterday"}})"));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("yesterday"), std::string::npos);
  // A string in a number field comes back from FromJson as an error value, not as an exception.
  EXPECT_FALSE(bad.FromJson(json::parse(R"({"spec":{"configuration":{"spec":{"s3Replicas":"two"}}}})")));
}

TEST(ApiTypesTest, OptionalKeysLeftOutNestedRecordsAlwaysWritten) {
  json spec = YUBConfigurationSpec{};
  // Comparing the whole object catches a key too many as well as one missing. appProperties and an
  // endpoint's region are left out when empty, while resources, plr, tls and database appear even
  // with nothing set.
  EXPECT_EQ(spec, json::parse(R"({
    "s3Replicas":0,"managementReplicas":0,
    "resources":{"requests":{},"limits":{}},
    "s3Endpoint":{"url":""},"adminEndpoint":{"url":""},
    "plr":{"endpoint":"","clientName":"","refreshToken":"","tlsCABundle":""},
    "tls":{"tlsSource":""},
    "database":{"configType":"","hostname":"","port":0,"dbName":"","username":"","password":""},
    "currentPlatform":"","platforms":[]})"));
  json p = Platform{};
  EXPECT_EQ(p, json::parse(R"({"platform":"","s3":{"url":""},"iam":{"url":""},"admin":{"url":""},"console":{"url":""}})"));

  YUBConfigurationSpec full = SampleSpec();
  json j = full;
  EXPECT_EQ(j["appProperties"], json({{"a", "1"}}));
  EXPECT_EQ(j["s3Endpoint"]["region"], "r1");
  // Equality after the trip shows that leaving out empty keys loses nothing, since an absent key
  // reads back as the zero value.
  EXPECT_EQ(j.get<YUBConfigurationSpec>(), full);

  json status = YUBAppStatus{};
  // A status without content has no keys at all, unlike the spec above.
  EXPECT_EQ(status, json::object());
  Condition c{.type = "Ready", .status = "True"};
  json cj = c;
  EXPECT_TRUE(cj["lastTransitionTime"].is_null());
  EXPECT_FALSE(cj.contains("observedGeneration"));
}

// Changes the copy at several depths (list element, list length, nested record, two maps) and then
// checks the original, where a shared container would let the change show.
TEST(ApiTypesTest, DeepCopySharesNoListOrMap) {
  YUBApp app;
  app.Meta().name = "a";
  app.Meta().labels = {{"k", "v"}};
  app.spec.configuration.spec = SampleSpec();
  app.status.conditions = {{.type = "Ready", .status = "True"}};
  auto copy = app.DeepCopy();
  copy->status.conditions[0].status = "False";
  copy->status.conditions.push_back({});
  copy->spec.configuration.spec.platforms[0].s3.url = "changed";
  copy->spec.configuration.spec.appProperties["b"] = "2";
  copy->Meta().labels["k"] = "w";
  EXPECT_EQ(app.status.conditions.size(), 1u);
  EXPECT_EQ(app.status.conditions[0].status, "True");
  EXPECT_EQ(app.spec.configuration.spec.platforms[0].s3.url, "https://s3");
  EXPECT_EQ(app.spec.configuration.spec.appProperties.size(), 1u);
  EXPECT_EQ(app.Meta().labels.at("k"), "v");
  auto object = app.DeepCopyObject();
  // A cast to a reference throws on a wrong dynamic type, so a copy cut down to its base class
  // would fail here.
  EXPECT_EQ(dynamic_cast<YUBApp&>(*object).spec, app.spec);
  EXPECT_EQ(DeepCopy<YUBApp>(nullptr), nullptr);
}

TEST(ApiTypesTest, TextFormsMaskSecretsJsonKeepsThem) {
  YUBApp app;
  app.spec.configuration.spec = SampleSpec();
  // The platform and the database are also printed by themselves, because masking must hold for a
  // nested record that is formatted without its parent.
  std::string texts = fmt::format("{} {} {} {}", app, app.spec.configuration.spec,
                                  app.spec.configuration.spec.platforms[0],
                                  app.spec.configuration.spec.database);
  EXPECT_EQ(texts.find("-secret"), std::string::npos) << texts;
  EXPECT_NE(texts.find("\"password\":\"********\""), std::string::npos);
  EXPECT_NE(texts.find("\"refreshToken\":\"********\""), std::string::npos);
  EXPECT_NE(app.ToJson().dump().find("pw-secret"), std::string::npos);
  // An empty secret stays empty, so its absence still shows.
  EXPECT_NE(fmt::format("{}", Database{}).find("\"password\":\"\""), std::string::npos);
}

// The secret fields are exactly what the masked text hides.
TEST(ApiTypesTest, SecretFieldsAreTheMaskedOnes) {
  YUBConfigurationSpec spec = SampleSpec();
  // A second platform makes the index in the places vary, as in platforms.0 and platforms.1.
  spec.platforms.push_back(spec.platforms[0]);
  for (auto& p : spec.platforms) {
    p.ruvoName = p.region = "x";
    // Pointers let the loop overwrite the four endpoints in place; a list of values would change
    // copies.
    for (auto* ep : {&p.s3, &p.iam, &p.admin, &p.console})
      *ep = {"u", "ca", "cert", "sig", "user", "pw", "sk"};
  }
  // Fields that SampleSpec leaves empty need a text too, because an empty key may be left out of
  // the JSON and would then get no label below.
  spec.plr.tlsCert = spec.plr.tlsSignature = spec.plr.tlsCABundle = "x";
  spec.tls = {"IMPORT", "cert", "ca", "key", "issuer"};
  spec.database.sslMode = spec.database.tlsCABundle = spec.database.jexPostgresInstance = "x";
  // Every text of the configuration distinct and non-empty, so that masking shows which it hides.
  json j = spec;
  int n = 0;
  // Walks objects and arrays down to their strings and labels them in visiting order: v0, v1, v2
  // and so on. It is a std::function because a lambda cannot call itself by its own name.
  std::function<void(json&)> fill = [&](json& v) {
    if (v.is_string()) v = "v" + std::to_string(n++);
    if (v.is_structured())
      for (auto& item : v) fill(item);
  };
  // The other sections keep their sample values, none of which looks like a label.
  fill(j["plr"]);
  fill(j["tls"]);
  fill(j["database"]);
  fill(j["platforms"]);
  // Reading the labelled JSON back puts the labels into the record, so that SecretFields and
  // MaskSpecJson work from equal values.
  spec = j.get<YUBConfigurationSpec>();
  json masked = spec;
  MaskSpecJson(masked);
  // flatten() turns the tree into one object keyed by path, such as /platforms/0/accessKey, so a
  // value and its masked form are found under the same key.
  const json plain = json(spec).flatten(), hid = masked.flatten();
  std::set<std::string> hidden;
  // at() throws when a path is absent, so masking must keep the keys of the plain form.
  for (const auto& [path, value] : plain.items())
    if (hid.at(path) == kMasked) hidden.insert(value.get<std::string>());
  std::set<std::string> listed;
  auto fields = SecretFields(spec);
  for (const auto& [place, field] : fields) listed.insert(*field);
  // Equal sets catch both mistakes: a field that is listed but still printed, and one that is
  // masked but not listed. This works because no two labels are alike.
  EXPECT_EQ(listed, hidden);
  // Three secrets lie outside the platforms. A platform has ten: its accessKey and secretKey, and
  // a password and secretKey for each of four endpoints (2 + 4 * 2), which makes 23 for two
  // platforms.
  EXPECT_EQ(fields.size(), 3u + 2 * 10u);
  // The order is fixed as well: platform 0 takes indexes 3 to 12 and platform 1 takes 13 to 22, so
  // s3.secretKey, the fourth secret of platform 0, is at 6.
  EXPECT_EQ(fields[3].first, "platforms.0.accessKey");
  EXPECT_EQ(fields[6].first, "platforms.0.s3.secretKey");
  EXPECT_EQ(fields.back().first, "platforms.1.console.secretKey");
}

// The manager keys stand at the top level of the file but land in config->manager. The keys under
// plr split: url, insecure and timeout go to plr.config, the others to plr itself.
TEST(ApiTypesTest, OperatorConfigFileDecodesWithManagerKeys) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/config.yaml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path) << R"(apiVersion: yubrel.halvek.io/v1alpha1
kind: OperatorConfig
syncPeriod: 10m
leaderElection:
  leaderElect: true
  resourceName: yub-operator-lock
  leaseDuration: 15s
cacheNamespace: plr-yub
gracefulShutDown: 30s
controller:
  groupKindConcurrency:
    YUBApp.yubrel.halvek.io: 1
  cacheSyncTimeout: 2m
metrics:
  bindAddress: 127.0.0.1:8080
health:
  healthProbeBindAddress: :8081
webhook:
  port: 9443
clusterID: c-1
yubNamespace: plr-yub
reconciliationInterval: 1m30s
rdeInstanceName: yub
clusterName: east
plr:
  url: https://plr.example
  insecure: true
  timeout: 30s
  org: acme
  enabled: true
  apiToken: {name: tok, namespace: ns, tokenKey: token}
  watchIntervals: {YUBApp: 20s}
)";
  auto config = LoadOperatorConfig(path);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->manager.syncPeriod, std::chrono::minutes(10));
  // An optional section: the assertion stops the test before the lines below would dereference an
  // empty one.
  ASSERT_TRUE(config->manager.leaderElection);
  EXPECT_EQ(config->manager.leaderElection->leaderElect, true);
  EXPECT_EQ(config->manager.leaderElection->resourceName, "yub-operator-lock");
  EXPECT_EQ(config->manager.leaderElection->leaseDuration, std::chrono::seconds(15));
  EXPECT_EQ(config->manager.cacheNamespace, "plr-yub");
  EXPECT_EQ(config->manager.gracefulShutDown, std::chrono::seconds(30));
  ASSERT_TRUE(config->manager.controller);
  EXPECT_EQ(config->manager.controller->groupKindConcurrency.at("YUBApp.yubrel.halvek.io"), 1);
  EXPECT_EQ(config->manager.controller->cacheSyncTimeout, std::chrono::minutes(2));
  EXPECT_EQ(config->manager.metrics.bindAddress, "127.0.0.1:8080");
  EXPECT_EQ(config->manager.health.healthProbeBindAddress, ":8081");
  EXPECT_EQ(config->manager.webhook.port, 9443);
  EXPECT_EQ(config->clusterID, "c-1");
  EXPECT_EQ(config->reconciliationInterval, std::chrono::seconds(90));
  EXPECT_EQ(config->clusterName, "east");
  EXPECT_EQ(config->plr.config.url, "https://plr.example");
  EXPECT_TRUE(config->plr.config.insecure);
  EXPECT_EQ(config->plr.config.timeout, std::chrono::seconds(30));
  EXPECT_TRUE(config->plr.enabled);
  EXPECT_EQ(config->plr.org, "acme");
  ASSERT_TRUE(config->plr.apiToken);
  EXPECT_EQ(config->plr.apiToken->namespace_, "ns");
  EXPECT_EQ(config->plr.watchIntervals.at("YUBApp"), std::chrono::seconds(20));
  EXPECT_EQ(config->GetObjectKind(), OperatorConfig::Kind());

  // The decoded record writes back the same keys.
  json out = config->ToJson();
  // Durations are written in a normalized form, so "10m" comes back as "10m0s" while "20s" stays
  // as it is.
  EXPECT_EQ(out["syncPeriod"], "10m0s");
  EXPECT_EQ(out["leaderElection"]["leaderElect"], true);
  EXPECT_EQ(out["plr"]["watchIntervals"]["YUBApp"], "20s");
  // The decoder for the YAML file takes the JSON text too, since YAML accepts JSON syntax.
  auto again = DecodeOperatorConfig(out.dump());
  ASSERT_TRUE(again) << again.error().Text();
  // Records are compared, not texts, because 10m and 10m0s are the same duration.
  EXPECT_EQ(again->manager, config->manager);

  // Without the manager keys they stay unset.
  auto bare = DecodeOperatorConfig("apiVersion: yubrel.halvek.io/v1alpha1\nkind: OperatorConfig\n");
  ASSERT_TRUE(bare);
  // The optional stays empty instead of holding zero, so a missing key can be told from a period
  // of zero.
  EXPECT_FALSE(bare->manager.syncPeriod);
  EXPECT_FALSE(bare->manager.leaderElection);
}

// Covers a wrong kind, a missing kind, a value that does not parse, a value of the wrong JSON type
// and broken YAML. All must come back as error values, not as exceptions.
TEST(ApiTypesTest, OperatorConfigFileFailures) {
  struct Case {
    std::string text, error_part;
  };
  const Case cases[] = {
      {"kind: YUBApp\napiVersion: yubrel.halvek.io/v1alpha1\n", "not a yubrel.halvek.io/v1alpha1 OperatorConfig"},
      {"apiVersion: yubrel.halvek.io/v1alpha1\n", "Object 'Kind' is missing"},
      {"apiVersion: yubrel.halvek.io/v1alpha1\nkind: OperatorConfig\nsyncPeriod: soon\n", "invalid duration"},
      {"apiVersion: yubrel.halvek.io/v1alpha1\nkind: OperatorConfig\nplr: [1]\n", "json: cannot unmarshal array into PLRConfig"},
      {"a: [\n", "could not decode"},
  };
  for (const auto& c : cases) {
    auto r = DecodeOperatorConfig(c.text);
    // An assertion that ends the test, because calling error() on a successful result is
    // undefined.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Text().find(c.error_part), std::string::npos) << r.error().Text();
  }
  auto missing = LoadOperatorConfig("/nonexistent/config.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "could not read file at /nonexistent/config.yaml");
}

TEST(ApiTypesTest, SetStatusConditionReplacesByTypeAndMovesTimeOnlyOnStatusChange) {
  // Fixed instants 1000 seconds apart, so that the checks can tell which time was kept without
  // reading the clock.
  const Time t1{std::chrono::sys_seconds(std::chrono::seconds(1000))};
  const Time t2{std::chrono::sys_seconds(std::chrono::seconds(2000))};
  std::vector<Condition> conds;
  SetStatusCondition(conds, {.type = "A", .status = "True", .lastTransitionTime = t1, .reason = "r"});
  SetStatusCondition(conds, {.type = "B", .status = "False", .reason = "x"});
  ASSERT_EQ(conds.size(), 2u);
  // B came without a time, so the function filled one in.
  EXPECT_TRUE(conds[1].lastTransitionTime.IsSet());

  // The status stays "True", so the stored t1 survives although t2 is passed, while generation,
  // reason and message are replaced. The entry keeps its place at index 0.
  SetStatusCondition(conds, {.type = "A", .status = "True", .observedGeneration = 3,
                             .lastTransitionTime = t2, .reason = "r2", .message = "m"});
  ASSERT_EQ(conds.size(), 2u);
  EXPECT_EQ(conds[0], (Condition{.type = "A", .status = "True", .observedGeneration = 3,
                                 .lastTransitionTime = t1, .reason = "r2", .message = "m"}));
  // True to False is a transition, so this time the passed t2 is taken.
  SetStatusCondition(conds, {.type = "A", .status = "False", .lastTransitionTime = t2, .reason = "r3"});
  EXPECT_EQ(conds[0].lastTransitionTime, t2);
  EXPECT_EQ(conds[0].status, "False");
}

}  // namespace
}  // namespace yub::op::api::nebrix::v1alpha1
