// The app reconciler end to end: a manager over the fake API server serving the apps, a session
// on the Pellory fake holding their entities (secrets as "enc:" texts), and the PostgreSQL
// fixture, moto and the fake's CA, so that a configuration validates clean.
#include "operator/internal/controller/nebrix/reconciler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/encoding/base64.h"
#include "operator/internal/common/names.h"
#include "operator/internal/common/utils.h"
#include "testing/moto.h"
#include "testing/operator_stand.h"
#include "testing/pg_fixture.h"

namespace yub::op::internal::controller::nebrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::OperatorStand;

// Base64 form, which the tests need both inside Enc and for CA bundles, since those travel as
// Base64 text in the spec.
std::string B64(const std::string& s) { return ::yub::common::encoding::Base64Encode(s); }
// Gives the same output for the same input, so a test can compare a committed secret by equality:
// Enc("yub") is "enc:eXVi".
std::string Enc(const std::string& s) { return "enc:" + B64(s); }

// A path that cannot be opened yields an empty string and no error, so a missing CA file would
// show up later as an empty tlsCABundle.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Ends the app's object name, "plr-yub-server-6f1c2d3e". Tests with several cases append a letter
// or a counter to it, so that each case gets an app of its own.
constexpr char kUuid[] = "6f1c2d3e";
// Journal entry of a status write for the app of kUuid itself. Cases that append to kUuid have to
// build their own path.
constexpr char kStatusPath[] = "PUT /apis/yubrel.halvek.io/v1alpha1/namespaces/plr-yub/yubapps/plr-yub-server-6f1c2d3e/status";

// The default is the version the stand's operator runs as, so the version gate lets the app
// through; VersionGate passes another one to close it.
json ProductInfo(const std::string& operatorVersion = OperatorStand::kOperatorVersion) {
  return {{"version", "3.0"}, {"operatorVersion", operatorVersion}, {"operatorImageRepository", "registry.example/op"},
          {"serverVersion", "3.0.1"}, {"serverImageRepository", "registry.example/yub"}, {"uiVersion", "1"}};
}

// An app entity whose configuration validates clean against the fixtures; its secrets enciphered.
json CleanBody(const testsupport::PgConnection& pg) {
  // The plr endpoint and its empty CA bundle are not what ends up in the validated spec:
  // validation puts the session's URL and CA in their place, which the first test checks. The
  // refresh token has to match the API token that MakeStand registers.
  json spec = {
      {"s3Replicas", 2},
      {"managementReplicas", 1},
      {"resources", {{"limits", {{"cpu", "500m"}, {"memory", "2Gi"}}}}},
      {"s3Endpoint", {{"url", "https://s3.yub.example"}, {"region", "us-west-2"}}},
      {"adminEndpoint", {{"url", ""}}},
      {"plr", {{"endpoint", "https://elsewhere.example"}, {"clientName", "yub"}, {"refreshToken", Enc("refresh-ok")},
               {"tlsCABundle", ""}}},
      {"tls", {{"tlsSource", "SELFSIGNED"}}},
      {"database", {{"configType", "external"}, {"hostname", pg.host}, {"port", pg.port}, {"dbName", pg.dbname},
                    {"username", pg.user}, {"password", Enc(pg.password)}, {"sslMode", "VERIFY-FULL"},
                    {"tlsCABundle", B64(ReadAll(pg.ca_file))}}},
      {"currentPlatform", "amazon"},
      {"platforms", {{{"platform", "amazon"}, {"s3", {{"url", ""}}}, {"iam", {{"url", ""}}}, {"admin", {{"url", ""}}},
                      {"console", {{"url", ""}}}, {"accessKey", Enc("AKIDMOTO")}, {"secretKey", Enc("moto-secret")},
                      {"region", "eu-1"}}}},
  };
  // Validation and service are present but empty, the state of an app no pass has seen yet.
  // Leaving service out altogether is an error, as BadInputEndsThePassBeforeAnythingIsWritten
  // shows. The member "custom" is there to prove that a commit keeps what the reconciler does not
  // set.
  return {{"productInfo", ProductInfo()},
          {"requestedDeletionDate", nullptr},
          {"configuration", {{"uid", "cfg-1"}, {"spec", spec}}},
          {"validation", json::object()},
          {"service", json::object()},
          {"kubeOperator", {{"clusterLocation", "eu-west"}}},
          {"custom", "kept"}};
}

// An app without a status gives an empty object, for which Condition answers "none". An app that
// does not exist gives a null value, on which Condition throws, because value() of nlohmann::json
// accepts objects only.
json AppStatus(const OperatorStand& stand) {
  auto app = stand.server.Object("yubapps", "plr-yub", std::string("plr-yub-server-") + kUuid);
  return app ? json::parse(*app).value("status", json::object()) : json();
}

