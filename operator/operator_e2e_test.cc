// yub-operator as built, against the fake API server and the Pellory fake over HTTPS: the
// command line and the configuration checks, the Pellory logins, the polled apps, the health,
// readiness and metrics endpoints, leader election, in-cluster mode and the shutdown signals.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "common/encoding/base64.h"
#include "operator/kube/client.h"
#include "operator/kube/names.h"
#include "operator/kube/types.h"
#include "testing/kube_fake/api_server.h"
#include "testing/pellory_entities.h"
#include "testing/pellory_fake_pages.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::op {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Background;
using testsupport::Eventually;
using testsupport::RunOptions;
using testsupport::RunProgram;

constexpr const char* kAppType = "urn:nebrix:type:halvek:yubRel:1.0.0";

std::string B64(const std::string& s) { return common::encoding::Base64Encode(s); }
// Enc("yub") gives "enc:eXVi": the prefix, then the base64 of the plain text.
std::string Enc(const std::string& s) { return "enc:" + B64(s); }

// The build version, as the program's "Build info" says it.
std::string BuildVersion() {
  // The config path does not exist, so the program logs its build record, fails to load the
  // configuration and exits at once. The log goes to the standard error, one JSON record a line.
  auto r = RunProgram({testsupport::Bin("yub-operator"), "-log-devel=false", "-config", "/nonexistent/config"});
  for (std::size_t pos = 0; pos < r.err.size();) {
    auto nl = r.err.find('\n', pos);
    // Parsed without exceptions: a line that is not JSON comes back discarded and is passed over.
    // For a last line without a newline, substr stops at the end of the text.
    auto j = json::parse(r.err.substr(pos, nl - pos), nullptr, false);
    if (!j.is_discarded() && j.value("msg", "") == "Build info") return j.value("version", "");
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return "";
}

// An app configuration whose secrets are "enc:" texts, as Pellory holds them.
json Spec() {
  // The password, secret key and refresh token below are the plain texts the deploy test later
  // looks for in PUT bodies. If one were changed only here, the search for the old text would find
  // nothing and prove nothing.
  return {{"s3Replicas", 2},
          {"managementReplicas", 1},
          {"s3Endpoint", {{"url", "https://s3.yub.example"}, {"region", "us-west-2"}}},
          {"adminEndpoint", {{"url", ""}}},
          {"plr", {{"endpoint", "https://elsewhere.example"}, {"clientName", "yub"}, {"refreshToken", Enc("refresh-ok")}}},
          {"tls", {{"tlsSource", "SELFSIGNED"}}},
          {"database", {{"configType", "external"}, {"hostname", "db.example"}, {"port", 5432}, {"dbName", "yub"},
                        {"username", "yub"}, {"password", Enc("db-secret-pw")}, {"sslMode", "DISABLE"}}},
          {"currentPlatform", "amazon"},
          {"platforms", {{{"platform", "amazon"}, {"accessKey", Enc("AKIDE2E")}, {"secretKey", Enc("e2e-secret-key")},
                          {"region", "eu-1"}}}}};
}

// The JSON log records of a run (the runs below ask for the JSON encoder).
std::vector<json> Records(const std::string& text) {
  std::vector<json> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // Without a final newline the position jumps to the end, which ends the loop. A record still
    // being written then fails to parse and is left out until a later call sees it whole.
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.starts_with("{")) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
  }
  return out;
}

// The first record with this message and (when given) this field value.
std::optional<json> Find(const std::string& text, const std::string& msg, const std::string& key = "",
                         const std::string& value = "") {
  // The message is compared first, so `key` is read only from records that match it. The field has
  // to be a string where present, since value() throws on another type; records without it read as
  // an empty string.
  for (auto& r : Records(text)) {
    if (r.value("msg", "") == msg && (key.empty() || r.value(key, "") == value)) return r;
  }
  return std::nullopt;
}

