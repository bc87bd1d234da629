// The status write-back: service states from the Deployment, the validation and service
// records, the endpoint TLS, the decisions the reconciler takes from them, and the commit into
// the entity on the Pellory fake (If-Match, 412 retries, the heartbeat, no clear secret).
#include "operator/internal/controller/nebrix/status.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/encoding/base64.h"
#include "operator/api/nebrix/v1alpha1/types_json.h"
#include "operator/internal/common/entity_json.h"
#include "operator/internal/common/names.h"
#include "operator/internal/controller/nebrix/conditions.h"
#include "testing/pellory_entities.h"

namespace yub::op::internal::controller::nebrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::PelloryEntities;

std::string B64(const std::string& s) { return ::yub::common::encoding::Base64Encode(s); }

// Deployments by namespace/name; any other read fails with `failure` when set.
class Deployments : public kube::Reader {
 public:
  std::map<std::string, json> objects;
  // A default-made Error tests false, so reads work until a case sets one. It is checked before
  // the map and so wins over a stored object.
  base::Error failure;
  // A key not in the map gives a real not-found error, which updateService must tell apart from
  // `failure`: one ends as NOT_INSTALLED, the other as UNKNOWN.
  base::Status Get(const base::Context&, const kube::ObjectKey& key, kube::Object& obj) override {
    if (failure) return base::Fail(failure);
    auto it = objects.find(key.namespace_ + "/" + key.name);
    if (it == objects.end()) return base::Fail(kube::NewNotFound({"apps", "deployments"}, key.name));
    return obj.FromJson(it->second);
  }
  base::Status List(const base::Context&, kube::ObjectList&, const kube::ListOptions&) override { return {}; }
};

// The generation is fixed at 2, so a status with observedGeneration 2 is up to date and one with 1
// is stale. The single container carries the server's name, which lets the version be read from
// `image`.
json DeploymentJson(const std::string& image, json status, json annotations, int replicas = 2) {
  return {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", {{"name", "plr-yub-server-u1"}, {"namespace", "plr-yub"}, {"generation", 2},
                        {"annotations", annotations}}},
          {"spec", {{"replicas", replicas},
                    {"template", {{"spec", {{"containers", {{{"name", "plr-yub-server"}, {"image", image}}}}}}}}}},
          {"status", status}};
}

kube::Deployment ToDeployment(const json& j) {
  kube::Deployment d;
  EXPECT_TRUE(d.FromJson(j));
  return d;
}

// Gives the three records different passwords, so a test can tell from the password alone which
// record a spec was copied from. The entity id is the same for all.
TaskResultContent Content(const std::string& config, const std::string& validated,
                          const std::string& serviced) {
  TaskResultContent c;
  c.entityId = "urn:nebrix:entity:halvek:yubRel:u1";
  c.entity.configuration = v1alpha1::YUBConfiguration{.uid = config};
  c.entity.configuration->spec.database.password = "config-pw";
  c.entity.validation = YUBValidation{.configurationReference = validated};
  c.entity.validation->spec.database.password = "validated-pw";
  c.entity.service = YubService{.configurationReference = serviced};
  c.entity.service->spec.database.password = "serviced-pw";
  return c;
}

// Holds the chain and key as plain bytes. The code under test encodes them, so expectations
// compare with B64 of these values.
kube::Secret TlsSecret(const std::string& crt, const std::string& key) {
  kube::Secret s;
  s.Meta().name = "plr-yub-s3-tls-selfsigned";
  s.data = {{"tls.crt", crt}, {"tls.key", key}};
  return s;
}