// Joins the three fields into one text, such as "True/UpToDate/Succeed to reconcile", so that a
// single comparison covers status, reason and message.
std::string Condition(const json& status) {
  for (const auto& c : status.value("conditions", json::array())) {
    if (c.value("type", "") == "ReconcileSucceeded")
      return c.value("status", "") + "/" + c.value("reason", "") + "/" + c.value("message", "");
  }
  return "none";
}

// The moto server is shared by the whole suite, while each test gets a fresh stand, so entities,
// cluster objects, journals and log records do not leak from one test into the next.
class ReconcilerTest : public ::testing::Test {
 protected:
  // GoogleTest calls this again for QuickDeletionTest, which inherits it. The suites run one after
  // another and the teardown clears the pointer, so each has its own server.
  static void SetUpTestSuite() {
    moto = new testsupport::MotoServer();
    // Validation reaches only fakes and fixtures here: limits long enough for any load.
    common::SetValidationLimits({.request = 2min, .amazon = 2min, .database = 2min});
  }
  static void TearDownTestSuite() {
    // The limits outlive the suite unless they are put back, so the defaults are restored here for
    // whatever runs next in the process.
    common::SetValidationLimits({});
    delete moto;
    moto = nullptr;
  }
  // Called from SetUp rather than from a constructor, so an override in a derived fixture takes
  // effect. The delay keeps deleted objects in the fake for a while, which the tests that expect
  // "resources are being deleted" depend on.
  virtual testsupport::OperatorStandOptions StandOptions() const { return {.foreground_delay = 200ms}; }
  void SetUp() override {
    MakeStand(StandOptions());
    auto fixture = testsupport::PgFixture();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
    // unfilled pg.
    ASSERT_TRUE(fixture) << "needs the postgres fixture";
    pg = *fixture;
    // Points the Amazon client at moto, replacing a value already in the environment. It has to be
    // set before the first pass, which is when the configuration is validated.
    setenv("AWS_ENDPOINT_URL", moto->Url().c_str(), 1);
  }
  // Can be called again within a test to change the options. The old stand is destroyed before the
  // new one is built, so two never exist at once; entities, objects and references taken from the
  // old one are gone afterwards.
  void MakeStand(const testsupport::OperatorStandOptions& options) {
    stand.reset();
    stand = std::make_unique<OperatorStand>(options);
    stand->pellory.AddApiToken("refresh-ok");
    stand->pellory.https().Route("GET", "/", [](const testsupport::FakeRequest&) {
      return testsupport::FakeReply{.body = "{}"};
    });
  }
  void TearDown() override { unsetenv("AWS_ENDPOINT_URL"); }

  // The clear texts of the entity's secrets.
  std::vector<std::string> ClearSecrets() const { return {"refresh-ok", pg.password, "AKIDMOTO", "moto-secret"}; }
  // Searches each body for the plain text, so the "enc:" form passes. With no puts it passes
  // without checking anything, so a test that relies on a commit must count the puts itself. An
  // empty database password would be found in every body and fail.
  void ExpectNoClearSecret(const std::vector<testsupport::FakeRequest>& puts) const {
    for (const auto& put : puts) {
      for (const auto& secret : ClearSecrets()) {
        EXPECT_EQ(put.body.find(secret), std::string::npos) << "committed in clear: " << secret;
      }
    }
  }

  static testsupport::MotoServer* moto;
  testsupport::PgConnection pg;
  // Held by pointer so that MakeStand can replace it in the middle of a test.
  std::unique_ptr<OperatorStand> stand;
};

testsupport::MotoServer* ReconcilerTest::moto = nullptr;