int HttpGet(const std::string& addr, const std::string& path) {
  auto colon = addr.rfind(':');
  httplib::Client c(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
  c.set_connection_timeout(10s);
  c.set_read_timeout(10s);
  auto r = c.Get(path);
  return r ? r->status : -1;
}

// Gives each test its own directory, API server and Pellory fake, and a client to prepare and read
// cluster objects. The operator itself runs as a separate process, so tests judge it by its
// requests, its log, its endpoints and its exit status.
class OperatorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    pellory.SetVersions({{"38.0"}});
    // The password contains a colon, so the text "admin@System:pa:ss" has two and the user name
    // ends at the first.
    pellory.AddUser("admin@System", "pa:ss");
    api.WriteKubeconfig(dir / "kubeconfig", "plr-yub");
    auto c = kube::NewClient(kube::RestConfig{.host = api.BaseUrl()});
    ASSERT_TRUE(c);
    kube = std::move(*c);
  }

  // A configuration the operator accepts; tests change single fields of it. Port 0 lets the system
  // choose free ports, so runs side by side do not collide and the deploy test takes the bound
  // addresses from the log. The 500 ms app poll is above the 100 ms minimum and keeps the waits
  // short.
  json Config() const {
    return {{"apiVersion", "yubrel.halvek.io/v1alpha1"},
            {"kind", "OperatorConfig"},
            {"syncPeriod", "10m"},
            {"leaderElection",
             {{"leaderElect", true}, {"resourceName", "yub-operator-lock"}, {"resourceNamespace", "plr-yub"}}},
            {"metrics", {{"bindAddress", "127.0.0.1:0"}}},
            {"health", {{"healthProbeBindAddress", "127.0.0.1:0"}}},
            {"clusterID", "c-1"},
            {"yubNamespace", "plr-yub"},
            {"reconciliationInterval", "1m"},
            {"rdeInstanceName", "inst-a"},
            {"clusterName", "east"},
            {"plr",
             {{"url", pellory.BaseUrl()},
              {"insecure", true},
              {"timeout", "30s"},
              {"tokenExpiration", "1h"},
              {"org", "acme"},
              {"enabled", true},
              {"watchIntervals", {{"YUBApp", "500ms"}}}}}};
  }
  // JSON is written under a YAML name because a YAML reader accepts such text as it stands. A
  // second call with the same name overwrites the first file.
  std::string Write(const json& config, const std::string& name = "config.yaml") const {
    return WriteText(config.dump(2), name);
  }
  std::string WriteText(const std::string& text, const std::string& name) const {
    testsupport::WriteFile(dir / name, text);
    return dir / name;
  }
  // An OperatorConfig with nine levels of nine aliases each (9^9 values once expanded).
  static std::string AliasBomb() {
    std::string text = "apiVersion: yubrel.halvek.io/v1alpha1\nkind: OperatorConfig\na: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    // `a` holds 9 strings; `b` refers to it nine times for 81, `c` makes 729, and `i` reaches
    // 387,420,489, all from less than a kilobyte of text.
    for (char c = 'b'; c <= 'i'; ++c) {
      const std::string prev = std::string("*") + static_cast<char>(c - 1);
      text += std::string(1, c) + ": &" + c + " [";
      for (int i = 0; i < 9; ++i) text += (i ? ", " : "") + prev;
      text += "]\n";
    }
    return text;
  }
  // Turning off the development log format gives the one-record-per-line JSON that Records and
  // Find read.
  std::vector<std::string> Args(const std::string& config_path) const {
    return {testsupport::Bin("yub-operator"), "-config", config_path, "--kubeconfig=" + (dir / "kubeconfig"),
            "-log-devel=false"};
  }
  RunOptions Env(std::map<std::string, std::string> env = {}) const {
    RunOptions o;
    o.env = std::move(env);
    // These would otherwise be inherited from the shell that runs the tests, and a developer's own
    // credentials or cluster could decide the outcome. A variable the test sets itself stays.
    for (const char* v : {"PLR_API_TOKEN", "PLR_BASIC_AUTH", "KUBECONFIG"}) {
      if (!o.env.count(v)) o.unset_env.push_back(v);
    }
    o.timeout = 60s;
    return o;
  }
  // `data` takes plain values; the Secret type encodes them to base64 when it is written. A failed
  // ASSERT returns from this helper only, so the calling test goes on with the failure recorded.
  void AddSecret(const std::string& name, std::map<std::string, std::string> data) {
    kube::Secret s;
    s.Meta().name = name;
    s.Meta().namespace_ = "plr-yub";
    s.data = std::move(data);
    ASSERT_TRUE(kube->Create(base::Context(), s));
  }
  // An app entity; `validated`: its configuration already validated clean (no conditions).
  std::string AddApp(const std::string& uuid, const std::string& config_uid, bool validated = false,
                     const std::string& operator_version = "") {
    // Without `validated` the entity carries only a configuration uid: there is no spec, and no
    // validation result.
    json body = {{"configuration", {{"uid", config_uid}}}};
    if (validated) {
      // The validation refers to the same uid as the configuration, which makes it the result for
      // the current one. `clusterLocation` and `custom` are values the operator has to carry
      // through its own PUTs; the deploy test checks both.
      body = {{"productInfo", {{"version", "3.0"}, {"operatorVersion", operator_version}, {"serverVersion", "3.0.1"},
                               {"serverImageRepository", "registry.example/yub"}}},
              {"requestedDeletionDate", nullptr},
              {"configuration", {{"uid", config_uid}, {"spec", Spec()}}},
              {"validation", {{"configurationReference", config_uid}, {"conditions", json::array()}, {"spec", Spec()}}},
              {"service", json::object()},
              {"kubeOperator", {{"clusterLocation", "eu-west"}}},
              {"custom", "kept"}};
    }
    return entities.AddEntity({{"id", "urn:nebrix:entity:halvek:yubRel:1.0.0:" + uuid},
                               {"entityType", kAppType},
                               {"name", "inst-a"},
                               {"entity", body}});
  }
  static std::string Basic(const std::string& text) { return B64(text); }
  // The entity PUTs so far, their bodies parsed.
  std::vector<std::pair<testsupport::FakeRequest, json>> Puts(const std::string& id) {
    std::vector<std::pair<testsupport::FakeRequest, json>> out;
    for (const auto& r : pellory.https().Requests("PUT", "/cloudapi/1.0.0/entities/" + id)) {
      out.emplace_back(r, json::parse(r.body, nullptr, false));
    }
    return out;
  }
  // Asks the fake directly rather than through the client, so a missing object is an empty result
  // and not an error. Values under a Secret's `data` are still base64 here.
  std::optional<json> Stored(const std::string& resource, const std::string& ns, const std::string& name) const {
    auto o = api.Object(resource, ns, name);
    if (!o) return std::nullopt;
    return json::parse(*o);
  }

  testsupport::TempDir dir;
  testsupport::kube::FakeApiServer api{{.groups = {"cert-manager", "contour", "yubrel"}}};
  testsupport::PelloryFake pellory;
  // Has to follow `pellory`: members are built in declaration order and this one takes it in its
  // initializer.
  testsupport::PelloryEntities entities{pellory};
  std::unique_ptr<kube::WithWatch> kube;
};