// Runs updateService over Deployments that differ in one respect each and checks status,
// reference, conditions, spec and version together. The first three cases never reach the status
// counts; the others do.
TEST(ServiceStatusTest, StatesFromTheDeployment) {
  const json annotated = {{common::AnnotationConfigUid, "c1"}};
  // All four counts equal the default two replicas at the current generation, the only combination
  // that counts as running for them.
  const json running = {{"observedGeneration", 2}, {"replicas", 2}, {"updatedReplicas", 2},
                        {"availableReplicas", 2}, {"readyReplicas", 2}};
  // One of two replicas is updated and the progress deadline has passed. The pods that are
  // available do not keep this from being a failure.
  const json stuck = {{"observedGeneration", 2}, {"replicas", 2}, {"updatedReplicas", 1},
                      {"availableReplicas", 1}, {"readyReplicas", 1},
                      {"conditions", {{{"type", "Available"}, {"status", "True"}, {"reason", "MinimumReplicasAvailable"},
                                       {"message", "has minimum availability"}},
                                      {{"type", "Progressing"}, {"status", "False"}, {"reason", "ProgressDeadlineExceeded"},
                                       {"message", "progress deadline exceeded"}}}}};
  // Differs from `stuck` only in its second condition, which shows that the condition and not the
  // counts separates FAILED from INSTALLING.
  json progressing = stuck;
  progressing["conditions"][1] = {{"type", "Progressing"}, {"status", "True"}, {"reason", "ReplicaSetUpdated"},
                                  {"message", "is progressing"}};
  // The counts look finished but belong to generation 1, so they must not be taken for RUNNING.
  json stale = running;
  stale["observedGeneration"] = 1;
  struct Case {
    const char* name;
    std::optional<json> deployment;
    base::Error failure;
    const char* state;
    const char* ref;
    std::vector<std::string> conditions;  // after the app's own
  } cases[] = {
      {"missing", std::nullopt, {}, "NOT_INSTALLED", "", {}},
      {"unreadable", std::nullopt, base::Error::New("boom"), "UNKNOWN", "", {}},
      {"no config annotation", DeploymentJson("repo:1.0", running, json::object()), {}, "", "", {}},
      {"all counts equal", DeploymentJson("repo:1.0", running, annotated), {}, "RUNNING", "c1", {}},
      {"scaled to zero", DeploymentJson("repo:1.0", {{"observedGeneration", 2}}, annotated, 0), {}, "RUNNING", "c1", {}},
      {"fresh, empty status", DeploymentJson("repo:1.0", json::object(), annotated), {}, "INSTALLING", "c1", {}},
      {"generation not observed yet", DeploymentJson("repo:1.0", stale, annotated), {}, "INSTALLING", "c1", {}},
      {"rolling", DeploymentJson("repo:1.0", progressing, annotated), {}, "INSTALLING", "c1",
       {"Available/True/MinimumReplicasAvailable: has minimum availability (Status = True)",
        "Progressing/True/ReplicaSetUpdated: is progressing (Status = True)"}},
      {"past its progress deadline", DeploymentJson("repo:1.0", stuck, annotated), {}, "FAILED", "c1",
       {"Available/True/MinimumReplicasAvailable: has minimum availability (Status = True)",
        "Progressing/False/ProgressDeadlineExceeded: progress deadline exceeded (Status = False)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deployments cluster;
    cluster.failure = c.failure;
    // Cases without a Deployment leave the map empty, so the read is answered with not-found
    // unless a failure is set.
    if (c.deployment) cluster.objects["plr-yub/plr-yub-server-u1"] = *c.deployment;
    v1alpha1::YUBApp app;
    app.Meta().namespace_ = "plr-yub";
    app.Meta().name = "plr-yub-server-u1";
    // Puts one condition on the app itself, which has to appear in the service record even when
    // the Deployment is missing.
    SetReconcileCondition(app, "True", "UpToDate", "Succeed to reconcile");
    // The three uids differ, so the annotation c1 matches the validation record and nothing else.
    auto content = Content("c2", "c1", "c0");
    // No TLS Secret is passed, so the spec comes through with its certificate fields untouched.
    YubService s = updateService({}, {}, cluster, app, content, nullptr);
    EXPECT_EQ(s.serviceStatus, c.state);
    EXPECT_EQ(s.configurationReference, c.ref);
    std::vector<std::string> got;
    for (const auto& cond : s.conditions) got.push_back(cond.type + "/" + cond.status + "/" + cond.reason + ": " + cond.message);
    // The expected list starts with the app's condition, which also pins the order: the app's
    // first, then the Deployment's.
    std::vector<std::string> want = {"ReconcileSucceeded/True/UpToDate: Succeed to reconcile"};
    want.insert(want.end(), c.conditions.begin(), c.conditions.end());
    EXPECT_EQ(got, want);
    // The service record carries the running configuration (here the validated one), else none.
    EXPECT_EQ(s.spec.database.password, std::string(c.ref).empty() ? "" : "validated-pw");
    // The version is filled only together with the reference, since both depend on the uid
    // annotation being there.
    EXPECT_EQ(s.version, std::string(c.ref).empty() ? "" : "1.0");
  }
}

TEST(ServiceStatusTest, ServiceSpecOfAnotherConfigurationComesFromTheServiceRecord) {
  Deployments cluster;
  // The annotation names c0 while the validation holds c1, so the spec must come from the service
  // record. The empty status does not matter, as the spec is chosen without regard to it.
  cluster.objects["plr-yub/plr-yub-server-u1"] = DeploymentJson("repo:1.0", json::object(), {{common::AnnotationConfigUid, "c0"}});
  v1alpha1::YUBApp app;
  app.Meta().namespace_ = "plr-yub";
  app.Meta().name = "plr-yub-server-u1";
  YubService s = updateService({}, {}, cluster, app, Content("c2", "c1", "c0"), nullptr);
  EXPECT_EQ(s.spec.database.password, "serviced-pw");
  // Another namespace than the operands' has no Deployment.
  app.Meta().namespace_ = "elsewhere";
  // The lookup uses the app's own namespace and name, so moving the app is enough to lose the
  // Deployment.
  EXPECT_EQ(updateService({}, {}, cluster, app, Content("c2", "c1", "c0"), nullptr).serviceStatus, "NOT_INSTALLED");
}

// Covers names that match in another letter case, an image with a registry port, one without a
// tag, and a container that is not the server.
TEST(ServiceStatusTest, ServerVersionFromTheImage) {
  struct Case {
    const char* container;
    const char* image;
    const char* version;
  } cases[] = {
      {"plr-yub-server", "registry.example/yub:3.1.0", "3.1.0"},
      {"PLR-Yub-Server", "yub:3.1.0", "3.1.0"},
      {"plr-yub-server", "registry.example:5000/yub:3.1.0", ""},
      {"plr-yub-server", "registry.example/yub", ""},
      {"plr-yub-server", "yub@sha256:abcd", "abcd"},
      {"sidecar", "yub:3.1.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    json d = DeploymentJson(c.image, json::object(), json::object());
    // Renames the only container, so in the sidecar case no server container is left and the
    // version is empty.
    d["spec"]["template"]["spec"]["containers"][0]["name"] = c.container;
    EXPECT_EQ(resolveServerVersion(ToDeployment(d)), c.version);
  }
}

TEST(ValidationRecordTest, StoredRecordOrNothingOrAFreshValidation) {
  kube::Secret tls = TlsSecret("CHAIN", "KEY");
  Deployments cluster;
  auto content = Content("c1", "c1", "c1");
  // A condition is stored although the same configuration is validated already; finding it again
  // in the result shows that the record was reused and the rules were not run anew.
  content.entity.validation->conditions = {{"PlrInvalid", "True", "EmptyValue", "x"}};
  // A source other than IMPORT is needed for the endpoint TLS to be filled in.
  content.entity.validation->spec.tls.tlsSource = "SELFSIGNED";
  // Validated and running: the stored record, the endpoint TLS filled in.
  YUBValidation same = updateValidation({}, cluster, content, &tls);
  EXPECT_EQ(same.configurationReference, "c1");
  EXPECT_EQ(same.conditions, content.entity.validation->conditions);
  EXPECT_EQ(same.spec.tls.tlsCABundle, B64("CHAIN"));
  EXPECT_EQ(same.spec.tls.tlsPrivateKey, B64("KEY"));
  // Validated, not running yet: nothing to write.
  EXPECT_EQ(updateValidation({}, cluster, Content("c1", "c1", "c0"), &tls).configurationReference, "");
  // Not validated yet: validated now, for the configuration's uid.
  auto fresh = Content("c2", "c1", "c1");
  // The configuration is c2 and the validated one c1, so this call runs the validation itself. The
  // reader holds no objects.
  YUBValidation v = updateValidation({}, cluster, fresh, &tls);
  EXPECT_EQ(v.configurationReference, "c2");
  EXPECT_FALSE(v.conditions.empty());  // the empty configuration fails its rules
}

TEST(EndpointTlsTest, PopulatedUnlessImported) {
  kube::Secret tls = TlsSecret("CHAIN", "KEY");
  v1alpha1::YUBConfigurationSpec spec;
  spec.tls = {.tlsSource = "IMPORT", .tlsCert = "CERT", .tlsCABundle = "CA", .tlsPrivateKey = "PK"};
  // With IMPORT the whole spec must come back equal, even though a Secret with other values is at
  // hand.
  EXPECT_EQ(populateEndpointTls({}, "c1", spec, &tls), spec);
  for (const char* source : {"SELFSIGNED", "ISSUER"}) {
    spec.tls.tlsSource = source;
    // Without a Secret the earlier CA and PK values stay; they are not cleared.
    EXPECT_EQ(populateEndpointTls({}, "c1", spec, nullptr), spec);
    auto filled = populateEndpointTls({}, "c1", spec, &tls);
    EXPECT_EQ(filled.tls.tlsCABundle, B64("CHAIN"));
    EXPECT_EQ(filled.tls.tlsPrivateKey, B64("KEY"));
    // Only the bundle and the private key are replaced. The certificate field keeps its value for
    // both sources.
    EXPECT_EQ(filled.tls.tlsCert, "CERT");
  }
}

// Starts from operands that agree with the TLS Secret and breaks one thing per case, so each
// expected result has a single cause. The validity predicates are checked at the end.
TEST(DecisionsTest, RenderFromServiceWhenOperandsOrTheEndpointTlsDiffer) {
  kube::Secret tls = TlsSecret("CHAIN", "KEY");
  json d = DeploymentJson("repo:1.0", json::object(), json::object());
  // The chain stands in the environment as a value, while the key is only a reference without one.
  // A comparison that looked for the key here would find an empty string.
  d["spec"]["template"]["spec"]["containers"][0]["env"] = {{{"name", kEnvCertChain}, {"value", B64("CHAIN")}},
                                                           {{"name", kEnvPrivateKey}, {"valueFrom", json::object()}}};
  kube::Deployment dep = ToDeployment(d);
  kube::ConfigMap cm;
  kube::Secret settings, stale;
  // The settings Secret holds the key as Base64 text, whereas the TLS Secret holds it plain; both
  // sides agree only after encoding.
  settings.data[kEnvPrivateKey] = B64("KEY");
  stale.data[kEnvPrivateKey] = B64("OLD KEY");
  // Changes the chain and nothing else, so the case that uses it shows that a matching key alone
  // is not enough.
  json other_chain = d;
  other_chain["spec"]["template"]["spec"]["containers"][0]["env"][0]["value"] = B64("OLD CHAIN");
  kube::Deployment old_chain = ToDeployment(other_chain);
  auto serviced = Content("c1", "c1", "c1");
  // With a blank service reference, missing operands are no reason to render, which the case with
  // all null pointers relies on.
  auto unserviced = Content("c1", "c1", "");
  struct Case {
    const char* name;
    const TaskResultContent& content;
    const kube::Deployment* dep;
    const kube::ConfigMap* cm;
    const kube::Secret* settings;
    const kube::Secret* tls;
    bool want;
  } cases[] = {
      {"settings ConfigMap missing", serviced, &dep, nullptr, &settings, &tls, true},
      {"Deployment missing", serviced, nullptr, &cm, &settings, &tls, true},
      {"nothing applied for a blank service", unserviced, nullptr, nullptr, nullptr, nullptr, false},
      {"no endpoint TLS Secret", serviced, &dep, &cm, &settings, nullptr, false},
      {"aligned", serviced, &dep, &cm, &settings, &tls, false},
      {"key renewed", serviced, &dep, &cm, &stale, &tls, true},
      {"chain renewed", serviced, &old_chain, &cm, &settings, &tls, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updateFromService({}, c.content, c.dep, c.cm, c.settings, c.tls), c.want) << c.name;
  }

  YUBValidation valid{.configurationReference = "c1"};
  YUBValidation invalid{.configurationReference = "c1", .conditions = {{"PlrInvalid", "True", "EmptyValue", "x"}}};
  EXPECT_TRUE(hasValidConfig(&valid));
  EXPECT_FALSE(hasValidConfig(&invalid));
  EXPECT_FALSE(hasValidConfig(nullptr));
  // A reference made of spaces is blank, so it is no configuration even with an empty condition
  // list.
  YUBValidation blank{.configurationReference = " "};
  EXPECT_FALSE(hasValidConfig(&blank));
  EXPECT_FALSE(isNewValidConfig("c1", "c1", YUBValidation{.configurationReference = "c1"}));
  EXPECT_TRUE(isNewValidConfig("c2", "c1", YUBValidation{.configurationReference = "c2"}));
  // A record without a reference also answers true as long as the uids differ. Only a record that
  // has both a reference and conditions, as in the last check, is turned down.
  EXPECT_TRUE(isNewValidConfig("c2", "c1", YUBValidation{}));
  EXPECT_FALSE(isNewValidConfig("c2", "c1", invalid));
}

constexpr const char* kAppType = "urn:nebrix:type:halvek:yubRel:1.0.0";
constexpr const char* kEntityId = "urn:nebrix:entity:halvek:yubRel:u1";

// The prefix and the Base64 make an enciphered value differ from the clear one at the same place,
// so a mix-up of the two shows in a comparison.
std::string Enc(const std::string& s) { return "enc:" + B64(s); }

// A configuration whose every secret is `secret` followed by its place, enciphered when `enc`.
json SecretSpec(const std::string& secret, bool enc, int platforms) {
  v1alpha1::YUBConfigurationSpec spec;
  spec.s3Endpoint = {"https://s3.yub.example", "us-west-2"};
  // The platforms must exist before SecretFields is called, since it can list only the fields of
  // platforms that are there.
  spec.platforms.resize(platforms);
  // Adding the place makes each secret unique, so a value carried to the wrong field is noticed as
  // well.
  for (auto& [place, field] : v1alpha1::SecretFields(spec)) *field = enc ? Enc(secret + place) : secret + place;
  return spec;
}

// Runs commits through a real client session against the fake service. `store` is built from
// `fake`, so `fake` has to be declared before it.
class CommitTest : public ::testing::Test {
 protected:
  // Logs in before each test, which gives `session` its value; without it the committer would have
  // nothing to refer to.
  void SetUp() override {
    fake.SetVersions({{"38.0"}});
    fake.AddUser("admin@System", "pw");
    plrclient::Config cfg{.url = fake.BaseUrl(), .insecure = true, .tokenExpiration = 1h};
    auto c = plrclient::Client::New(cfg);
    ASSERT_TRUE(c) << c.error().Text();
    auto s = c->Login({}, "admin", "pw", "System");
    ASSERT_TRUE(s) << s.error().Text();
    session = *s;
  }
  // The committer keeps references to the session and the fake clock, so pauses in the code under
  // test wait for this clock to be advanced.
  Committer MakeCommitter() { return {*session, "cluster-a", "3.0.0-7", clock, log}; }
  // Clears the journal after the entity is added, so the login and other earlier requests do not
  // show up in the counts of GET and PUT.
  void Seed(json entity) {
    store.AddEntity({{"id", kEntityId}, {"entityType", kAppType}, {"name", "yub"}, {"entity", std::move(entity)}});
    fake.https().ClearJournal();
  }
  json Stored() { return store.Entity(kEntityId).value()["entity"]; }
  // Selects requests by method and by this one entity's path, so requests for other resources are
  // not counted.
  std::vector<testsupport::FakeRequest> Sent(const std::string& method) {
    return fake.https().Requests(method, std::string("/cloudapi/1.0.0/entities/") + kEntityId);
  }

  testsupport::PelloryFake fake;
  PelloryEntities store{fake};
  std::shared_ptr<plrclient::Session> session;
  informer::sync::FakeClock clock;
  base::Logger log;
};

// The stored entity has c2 as its configuration and c1 as its validation, while the commit
// validates c2 and reports c1 as running. Each record therefore takes its secrets from a different
// place in the entity.
TEST_F(CommitTest, WritesTheRecordsWithIfMatchAndKeepsEveryOtherKey) {
  Seed({{"productInfo", {{"version", "3.0"}}},
        {"configuration", {{"uid", "c2"}, {"spec", SecretSpec("cfg-", true, 1)}}},
        {"validation", {{"configurationReference", "c1"}, {"spec", SecretSpec("old-", true, 2)}}},
        {"service", json::object()},
        {"kubeOperator", {{"clusterLocation", "eu-west"}, {"version", "2.0"}, {"extra", 1}}},
        {"custom", {{"kept", true}}}});
  // Taken before the commit, to compare with the tag that the PUT sends.
  std::string etag = store.ETag(kEntityId);
  // The records as the decrypt behavior gave them: secrets in clear.
  YUBValidation validation{.configurationReference = "c2",
                           .spec = json(SecretSpec("clear-", false, 1)).get<v1alpha1::YUBConfigurationSpec>()};
  YubService service{.configurationReference = "c1", .serviceStatus = "RUNNING",
                     .spec = json(SecretSpec("clear-", false, 3)).get<v1alpha1::YUBConfigurationSpec>()};
  // The service spec has three platforms while the stored validation of c1 has two, so one
  // platform has no source for its secrets.
  ASSERT_TRUE(commitEntityWithRetry({}, MakeCommitter(), kEntityId, validation, service, {}));

  ASSERT_EQ(Sent("PUT").size(), 1u);
  EXPECT_EQ(Sent("PUT")[0].Header("If-Match"), etag);
  // Searches the raw body, so a clear secret in any key would be found, not only in the records
  // checked below.
  EXPECT_EQ(Sent("PUT")[0].body.find("clear-"), std::string::npos) << "a clear secret was committed";
  json e = Stored();
  EXPECT_EQ(e["custom"], json({{"kept", true}}));
  EXPECT_EQ(e["productInfo"]["version"], "3.0");
  // The location survives from the stored heartbeat and the old version is replaced. The key
  // "extra" is gone because the heartbeat is rebuilt from its known fields. The time is the fake
  // clock's, which has not been advanced.
  EXPECT_EQ(e["kubeOperator"], json({{"clusterLocation", "eu-west"}, {"clusterName", "cluster-a"},
                                     {"lastUpdateTimestamp", "2023-11-14T22:13:20Z"}, {"version", "3.0.0-7"}}));
  EXPECT_EQ(e["endpoints"], json::parse(R"([{"url":"https://s3.yub.example","region":"us-west-2"}])"));
  EXPECT_EQ(e["grafana"], json::object());
  EXPECT_EQ(e["service"]["serviceStatus"], "RUNNING");
  // The validated configuration's secrets as its `configuration` holds them; the running one's
  // as the stored validation of its uid does; a place none holds is empty.
  EXPECT_EQ(e["validation"]["spec"], SecretSpec("cfg-", true, 1));
  // Starts from the enciphered secrets for three platforms and then removes those of the third.
  // Index 2 has no counterpart among the two stored platforms, so its secrets are empty and do not
  // appear in the written JSON.
  json want = SecretSpec("old-", true, 3);
  for (const char* key : {"accessKey", "secretKey"}) want["platforms"][2].erase(key);
  for (const char* ep : {"s3", "iam", "admin", "console"}) {
    want["platforms"][2][ep].erase("password");
    want["platforms"][2][ep].erase("secretKey");
  }
  EXPECT_EQ(e["service"]["spec"], want);
}

// Each optional part is absent or unusable: the heartbeat is a string, the region is blank and no
// validation is passed. The commit must still succeed and leave the stored values of the first and
// last as they were.
TEST_F(CommitTest, WithoutHeartbeatRecordOrRegionOrValidation) {
  json validation = {{"configurationReference", "c1"}, {"spec", SecretSpec("old-", true, 0)}, {"conditions", json::array()}};
  Seed({{"configuration", {{"uid", "c2"}}}, {"validation", validation}, {"kubeOperator", "not a map"}});
  YubService service;
  // A url with a blank region is not enough for an endpoint, so the list is written empty.
  service.spec.s3Endpoint = {"https://s3.yub.example", " "};
  ASSERT_TRUE(commitEntityWithRetry({}, MakeCommitter(), kEntityId, {}, service, {}));
  json e = Stored();
  EXPECT_EQ(e["kubeOperator"], "not a map");
  EXPECT_EQ(e["endpoints"], json::array());
  // A blank reference in the passed validation means that none is written, so the stored record
  // stays exactly equal, enciphered secrets included.
  EXPECT_EQ(e["validation"], validation);
  EXPECT_EQ(e["service"]["serviceStatus"], "");
}

TEST_F(CommitTest, RetriesOn412ThreeSecondsApartAndStopsOnOtherErrors) {
  Seed({{"kubeOperator", json::object()}});
  // Exactly three writes fail, so the fourth attempt goes through.
  fake.InjectFault("PUT", ".*", 3, testsupport::PelloryFake::ErrorFault(412));
  base::Status result;
  // The commit runs on its own thread because its pause blocks until the test advances the fake
  // clock.
  std::thread commit([&] { result = commitEntityWithRetry({}, MakeCommitter(), kEntityId, {}, {}, {}); });
  for (int i = 0; i < 3; ++i) {
    // Waiting for the sleeper first makes sure that the attempt is over; an earlier advance could
    // come before the pause has begun. It also checks the three-second length.
    ASSERT_TRUE(clock.AwaitWaiter([](const auto& w) { return w.sleep && w.requested == 3s; }));
    // The first pause follows the first PUT, the second pause the second, so the count is one
    // above the index.
    EXPECT_EQ(Sent("PUT").size(), static_cast<size_t>(i + 1));
    clock.Advance(3s);
  }
  // The result is written by the other thread and may be read only after the join.
  commit.join();
  ASSERT_TRUE(result) << result.error().Text();
  // Four reads for four writes show that a retry starts from a fresh read and does not resend the
  // old entity.
  EXPECT_EQ(Sent("GET").size(), 4u);
  EXPECT_EQ(Sent("PUT").size(), 4u);
  EXPECT_EQ(clock.SleepsDone(), 3u);

  // The journal is emptied for the next part, but the clock's count of sleeps goes on from three.
  fake.https().ClearJournal();
  fake.InjectFault("PUT", ".*", 1, testsupport::PelloryFake::ErrorFault(403));
  auto refused = commitEntityWithRetry({}, MakeCommitter(), kEntityId, {}, {}, {});
  ASSERT_FALSE(refused);
  // The original client error must still be reachable through the returned one, so callers can
  // look at its code.
  ASSERT_NE(refused.error().As<plrclient::Error>(), nullptr);
  EXPECT_EQ(refused.error().As<plrclient::Error>()->MajorErrorCode, 403);
  EXPECT_EQ(Sent("PUT").size(), 1u);
  // The number is unchanged: a 403 is returned at once, without a pause.
  EXPECT_EQ(clock.SleepsDone(), 3u);

  // This fault outlasts all ten attempts, so the loop ends by its limit.
  fake.InjectFault("PUT", ".*", -1, testsupport::PelloryFake::ErrorFault(412));
  std::thread endless([&] { result = commitEntityWithRetry({}, MakeCommitter(), kEntityId, {}, {}, {}); });
  // A pause follows the tenth attempt too, so the clock has to be advanced ten times or the join
  // would wait forever.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(clock.AwaitWaiter([](const auto& w) { return w.sleep; }));
    clock.Advance(3s);
  }
  endless.join();
  ASSERT_FALSE(result);
  // The final message replaces the last 412 and names the number of attempts.
  EXPECT_EQ(result.error().Text(), "failed to update defined entity after 10 times retried");
}

// Separates the two ways to fail: a value that is no object at all, and an object whose field has
// the wrong type.
TEST(KubeOperatorTest, OnlyAnObjectIsAHeartbeat) {
  plrclient::DefinedEntity de;
  de.Entity = json{{"kubeOperator", {{"version", "1"}, {"clusterLocation", "x"}, {"other", 2}}}};
  auto ok = extractKubeOperator(de);
  ASSERT_TRUE(ok);
  // The unknown key is ignored, and the two fields missing from the JSON come out empty.
  EXPECT_EQ(*ok, (common::KubeOperator{"1", "x", "", ""}));
  // A missing key and an array lead to the same message, since both lack an object to read.
  for (json body : {json::object(), json{{"kubeOperator", json::array()}}}) {
    de.Entity = body;
    auto bad = extractKubeOperator(de);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "kubeOperator from defined entity is not a map");
  }
  // The version must be a string; the number makes the conversion throw, and the exception has to
  // come back as an error.
  de.Entity = json{{"kubeOperator", {{"version", 7}}}};
  ASSERT_FALSE(extractKubeOperator(de));
  EXPECT_EQ(extractKubeOperator(de).error().Text(), "failed to unmarshal kubeOperator raw bytes");
}

}  // namespace
}  // namespace yub::op::internal::controller::nebrix