// Covers the first of two passes: an entity whose validation record is empty gets validated and
// committed, and operands have to wait for the next pass.
TEST_F(ReconcilerTest, NewConfigurationIsValidatedAndCommittedFirst) {
  auto req = stand->AddApp(kUuid, CleanBody(pg));
  // Read before the pass, since the commit must name the version of the entity it started from;
  // the If-Match check below compares against this tag.
  std::string etag = stand->entities.ETag(OperatorStand::EntityId(kUuid));
  // Both journals already hold the writes of the setup; without clearing them the exact counts
  // below would include those.
  stand->server.ClearJournal();
  stand->pellory.https().ClearJournal();

  auto r = stand->Reconcile(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->requeue_after, 30s);  // the reconciliation interval while the new configuration settles

  auto puts = stand->EntityPuts(kUuid);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].Header("If-Match"), etag);
  ExpectNoClearSecret(puts);
  json e = stand->EntityBody(kUuid);
  EXPECT_EQ(e["validation"]["configurationReference"], "cfg-1");
  // An empty list is the mark of a clean validation; on failure the streamed dump shows which
  // conditions were raised.
  EXPECT_EQ(e["validation"]["conditions"], json::array()) << e["validation"]["conditions"].dump(1);
  // Secrets as the entity holds them; the rest as validation left it.
  EXPECT_EQ(e["validation"]["spec"]["database"]["password"], Enc(pg.password));
  EXPECT_EQ(e["validation"]["spec"]["platforms"][0]["secretKey"], Enc("moto-secret"));
  EXPECT_EQ(e["validation"]["spec"]["plr"]["endpoint"], stand->pellory.BaseUrl());
  EXPECT_EQ(e["validation"]["spec"]["plr"]["tlsCABundle"], B64(stand->pellory.https().ca().cert_pem));
  EXPECT_EQ(e["service"]["serviceStatus"], "NOT_INSTALLED");
  // Empty because no configuration has been applied yet; it becomes "cfg-1" in the pass that
  // applies the operands.
  EXPECT_EQ(e["service"]["configurationReference"], "");
  EXPECT_EQ(e["endpoints"], json::array());
  EXPECT_EQ(e["grafana"], json::object());
  // The location comes from the entity and must survive, while the cluster name, timestamp and
  // version are filled in by the pass.
  EXPECT_EQ(e["kubeOperator"], json({{"clusterLocation", "eu-west"}, {"clusterName", "cluster-a"},
                                     {"lastUpdateTimestamp", "2023-11-14T22:13:20Z"}, {"version", "3.0.0-1"}}));
  EXPECT_EQ(e["custom"], "kept");
  // The user's own configuration must come back unchanged, secrets included; comparing with a
  // newly built body works because Enc is deterministic.
  EXPECT_EQ(e["configuration"], CleanBody(pg)["configuration"]);

  // Nothing to apply yet; the app's status says so.
  EXPECT_EQ(stand->KubeWrites(), std::vector<std::string>{kStatusPath});
  EXPECT_EQ(Condition(AppStatus(*stand)), "True/UpToDate/Service configuration is up to date");
}

// The first row differs only in letter case and counts as a match. The last row shows that a
// version mismatch also holds back a requested deletion.
TEST_F(ReconcilerTest, VersionGate) {
  struct Case {
    const char* running;
    const char* product;
    bool deletion;
    const char* condition;
  } cases[] = {
      {"3.0.0-RC1", "3.0.0-rc1", false, "True/UpToDate/Service configuration is up to date"},
      {"3.0.0-1", "2.9.0-4", false,
       "False/IncompatibleVersion/pending for applying new configuration due to current operator version 3.0.0-1 "
       "doesn't match version 2.9.0-4 from add-on instance; please upgrade or rollback the operator"},
      {"3.0.0-1", "2.9.0-4", true,
       "False/IncompatibleVersion/pending for applying new configuration due to current operator version 3.0.0-1 "
       "doesn't match version 2.9.0-4 from add-on instance; please upgrade or rollback the operator"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " " + c.product);
    // The running version is an option of the stand, so each case needs a new one.
    auto options = StandOptions();
    options.operator_version = c.running;
    MakeStand(options);
    json body = CleanBody(pg);
    body["productInfo"] = ProductInfo(c.product);
    if (c.deletion) body["requestedDeletionDate"] = "2024-03-08T07:19:50Z";
    std::string uuid = std::string(kUuid) + std::to_string(n++);
    auto req = stand->AddApp(uuid, body);
    stand->server.ClearJournal();
    auto r = stand->Reconcile(req);
    ASSERT_TRUE(r) << r.error().Text();
    auto app = stand->server.Object("yubapps", "plr-yub", "plr-yub-server-" + uuid);
    ASSERT_TRUE(app);
    EXPECT_EQ(Condition(json::parse(*app).value("status", json::object())), c.condition);
    // Nothing applied or deleted; the post-reconcile step still commits.
    EXPECT_EQ(stand->KubeWrites(),
              std::vector<std::string>{"PUT /apis/yubrel.halvek.io/v1alpha1/namespaces/plr-yub/yubapps/plr-yub-server-" +
                                       uuid + "/status"});
    EXPECT_EQ(stand->EntityPuts(uuid).size(), 1u);
  }
}