TEST_F(OperatorE2E, CommandLineAndConfigurationChecks) {
  struct Case {
    std::string name;
    // Called only when its case runs. The configuration cases write the same config.yaml, so
    // building the arguments in advance would leave them all reading the last file.
    std::function<std::vector<std::string>()> args;
    int status;
    std::vector<std::string> texts;  // in the standard error, in this order
  };
  const std::string bin = testsupport::Bin("yub-operator");
  auto with = [this](std::function<void(json&)> change) {
    return [this, change] {
      json c = Config();
      change(c);
      return Args(Write(c));
    };
  };
  // Bad configurations end with status 1, an undefined flag with 2 and a request for help with 0.
  // Two interval cases sit just under a floor: 1ns against 100ms for the app poll, 1us against 1s
  // for the requeue.
  const std::vector<Case> cases = {
      {"missing file", [&] { return std::vector<std::string>{bin, "-config", dir / "none.yaml"}; }, 1,
       {"Build info", "\"version\":\"0.1.0-0\"", "unable to load the config file"}},
      {"no config flag", [&] { return std::vector<std::string>{bin}; }, 1,
       {"Build info", "unable to load the config file", "the config flag is required"}},
      {"undefined flag", [&] { return std::vector<std::string>{bin, "-bogus"}; }, 2,
       {"flag provided but not defined: -bogus", "Usage of yub-operator:", "-kubeconfig string"}},
      {"help", [&] { return std::vector<std::string>{bin, "-h"}; }, 0, {"Usage of yub-operator:", "-log-level"}},
      {"operand namespace", with([](json& c) { c["yubNamespace"] = "elsewhere"; }), 1,
       {"unable to load the config file", "yubNamespace must be plr-yub"}},
      {"no leaderElect", with([](json& c) { c["leaderElection"].erase("leaderElect"); }), 1,
       {"leaderElection.leaderElect is required"}},
      {"no syncPeriod", with([](json& c) { c.erase("syncPeriod"); }), 1, {"syncPeriod is required"}},
      {"no app interval", with([](json& c) { c["plr"]["watchIntervals"] = json::object(); }), 1,
       {"plr.watchIntervals.YUBApp must be a positive duration"}},
      {"alias bomb", [&] { return Args(WriteText(AliasBomb(), "bomb.yaml")); }, 1,
       {"unable to load the config file", "document contains excessive aliasing"}},
      {"negative sync period", with([](json& c) { c["syncPeriod"] = "-10m"; }), 1,
       {"unable to load the config file", "syncPeriod must not be negative"}},
      {"app poll of a nanosecond", with([](json& c) { c["plr"]["watchIntervals"]["YUBApp"] = "1ns"; }), 1,
       {"plr.watchIntervals.YUBApp must be at least 100ms"}},
      {"zero sync period", with([](json& c) { c["syncPeriod"] = "0s"; }), 1, {"syncPeriod must be a positive duration"}},
      {"requeue of a microsecond", with([](json& c) { c["reconciliationInterval"] = "1us"; }), 1,
       {"reconciliationInterval must be at least 1s"}},
      {"negative lease", with([](json& c) { c["leaderElection"]["leaseDuration"] = "-15s"; }), 1,
       {"leaderElection.leaseDuration must not be negative"}},
  };
  for (const auto& c : cases) {
    // The run's time limit bounds a start that would hang (the alias bomb took for ever).
    auto options = Env();
    options.timeout = 10s;
    auto r = RunProgram(c.args(), options);
    EXPECT_EQ(r.exit_code, c.status) << c.name << "\n" << r.err;
    // The search resumes where the last text was found, so the texts have to appear in the listed
    // order. A missing one leaves the position alone and the rest are still checked.
    std::size_t at = 0;
    for (const auto& t : c.texts) {
      auto found = r.err.find(t, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": " << t << "\n" << r.err;
      if (found != std::string::npos) at = found;
    }
  }
  // No request in any case: a configuration is refused before the operator contacts Pellory.
  EXPECT_TRUE(pellory.https().Journal().empty());
}

TEST_F(OperatorE2E, LoginFailuresEndTheStartWithStatusOne) {
  // The first Secret exists but has an empty token. The second has a working one of the System
  // organization, while no organization named acme is added, so that login succeeds and the tenant
  // lookup after it fails.
  AddSecret("empty-token", {{"token", ""}, {"user", "acme/admin"}});
  AddSecret("system-token", {{"token", "rt-1"}, {"user", "system/admin"}});
  pellory.AddApiToken("rt-1", "System", "admin");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<json> api_token;
    std::string text;
    // Tells failures found before any login request from those that come after one.
    bool login_sent;
  };
  const std::vector<Case> cases = {
      {"no credentials", {}, std::nullopt, "env PLR_API_TOKEN or PLR_BASIC_AUTH is required", false},
      {"basic auth without a colon", {{"PLR_BASIC_AUTH", Basic("admin@System")}}, std::nullopt,
       "invalid basic auth string", false},
      {"empty token in the Secret",
       {{"PLR_BASIC_AUTH", Basic("admin@System:pa:ss")}},
       json{{"name", "empty-token"}, {"namespace", "plr-yub"}, {"tokenKey", "token"}, {"userKey", "user"}},
       "empty token from Secret {Name:empty-token Namespace:plr-yub TokenKey:token UserKey:user}", false},
      {"unknown tenant",
       {},
       json{{"name", "system-token"}, {"namespace", "plr-yub"}, {"tokenKey", "token"}, {"userKey", "user"}},
       "could not find org with name acme", true},
  };
  for (const auto& c : cases) {
    // The journal spans the whole test; clearing it makes the count below this case's own.
    pellory.https().ClearJournal();
    json config = Config();
    if (c.api_token) config["plr"]["apiToken"] = *c.api_token;
    auto r = RunProgram(Args(Write(config)), Env(c.env));
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.err;
    auto rec = Find(r.err, "unable to create plr session");
    ASSERT_TRUE(rec) << c.name << "\n" << r.err;
    EXPECT_EQ((*rec)["error"], c.text) << c.name;
    // Both ways to log in are counted, by basic authentication and by API token, so a case
    // expected to stop early cannot pass by using the other way.
    auto logins = pellory.https().Requests("POST", "/cloudapi/1.0.0/sessions/provider").size() +
                  pellory.https().Requests("POST", "/oauth/provider/token").size();
    EXPECT_EQ(logins > 0, c.login_sent) << c.name;
    EXPECT_EQ(r.err.find("rt-1"), std::string::npos) << c.name;
  }
}

TEST_F(OperatorE2E, BasicAuthDeploysAValidatedAppWritesItBackAndStopsOnSigterm) {
  const std::string version = BuildVersion();
  ASSERT_FALSE(version.empty());
  const std::string id = AddApp("5e1f-77", "cfg-1", true, version);
  const std::string basic = Basic("admin@System:pa:ss");
  // The most verbose log: still no secret in it (checked at the end).
  auto args = Args(Write(Config()));
  args.push_back("-log-level=5");
  // The running version is the build's, whatever the environment says (the gate lets the app
  // through and the heartbeat below carries the build's).
  Background op(args, Env({{"PLR_BASIC_AUTH", basic}, {"OPERATOR_VERSION", "9.9.9-stale"}}));

  // The login, then the apps listed by the instance name.
  ASSERT_TRUE(op.WaitForOutput("\"msg\":\"Reconciling YUB App\"", 30s)) << op.Err();
  auto logins = pellory.https().Requests("POST", "/cloudapi/1.0.0/sessions/provider");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Header("Authorization"), "Basic " + basic);
  auto lists = pellory.https().Requests("GET", "/cloudapi/1.0.0/entities/types/halvek/yubRel/");
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists[0].Query("filter"), "name==inst-a");
  // The request name is the namespace, then "plr-yub-server-" and the last part of the entity id,
  // here 5e1f-77.
  EXPECT_TRUE(Find(op.Err(), "Reconciling YUB App", "request", "plr-yub/plr-yub-server-5e1f-77")) << op.Err();

  // The operands in plr-yub and the dashboard.
  ASSERT_TRUE(Eventually([&] { return Stored("deployments", "plr-yub", "plr-yub-server-5e1f-77").has_value(); }, 30s))
      << op.Err();
  // Read once, without waiting: the settings Secret has to exist by the time the Deployment that
  // refers to it does.
  auto settings = Stored("secrets", "plr-yub", "plr-yub-cfg-1");
  ASSERT_TRUE(settings);
  bool password = false;
  // Looks through every key, so the check does not depend on the name the password is stored
  // under. The entity held it as an "enc:" text; the Secret holds it decrypted.
  for (const auto& [k, v] : (*settings)["data"].items()) {
    password = password || *common::encoding::Base64Decode(v.get<std::string>()) == "db-secret-pw";
  }
  EXPECT_TRUE(password) << settings->dump(1);
  const json deployment = *Stored("deployments", "plr-yub", "plr-yub-server-5e1f-77");
  // The container has to take a value from the Secret by reference. Each `valueFrom` entry sets
  // the result anew, so with several the last one counts.
  bool key_by_ref = false;
  for (const auto& env : deployment["spec"]["template"]["spec"]["containers"][0]["env"]) {
    if (env.contains("valueFrom")) key_by_ref = env["valueFrom"]["secretKeyRef"]["name"] == "plr-yub-cfg-1";
  }
  EXPECT_TRUE(key_by_ref) << deployment.dump(1);

  EXPECT_TRUE(Eventually(
      [&] { return Stored("configmaps", "quova-system-dashboards", "grafana-dashboard-yub-deployment-metrics").has_value(); },
      30s));

  // The commit: If-Match, the running version, other keys kept, no secret in clear, installing.
  ASSERT_TRUE(Eventually([&] { return !Puts(id).empty(); }, 30s)) << op.Err();
  {
    // The first PUT comes before the Deployment has reported any ready replicas, hence INSTALLING.
    // The version has to be the build's and not the 9.9.9-stale of the environment.
    auto [put, body] = Puts(id).front();
    EXPECT_FALSE(put.Header("If-Match").empty());
    EXPECT_EQ(body["entity"]["kubeOperator"]["version"], version);
    EXPECT_EQ(body["entity"]["kubeOperator"]["clusterLocation"], "eu-west");
    EXPECT_EQ(body["entity"]["custom"], "kept");
    EXPECT_EQ(body["entity"]["service"]["serviceStatus"], "INSTALLING");
    for (const char* secret : {"db-secret-pw", "e2e-secret-key", "refresh-ok"}) {
      EXPECT_EQ(put.body.find(secret), std::string::npos) << secret;
    }
  }

  // The Deployment reports its replicas: a later commit says RUNNING.
  {
    kube::Deployment d;
    // The test plays the Deployment controller here: it reads the stored object, then reports all
    // wanted replicas as updated, available and ready through the status subresource.
    ASSERT_TRUE(kube->Get(base::Context(), {"plr-yub", "plr-yub-server-5e1f-77"}, d));
    // Kubernetes runs one replica when the spec gives no count.
    const auto replicas = d.spec.get().value("replicas", 1);
    // `observedGeneration` equal to the object's generation says the status describes the current
    // spec and not an older one.
    d.status = json{{"observedGeneration", d.Meta().generation}, {"replicas", replicas}, {"updatedReplicas", replicas},
                    {"availableReplicas", replicas}, {"readyReplicas", replicas}};
    ASSERT_TRUE(kube->Status().Update(base::Context(), d));
  }
  ASSERT_TRUE(Eventually([&] {
    auto puts = Puts(id);
    return !puts.empty() && puts.back().second["entity"]["service"]["serviceStatus"] == "RUNNING";
  }, 30s)) << op.Err();

  // Probes and metrics, on the addresses the manager bound.
  auto health = Find(op.Err(), "starting server", "kind", "health probe");
  auto metrics = Find(op.Err(), "Starting metrics server");
  ASSERT_TRUE(health && metrics) << op.Err();
  EXPECT_EQ(HttpGet((*health)["addr"], "/healthz"), 200);
  EXPECT_EQ(HttpGet((*health)["addr"], "/readyz"), 200);
  EXPECT_EQ(HttpGet((*metrics)["bindAddress"], "/metrics"), 200);

  // The Lease is the configured one and names its holder.
  auto lease = Stored("leases", "plr-yub", "yub-operator-lock");
  ASSERT_TRUE(lease);
  EXPECT_FALSE((*lease)["spec"].value("holderIdentity", "").empty());

  // A changed entity (a new configuration, validated) is applied within a poll or so.
  json record = *entities.Entity(id);
  // Both uids change together. With the configuration's alone, the validation would still refer to
  // cfg-1 and no longer match.
  record["entity"]["configuration"]["uid"] = "cfg-2";
  record["entity"]["validation"]["configurationReference"] = "cfg-2";
  entities.AddEntity(record);
  EXPECT_TRUE(Eventually([&] { return Stored("secrets", "plr-yub", "plr-yub-cfg-2").has_value(); }, 30s)) << op.Err();
  // The shared operand helpers log through the logger start-up gave them (a pass that found the
  // Ingress looked for its TLS Secret). Under load the cache may still lack the Ingress in the
  // passes up to RUNNING, and its creation starts no pass: those this change starts find it.
  EXPECT_TRUE(Eventually([&] { return Find(op.Err(), "Getting YUB TLS secret").has_value(); }, 30s)) << op.Err();

  // A removed one ends its reconcile as not found.
  entities.RemoveEntity(id);
  ASSERT_TRUE(Eventually([&] {
    auto r = Find(op.Err(), "unable to fetch YUBApp");
    return r && (*r)["error"].get<std::string>().find("not found") != std::string::npos;
  }, 30s)) << op.Err();

  auto status = op.Stop(SIGTERM, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << op.Err();
  // No secret reaches the log.
  for (const std::string& secret : {std::string("pa:ss"), basic, std::string("db-secret-pw"), std::string("e2e-secret-key")}) {
    EXPECT_EQ(op.Err().find(secret), std::string::npos) << secret;
  }
}