// A refused commit does not fail the pass. It shows in the log and in the interval: five minutes,
// where the same entity gets 30 seconds once its commit succeeds.
TEST_F(ReconcilerTest, RefusedCommitIsLoggedAndRequeuesAfterFiveMinutes) {
  auto req = stand->AddApp(kUuid, CleanBody(pg));
  stand->pellory.InjectFault("PUT", ".*", 1, testsupport::PelloryFake::ErrorFault(403));
  stand->pellory.https().ClearJournal();
  auto r = stand->Reconcile(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->requeue_after, 5min);
  // The journal counts the refused PUT as well, so exactly one means that a 403 is not retried;
  // the absence of sleeps below confirms that no back-off took place.
  EXPECT_EQ(stand->EntityPuts(kUuid).size(), 1u);
  EXPECT_EQ(stand->sink->WithMessage("fail to commit defined entity").size(), 1u);
  EXPECT_EQ(stand->clock.SleepsDone(), 0u);
}

TEST_F(ReconcilerTest, BadInputEndsThePassBeforeAnythingIsWritten) {
  const std::string not_json = "not json";
  struct Case {
    const char* name;
    // Without a value the decrypt behavior runs with a default script, so the failure has to come
    // from the entity itself.
    std::optional<testsupport::PelloryEntities::Script> script;
    bool drop_service;
    const char* error_prefix;
  } cases[] = {
      {"decrypt task fails",
       testsupport::PelloryEntities::Script{.final_status = "error",
                                           .error = json({{"majorErrorCode", 500}, {"message", "cannot decipher"}})},
       false, "failed to invoke behavior on YUB defined entity: "},
      {"result not JSON", testsupport::PelloryEntities::Script{.result = not_json}, false,
       "failed to unmarshal task result content to model: "},
      // A member 300,000 deep: the pass fails, the process goes on.
      {"result nested too deep",
       testsupport::PelloryEntities::Script{.result = R"({"entity":{"custom":)" + std::string(300'000, '[') +
                                                      std::string(300'000, ']') + "}}"},
       false, "failed to unmarshal task result content to model: nesting deeper than 512 levels"},
      {"no service record", std::nullopt, true, "YUB defined entity lacks configuration, validation or service"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, so that the script of the case before does not carry over.
    stand->entities.ScriptBehavior(kDecryptBehavior, c.script.value_or(testsupport::PelloryEntities::Script{}));
    json body = CleanBody(pg);
    if (c.drop_service) body.erase("service");
    std::string uuid = std::string(kUuid) + std::to_string(n++);
    auto req = stand->AddApp(uuid, body);
    stand->server.ClearJournal();
    stand->pellory.https().ClearJournal();
    auto r = stand->Reconcile(req);
    // Unlike a refused commit or invalid operand names, unusable input makes Reconcile return an
    // error.
    ASSERT_FALSE(r);
    // Starting rfind at position 0 makes it a test for the beginning of the text, so details after
    // the prefix may vary.
    EXPECT_EQ(r.error().Text().rfind(c.error_prefix, 0), 0u) << r.error().Text();
    EXPECT_TRUE(stand->KubeWrites().empty());
    EXPECT_TRUE(stand->EntityPuts(uuid).empty());
  }
  // The steps below use the same stand and need a decrypt behavior that works normally.
  stand->entities.ScriptBehavior(kDecryptBehavior, {});

  // A removed app comes back after five minutes, without an error.
  auto gone = stand->Reconcile({"plr-yub", "plr-yub-server-none"});
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(*gone, (runtime::controller::Result{.requeue = false, .requeue_after = 5min}));
  EXPECT_FALSE(stand->sink->WithMessage("unable to fetch YUBApp").empty());

  // Without a session (in-cluster mode) nothing can be decrypted.
  auto req = stand->AddApp("in-cluster", CleanBody(pg));
  auto rm = newResourceManager(stand->mgr->GetClient(), *stand->engine, {});
  // The null argument is the session. The rest is valid, so the error below can only come from the
  // lack of a session.
  auto in_cluster = NewYUBAppReconciler(stand->mgr->GetClient(), stand->scheme, "plr-yub", nullptr, {}, 30s, "c", rm, {});
  auto r = in_cluster->Reconcile({}, req, stand->log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to invoke behavior on YUB defined entity: no Pellory session: in-cluster mode cannot decrypt YUB App");
}

// The entity as read back for the commit does not decode (productInfo a number) or nests too
// deep: it is not written back, and the commit's error is logged.
TEST_F(ReconcilerTest, AnEntityThatDoesNotReadBackIsNotWrittenBack) {
  struct Case {
    const char* name;
    std::string member;  // in place of "zz" in the entity as GET answers it
    const char* error;   // how the commit's error begins
  } cases[] = {
      {"productInfo a number", R"("productInfo":7)", "decode app entity: "},
      {"a member 300,000 deep", "\"zz\":" + std::string(300'000, '[') + std::string(300'000, ']'),
       "nesting deeper than 512 levels"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = std::string(kUuid) + "d" + std::to_string(n++);
    json body = CleanBody(pg);
    body["zz"] = "MARK";  // sorted last: a repeated productInfo there is the one read
    auto req = stand->AddApp(uuid, body);
    const std::string path = "/cloudapi/1.0.0/entities/" + OperatorStand::EntityId(uuid);
    // The entity's GET answered (with its entity tag) by this text.
    std::string text = stand->entities.Entity(OperatorStand::EntityId(uuid))->dump();
    // The marker "zz":"MARK", quotes included, is 11 characters long. Working on the text instead
    // of a json value allows a repeated key and extreme nesting, neither of which a parsed object
    // could easily carry.
    text.replace(text.find(R"("zz":"MARK")"), 11, c.member);
    // The path is matched as a regular expression, hence the escaped dots. Only GET of this entity
    // is altered; decryption still answers properly, so the pass gets as far as its commit.
    stand->pellory.InjectFault("GET", "/cloudapi/1\\.0\\.0/entities/" + OperatorStand::EntityId(uuid), -1,
                               {.body = text, .serve = true});
    // Cleared for each case, so that exactly one failure record is expected every time.
    stand->sink->Clear();
    stand->pellory.https().ClearJournal();
    auto r = stand->Reconcile(req);
    stand->pellory.ClearFaults();
    ASSERT_TRUE(r) << r.error().Text();
    // Proves that the entity was really read back; otherwise the missing PUT could mean that no
    // commit was tried.
    EXPECT_FALSE(stand->pellory.https().Requests("GET", path).empty());
    EXPECT_TRUE(stand->EntityPuts(uuid).empty());
    auto failed = stand->sink->WithMessage("fail to commit defined entity");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].error_text.rfind(c.error, 0), 0u) << failed[0].error_text;
  }
}

// Values that cannot make valid operand names: the app carries the error condition, nothing is
// applied or committed, and one record per pass tells why.
TEST_F(ReconcilerTest, ValuesThatMakeNoValidNamesSkipTheAppWithItsCondition) {
  struct Case {
    const char* name;
    std::string config_uid;                // of the configuration and its validation
    std::optional<std::string> entity_id;  // what the decrypt behavior answers
    std::string condition;
  };
  // One character over the 63 a label value may have. The object name made from it, 15 + 64 = 79
  // characters, is still a valid subdomain, so it is the label check that refuses this value.
  const std::string long_uuid(64, 'a');
  const std::vector<Case> cases = {
      {"configuration uid that climbs", "../../etc", std::nullopt,
       "False/ResourceError/invalid values for operand names: configuration uid \"../../etc\" makes the invalid name "
       "\"plr-yub-../../etc\": a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, "
       "'-' or '.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used for "
       "validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"},
      {"entity uuid with capitals and signs", "cfg-1", "urn:nebrix:entity:halvek:yubRel:Op_8!",
       "False/ResourceError/invalid values for operand names: entity uuid \"Op_8!\" makes the invalid name "
       "\"plr-yub-server-Op_8!\": a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, "
       "'-' or '.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used for "
       "validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"},
      {"entity uuid too long for its label", "cfg-1", "urn:nebrix:entity:halvek:yubRel:" + long_uuid,
       "False/ResourceError/invalid values for operand names: entity uuid \"" + long_uuid +
           "\" is an invalid value of label yubrel.halvek.io/id: must be no more than 63 characters"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = CleanBody(pg);
    body["configuration"]["uid"] = c.config_uid;
    // Validation already refers to this configuration and has no conditions, so the pass moves on
    // to the operands at once instead of spending itself on validating.
    body["validation"] = {{"configurationReference", c.config_uid}, {"conditions", json::array()}};
    if (c.entity_id) {
      // Replaces the answer of the decrypt behavior, so that the bad uuid arrives through
      // entityId. The app object keeps a valid name built from uuid below, which the API server
      // can store.
      json content = {{"entity", body}, {"entityId", *c.entity_id}, {"typeId", OperatorStand::kAppType}};
      stand->entities.ScriptBehavior(kDecryptBehavior, {.result = content.dump()});
    } else {
      stand->entities.ScriptBehavior(kDecryptBehavior, {});
    }
    const std::string uuid = std::string(kUuid) + "n" + std::to_string(n++);
    auto req = stand->AddApp(uuid, body);
    stand->server.ClearJournal();
    stand->pellory.https().ClearJournal();
    auto r = stand->Reconcile(req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->requeue_after, 5min);
    auto app = stand->server.Object("yubapps", "plr-yub", "plr-yub-server-" + uuid);
    ASSERT_TRUE(app);
    EXPECT_EQ(Condition(json::parse(*app).value("status", json::object())), c.condition);
    EXPECT_EQ(stand->KubeWrites(),
              std::vector<std::string>{"PUT /apis/yubrel.halvek.io/v1alpha1/namespaces/plr-yub/yubapps/plr-yub-server-" +
                                       uuid + "/status"});
    EXPECT_TRUE(stand->EntityPuts(uuid).empty());
    // The sink is not cleared between the cases and n is already incremented, so the total equals
    // the passes so far: 2 after the second case.
    EXPECT_EQ(stand->sink->WithMessage("invalid values for operand names, skipping YUB App").size(),
              static_cast<size_t>(n));
  }
  stand->entities.ScriptBehavior(kDecryptBehavior, {});
}

// Names of the objects of a kind in "plr-yub" (with the app's id label when `labelled`).
std::vector<std::string> Names(OperatorStand& stand, const kube::GroupVersionKind& gvk, bool labelled,
                               const std::string& ns = "plr-yub") {
  kube::UnstructuredList list;
  // A list has a kind of its own, for example "ConfigMapList" for ConfigMap.
  list.SetGroupVersionKind({gvk.group, gvk.version, gvk.kind + "List"});
  kube::ListOptions opts{.namespace_ = ns};
  if (labelled) opts.label_selector = std::string(common::LabelEntityId) + "=" + kUuid;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one. A failed listing therefore marks the test as failed but still
  // returns an empty result.
  EXPECT_TRUE(stand.direct->List({}, list, opts));
  std::vector<std::string> out;
  for (auto& item : list.items) out.push_back(item.Name());
  return out;
}

// Written out because Issuer belongs to cert-manager and not to the built-in API groups.
const kube::GroupVersionKind kIssuer{"cert-manager.io", "v1", "Issuer"};

// Every labelled operand of the app, "Kind/name".
std::vector<std::string> Labelled(OperatorStand& stand) {
  std::vector<std::string> out;
  for (const auto& gvk : {kube::ConfigMap::Kind(), kube::Secret::Kind(), kube::Service::Kind(),
                          kube::Deployment::Kind(), kube::Ingress::Kind(), kIssuer}) {
    for (const auto& n : Names(stand, gvk, true)) out.push_back(gvk.kind + "/" + n);
  }
  return out;
}

// The order matters: operands are expected to be applied in this sequence and deleted in the same
// one, and the tests compare the whole list. A new operand needs its entry at the right position.
const std::vector<std::string> kDocuments = {
    "secrets/plr-yub-registry-creds", "serviceaccounts/plr-yub-server-manager", "services/plr-yub-svc",
    "configmaps/db-ca-bundle",        "configmaps/plr-yub-cfg-1",               "secrets/plr-yub-cfg-1",
    "deployments/plr-yub-server-6f1c2d3e", "issuers/yub-selfsigned-cluster-issuer", "ingresses/plr-yub-s3"};

// Turns "deployments/x" into "/apis/apps/v1/namespaces/plr-yub/deployments/x". A resource not
// named here falls to the core group, so an operand of another group needs a branch of its own.
std::string PathOf(const std::string& doc) {
  std::string group = doc.starts_with("deployments") ? "/apis/apps/v1"
                      : doc.starts_with("issuers")   ? "/apis/cert-manager.io/v1"
                      : doc.starts_with("ingresses") ? "/apis/networking.k8s.io/v1"
                                                     : "/api/v1";
  return group + "/namespaces/plr-yub/" + doc;
}

// The operand writes of the journal (the app's status left out).
std::vector<std::string> OperandWrites(const OperatorStand& stand) {
  std::vector<std::string> out;
  for (const auto& w : stand.KubeWrites())
    if (w != kStatusPath) out.push_back(w);
  return out;
}

std::string SettingsSecretText(OperatorStand& stand) {
  kube::Secret s;
  // A Secret that cannot be read gives an empty text, which makes the callers' search for the
  // password fail.
  if (!stand.direct->Get({}, {"plr-yub", "plr-yub-cfg-1"}, s)) return "";
  std::string all;
  for (const auto& [k, v] : s.data) all += k + "=" + v + "\n";
  return all;
}

// Passes until the configuration is validated and its operands applied, each settled.
void ValidateAndApply(OperatorStand& stand, const runtime::controller::Request& req) {
  // The first pass validates and commits, the second applies. A failing ASSERT leaves only this
  // function, so the calling test goes on with its own checks.
  auto r1 = stand.Reconcile(req);
  ASSERT_TRUE(r1) << r1.error().Text();
  ASSERT_TRUE(stand.Settle());
  auto r2 = stand.Reconcile(req);
  ASSERT_TRUE(r2) << r2.error().Text();
  ASSERT_TRUE(stand.Settle());
}

TEST_F(ReconcilerTest, ValidConfigurationIsAppliedThenLeftAlone) {
  auto req = stand->AddApp(kUuid, CleanBody(pg));
  ASSERT_TRUE(stand->Reconcile(req));
  ASSERT_TRUE(stand->Settle());
  stand->server.ClearJournal();
  stand->pellory.https().ClearJournal();
  // Taken after the first pass, whose commit gave the entity a new tag; the second commit must
  // carry this one.
  std::string etag = stand->entities.ETag(OperatorStand::EntityId(kUuid));

  // The second pass applies the operands of the validated configuration and the dashboard.
  auto r = stand->Reconcile(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->requeue_after, 30s);  // the service installs
  std::vector<std::string> applied;
  for (const auto& d : kDocuments) applied.push_back("PATCH " + PathOf(d));
  // The dashboard lives in another namespace and is kept out of kDocuments, because the deletion
  // tests do not expect it to be deleted with the app.
  applied.push_back("PATCH /api/v1/namespaces/quova-system-dashboards/configmaps/grafana-dashboard-yub-deployment-metrics");
  EXPECT_EQ(OperandWrites(*stand), applied);
  EXPECT_EQ(Condition(AppStatus(*stand)), "True/UpToDate/Succeed to reconcile");
  auto puts = stand->EntityPuts(kUuid);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].Header("If-Match"), etag);
  json e = stand->EntityBody(kUuid);
  EXPECT_EQ(e["kubeOperator"]["lastUpdateTimestamp"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(e["kubeOperator"]["clusterLocation"], "eu-west");
  EXPECT_EQ(e["endpoints"], json::parse(R"([{"url":"https://s3.yub.example","region":"us-west-2"}])"));
  EXPECT_EQ(e["grafana"], json::object());
  EXPECT_EQ(e["service"]["serviceStatus"], "INSTALLING");
  EXPECT_EQ(e["service"]["configurationReference"], "cfg-1");
  // The service record keeps the secret enciphered, whereas the Secret in the cluster, checked
  // next, holds the clear password the service works with.
  EXPECT_EQ(e["service"]["spec"]["database"]["password"], Enc(pg.password));
  EXPECT_NE(SettingsSecretText(*stand).find(pg.password), std::string::npos);
  ASSERT_TRUE(stand->Settle());

  // Nothing changed: no operand is written.
  stand->server.ClearJournal();
  auto steady = stand->Reconcile(req);
  ASSERT_TRUE(steady) << steady.error().Text();
  EXPECT_TRUE(OperandWrites(*stand).empty()) << ::testing::PrintToString(OperandWrites(*stand));
  // This message stands for a pass that applied nothing; "Succeed to reconcile" above belongs to
  // one that did.
  EXPECT_EQ(Condition(AppStatus(*stand)), "True/UpToDate/Service configuration is up to date");
  ExpectNoClearSecret(stand->EntityPuts(kUuid));
  ASSERT_TRUE(stand->Settle());

  // A deleted settings ConfigMap: its event brings the app back, and rendering from the service
  // record (secrets deciphered again) puts everything back.
  size_t before = stand->Enqueued().size();
  kube::ConfigMap cm;
  cm.Meta().namespace_ = "plr-yub";
  cm.Meta().name = "plr-yub-cfg-1";
  ASSERT_TRUE(stand->direct->Delete({}, cm));
  // The event arrives asynchronously, so this polls for about ten seconds at most: 1000 rounds of
  // 10 ms.
  for (int i = 0; i < 1000 && stand->Enqueued().size() == before; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(stand->Enqueued().size(), before);
  EXPECT_EQ(stand->Enqueued().back(), req);
  ASSERT_TRUE(stand->Settle());
  auto again = stand->Reconcile(req);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Condition(AppStatus(*stand)), "True/UpToDate/Succeed to reconcile");
  EXPECT_TRUE(stand->server.Object("configmaps", "plr-yub", "plr-yub-cfg-1"));
  // The operand must hold the clear password again; rendering straight from the service record
  // would have put the "enc:" text here.
  EXPECT_NE(SettingsSecretText(*stand).find(pg.password), std::string::npos);
  ExpectNoClearSecret(stand->EntityPuts(kUuid));
}

void RequestDeletion(OperatorStand& stand) {
  // Starts from the entity as last committed, not from CleanBody, so that the validation and
  // service records of the applied configuration stay in place.
  json body = stand.EntityBody(kUuid);
  body["requestedDeletionDate"] = "2024-03-08T07:19:50Z";
  stand.entities.AddEntity({{"id", OperatorStand::EntityId(kUuid)}, {"entityType", OperatorStand::kAppType},
                            {"name", "yub"}, {"entity", body}});
}

// Waits until the fake API server has removed the app's operands.
bool Gone(OperatorStand& stand) {
  // Gives up after about ten seconds. Deployments are also listed without the label, so one that
  // lacks it still counts as present.
  for (int i = 0; i < 1000; ++i) {
    if (Labelled(stand).empty() && Names(stand, kube::Deployment::Kind(), false).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Takes two passes: the first sends the deletes and reports them as under way, the second finds
// the operands gone and closes the deletion.
TEST_F(ReconcilerTest, DeletionGoesForegroundInDocumentOrder) {
  auto req = stand->AddApp(kUuid, CleanBody(pg));
  ValidateAndApply(*stand, req);
  RequestDeletion(*stand);
  stand->server.ClearJournal();
  auto r = stand->Reconcile(req);
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> deletes;
  for (const auto& d : kDocuments) deletes.push_back("DELETE " + PathOf(d));
  EXPECT_EQ(OperandWrites(*stand), deletes);
  // With foreground propagation an object stays until its dependents are removed, so the policy is
  // checked on each DELETE, not just on one.
  for (const auto& e : stand->server.Journal()) {
    if (e.method == "DELETE") {
      EXPECT_NE(e.body.find("\"Foreground\""), std::string::npos) << e.path;
    }
  }
  EXPECT_EQ(Condition(AppStatus(*stand)),
            "False/DeleteResource/resources are being deleted, function may not be served normally");
  // The short interval brings the app back soon to see whether the objects have gone; once they
  // have, it returns to five minutes.
  EXPECT_EQ(r->requeue_after, 30s);

  ASSERT_TRUE(Gone(*stand));
  ASSERT_TRUE(stand->Settle());
  auto done = stand->Reconcile(req);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(Condition(AppStatus(*stand)), "True/DeleteResource/Operand resources are gone");
  EXPECT_EQ(done->requeue_after, 5min);
  EXPECT_EQ(stand->EntityBody(kUuid)["service"]["serviceStatus"], "NOT_INSTALLED");
}

// An operand that is already missing must not stop the pass from deleting the others.
TEST_F(ReconcilerTest, DeletionWithAnOperandMissingLeavesNothingLabelled) {
  auto req = stand->AddApp(kUuid, CleanBody(pg));
  ValidateAndApply(*stand, req);
  kube::ConfigMap cm;
  cm.Meta().namespace_ = "plr-yub";
  cm.Meta().name = "plr-yub-cfg-1";
  // No pass runs between this and the deletion request, so the ConfigMap is not put back before
  // the deletion meets its absence.
  ASSERT_TRUE(stand->direct->Delete({}, cm));
  ASSERT_TRUE(stand->Settle());
  RequestDeletion(*stand);
  auto r = stand->Reconcile(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Condition(AppStatus(*stand)),
            "False/DeleteResource/resources are being deleted, function may not be served normally");
  EXPECT_EQ(r->requeue_after, 30s);
  ASSERT_TRUE(Gone(*stand)) << ::testing::PrintToString(Labelled(*stand));
  ASSERT_TRUE(stand->Settle());
  ASSERT_TRUE(stand->Reconcile(req));
  EXPECT_EQ(Condition(AppStatus(*stand)), "True/DeleteResource/Operand resources are gone");
}

// Objects leave after 50 ms and are checked after 500 ms, the reverse of what the other deletion
// tests rely on, so one pass can see the deletion through.
class QuickDeletionTest : public ReconcilerTest {
 protected:
  // Objects leave the fake quicker than the resource manager looks again.
  testsupport::OperatorStandOptions StandOptions() const override {
    return {.foreground_delay = 50ms, .deletion_check_delay = 500ms};
  }
};

// A single pass goes straight to the final condition and the five-minute interval. Its message
// differs from "Operand resources are gone", which a later pass reports when it finds nothing
// left.
TEST_F(QuickDeletionTest, EveryObjectGoneAtItsCheckMakesTheDeletionSucceed) {
  auto req = stand->AddApp(kUuid, CleanBody(pg));
  ValidateAndApply(*stand, req);
  RequestDeletion(*stand);
  auto r = stand->Reconcile(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Condition(AppStatus(*stand)), "True/DeleteResource/Succeed to delete YUB App");
  EXPECT_EQ(r->requeue_after, 5min);
  // Checked without waiting through Gone, since success may be reported only once the objects have
  // really left.
  EXPECT_TRUE(Labelled(*stand).empty());
}

}  // namespace
}  // namespace yub::op::internal::controller::nebrix