TEST_F(OperatorE2E, AProviderTokenFromASecretActsInTheTenantAndASecondSignalEndsAtOnce) {
  AddSecret("plr-token", {{"token", "rt-1"}, {"user", "system/admin"}});
  pellory.AddApiToken("rt-1", "System", "admin");
  // This organization is what the "unknown tenant" login case lacks. The end of its id, a1b2, is
  // the value expected in the tenant header below.
  entities.AddOrg("urn:nebrix:org:a1b2", "acme");
  json config = Config();
  config["plr"]["apiToken"] = {{"name", "plr-token"}, {"namespace", "plr-yub"}, {"tokenKey", "token"}, {"userKey", "user"}};
  AddApp("9c", "cfg-1");
  auto args = Args(Write(config));
  args.push_back("-log-level=5");
  // Basic credentials are given as well, to show that the token from the Secret is used in their
  // place: no provider session is opened.
  Background op(args, Env({{"PLR_BASIC_AUTH", Basic("admin@System:pa:ss")}}));
  ASSERT_TRUE(op.WaitForOutput("\"msg\":\"Reconciling YUB App\"", 30s)) << op.Err();
  // The decrypt behavior is invoked in the tenant too.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : pellory.https().Journal()) {
      if (r.method == "POST" && r.path.ends_with("/invocations")) return true;
    }
    return false;
  }, 30s));
  EXPECT_TRUE(pellory.https().Requests("POST", "/cloudapi/1.0.0/sessions/provider").empty());
  // A copy, because the operator keeps sending requests while the iterators below are in use.
  auto journal = pellory.https().Journal();
  auto orgs = std::find_if(journal.begin(), journal.end(), [](const auto& r) { return r.path == "/cloudapi/1.0.0/orgs"; });
  ASSERT_NE(orgs, journal.end());
  EXPECT_EQ(orgs->Query("filter"), "name==acme");
  int after = 0;
  // From the organization lookup on, each request must name the tenant. The login and the lookup
  // come before the tenant id is known and are not checked.
  for (auto it = orgs + 1; it != journal.end(); ++it, ++after) {
    EXPECT_EQ(it->Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "a1b2") << it->path;
  }
  // Without this, an empty range would let the loop above pass unproved.
  EXPECT_GT(after, 0);
  EXPECT_TRUE(Find(op.Err(), "System user is using the tenant org context for plr session", "org", "acme"));

  // A second, different signal during the stop: status 1 at once.
  ASSERT_EQ(kill(op.pid(), SIGTERM), 0);
  auto status = op.Stop(SIGINT, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(op.Err().find("rt-1"), std::string::npos);
}

TEST_F(OperatorE2E, WithoutPelloryTheAppsComeFromTheClusterAndCannotBeDecrypted) {
  kube::Unstructured app({"yubrel.halvek.io", "v1alpha1", "YUBApp"});
  app.Meta().name = "cluster-app";
  app.Meta().namespace_ = "plr-yub";
  app.Content()["spec"] = {{"configuration", {{"uid", "cfg-c"}}}};
  ASSERT_TRUE(kube->Create(base::Context(), app));
  json config = Config();
  config["plr"]["enabled"] = false;
  // No credentials are set: with Pellory disabled the start must not ask for them, unlike the "no
  // credentials" login case.
  Background op(Args(Write(config)), Env());
  ASSERT_TRUE(op.WaitForOutput("in-cluster mode cannot decrypt YUB App", 30s)) << op.Err();
  EXPECT_TRUE(Find(op.Err(), "PLR RDE based CR reconciling is not enabled, fallback to CR In-Cluster mode"));
  EXPECT_TRUE(Find(op.Err(), "Reconciling YUB App", "request", "plr-yub/cluster-app"));
  EXPECT_TRUE(pellory.https().Journal().empty());
  EXPECT_FALSE(Stored("deployments", "plr-yub", "plr-yub-server-cluster-app"));
  auto status = op.Stop(SIGTERM, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << op.Err();
}

TEST_F(OperatorE2E, AppsWhoseValuesMakeNoValidNamesAreSkippedBesideAValidOne) {
  const std::string version = BuildVersion();
  ASSERT_FALSE(version.empty());
  AddApp("5e1f-77", "cfg-1", true, version);
  // Longer than the 253 characters a DNS-1123 subdomain name may have.
  const std::string long_id(300, 'a');
  // Each id breaks names or paths in its own way: ".." climbs a path, "Op_8!" has characters names
  // may not contain, "a/b" adds a path segment, and the last is too long.
  const std::vector<std::string> hostile_ids = {"..", "Op_8!", "a/b", long_id};
  for (const auto& id : hostile_ids) AddApp(id, "cfg-h", true, version);
  AddApp("bad-cfg", "../../etc", true, version);
  Background op(Args(Write(Config())), Env({{"PLR_BASIC_AUTH", Basic("admin@System:pa:ss")}}));

  ASSERT_TRUE(Eventually([&] { return Stored("deployments", "plr-yub", "plr-yub-server-5e1f-77").has_value(); }, 30s))
      << op.Err();
  // Each hostile app: one record for its pass, naming it.
  auto skipped = [&](const std::string& request) {
    int n = 0;
    for (const auto& r : Records(op.Err())) {
      n += r.value("msg", "") == "invalid values for operand names, skipping YUB App" && r.value("request", "") == request;
    }
    return n;
  };
  std::vector<std::string> requests = {"plr-yub/plr-yub-server-bad-cfg"};
  for (const auto& id : hostile_ids) requests.push_back("plr-yub/plr-yub-server-" + id);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : requests) {
      if (skipped(r) == 0) return false;
    }
    return true;
  }, 30s)) << op.Err();
  auto record = Find(op.Err(), "invalid values for operand names, skipping YUB App", "request",
                     "plr-yub/plr-yub-server-bad-cfg");
  ASSERT_TRUE(record);
  EXPECT_NE((*record)["error"].get<std::string>().find("configuration uid \"../../etc\" makes the invalid name"),
            std::string::npos) << record->dump();
  auto status = op.Stop(SIGTERM, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << op.Err();
  // Exactly one record each, counted after the exit: an app that was retried or queued again at
  // later polls would have more.
  for (const auto& r : requests) EXPECT_EQ(skipped(r), 1) << r;

  // Nothing of theirs reached either server: no path climbs or splits, no name is invalid.
  for (const auto& e : api.Journal()) {
    for (const std::string& bad : {std::string("/../"), std::string("/./"), std::string("etc"), std::string("Op_8"),
                                   std::string("a/b"), std::string("a%2Fb"), long_id}) {
      EXPECT_EQ(e.path.find(bad), std::string::npos) << e.method << " " << e.path;
      // The bare "etc" could occur in a legitimate body, so bodies are searched for the full uid
      // instead.
      EXPECT_EQ(e.body.find(bad == "etc" ? "../../etc" : bad), std::string::npos) << e.method << " " << e.path;
    }
    // For a create the last segment is the resource, such as `secrets`, which is a valid name too;
    // for an update it is the object's name or `status`.
    if (e.method != "GET" && e.path.find("/namespaces/plr-yub/") != std::string::npos) {
      const std::string name = e.path.substr(e.path.rfind('/') + 1);
      EXPECT_TRUE(kube::IsDNS1123Subdomain(name).empty() || name == "status") << e.method << " " << e.path;
    }
  }
  for (const auto& r : pellory.https().Journal()) {
    for (const std::string& bad : {std::string("Op_8"), std::string("a/b"), std::string("a%2Fb"), long_id}) {
      EXPECT_EQ(r.raw_path.find(bad), std::string::npos) << r.method << " " << r.raw_path;
    }
    EXPECT_EQ(r.raw_path.find("/../"), std::string::npos) << r.raw_path;
    // A climb at the very end of the path has no slash after it, so the search above would miss
    // it.
    EXPECT_FALSE(r.raw_path.ends_with("/..")) << r.raw_path;
  }
}

// Entities with a member 300,000 deep (an unknown one, one inside configuration.spec): each is
// refused with its own error at every poll, the operator lives on, and the other app is
// applied, also after it changes.
TEST_F(OperatorE2E, AppsNestedTooDeepAreRefusedAloneAndTheOthersGoOn) {
  const std::string version = BuildVersion();
  ASSERT_FALSE(version.empty());
  const std::string good = AddApp("5e1f-77", "cfg-1", true, version);
  std::vector<std::string> deep_ids;
  for (const char* uuid : {"d1", "d2"}) {
    deep_ids.push_back(AddApp(uuid, "cfg-d", true, version));
    json record = *entities.Entity(deep_ids.back());
    // The first entity gets the marker under an unknown key, the second inside the configuration's
    // spec, so depth is tried both outside and inside the part the operator models.
    if (deep_ids.size() == 1) {
      record["entity"]["unknown"] = "DEEP-MARK";
    } else {
      record["entity"]["configuration"]["spec"]["extra"] = "DEEP-MARK";
    }
    entities.AddEntity(record);
  }
  // The fake holds a marker; the lists the operator polls carry 300,000 levels in its place.
  const std::string deep = std::string(300'000, '[') + std::string(300'000, ']');
  // The handler refers to `deep` and `entities`; both outlive `op`, which is declared later and so
  // destroyed first.
  pellory.https().Route("GET", "/cloudapi/1\\.0\\.0/entities/types/halvek/yubRel/", [&](const testsupport::FakeRequest& req) {
    testsupport::FakeReply reply = testsupport::PageReply(req, entities.Entities());
    // 11 is the length of the marker with its quotes. The inserted brackets contain no marker, so
    // the loop ends.
    for (std::size_t at; (at = reply.body.find("\"DEEP-MARK\"")) != std::string::npos;) reply.body.replace(at, 11, deep);
    return reply;
  });
  Background op(Args(Write(Config())), Env({{"PLR_BASIC_AUTH", Basic("admin@System:pa:ss")}}));

  ASSERT_TRUE(Eventually([&] { return Stored("secrets", "plr-yub", "plr-yub-cfg-1").has_value(); }, 30s)) << op.Err();
  auto refusals = [&](const std::string& id) {
    int n = 0;
    for (const auto& r : Records(op.Err())) {
      n += r.value("msg", "") == "failed to convert entity to object" && r.value("id", "") == id &&
           r.value("error", "") == "entity: nesting deeper than 512 levels";
    }
    return n;
  };
  // Refused at more than one poll, each with its own record.
  ASSERT_TRUE(Eventually([&] { return refusals(deep_ids[0]) >= 2 && refusals(deep_ids[1]) >= 2; }, 30s)) << op.Err();

  // The other app still follows its changes.
  json record = *entities.Entity(good);
  record["entity"]["configuration"]["uid"] = "cfg-2";
  record["entity"]["validation"]["configurationReference"] = "cfg-2";
  entities.AddEntity(record);
  EXPECT_TRUE(Eventually([&] { return Stored("secrets", "plr-yub", "plr-yub-cfg-2").has_value(); }, 30s)) << op.Err();
  // Nothing was done for the deep ones.
  EXPECT_FALSE(Stored("deployments", "plr-yub", "plr-yub-server-d1"));
  EXPECT_FALSE(Stored("deployments", "plr-yub", "plr-yub-server-d2"));
  for (const auto& id : deep_ids) EXPECT_TRUE(Puts(id).empty());
  EXPECT_EQ(Find(op.Err(), "Reconciling YUB App", "request", "plr-yub/plr-yub-server-d1"), std::nullopt);

  auto status = op.Stop(SIGTERM, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << op.Err();
}

TEST_F(OperatorE2E, WatchesAnswering410AreReplacedByRelistsAndChangesStillArrive) {
  const std::string version = BuildVersion();
  ASSERT_FALSE(version.empty());
  const std::string id = AddApp("5e1f-77", "cfg-1", true, version);
  // Every watch refused with 410 Gone for the first 20 s.
  api.FailWatchesUntil(std::chrono::system_clock::now() + 20s, 410);
  Background op(Args(Write(Config())), Env({{"PLR_BASIC_AUTH", Basic("admin@System:pa:ss")}}));
  // While every watch is refused, the operator has only lists to learn the cluster's state from.
  ASSERT_TRUE(Eventually([&] { return Stored("secrets", "plr-yub", "plr-yub-cfg-1").has_value(); }, 30s)) << op.Err();

  // A changed entity is applied while the watches keep failing.
  json record = *entities.Entity(id);
  record["entity"]["configuration"]["uid"] = "cfg-2";
  record["entity"]["validation"]["configurationReference"] = "cfg-2";
  entities.AddEntity(record);
  EXPECT_TRUE(Eventually([&] { return Stored("secrets", "plr-yub", "plr-yub-cfg-2").has_value(); }, 30s)) << op.Err();
  EXPECT_TRUE(Find(op.Err(), "listWatch loop")) << "the watches did fail";
  // Each failed watch was followed by a list.
  int watches = 0, lists = 0;
  for (const auto& e : api.Journal()) {
    // Config maps stand for the other resources; either path counts, whether the cache lists one
    // namespace or the whole cluster.
    if (e.method != "GET" || e.path != "/api/v1/namespaces/plr-yub/configmaps" && e.path != "/api/v1/configmaps") continue;
    (e.query.find("watch=true") != std::string::npos ? watches : lists) += 1;
  }
  EXPECT_GT(watches, 1);
  // The last watch may not have been followed by its list yet: 5 watches need at least 4 lists.
  EXPECT_GE(lists, watches - 1);
  auto status = op.Stop(SIGTERM, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << op.Err();
}

}  // namespace
}  // namespace yub::op
