// yub-operator as built, against the fake API server and the Pellory fake over HTTPS: the
// command line and the configuration checks, the Pellory logins, the polled apps, the health,
// readiness and metrics endpoints, leader election, in-cluster mode and the shutdown signals.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "common/encoding/base64.h"
#include "operator/kube/client.h"
#include "operator/kube/types.h"
#include "testing/kube_fake/api_server.h"
#include "testing/pellory_entities.h"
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

testsupport::kube::KindInfo AppKind() {
  return {"yubrel.halvek.io", "v1alpha1", "YUBApp", "yubapps", "yubapp", true, true};
}

// The JSON log records of a run (the runs below ask for the JSON encoder).
std::vector<json> Records(const std::string& text) {
  std::vector<json> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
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

class OperatorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    pellory.SetVersions({{"38.0"}});
    pellory.AddUser("admin@System", "pa:ss");
    api.WriteKubeconfig(dir / "kubeconfig", "plr-yub");
    auto c = kube::NewClient(kube::RestConfig{.host = api.BaseUrl()});
    ASSERT_TRUE(c);
    kube = std::move(*c);
  }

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
  std::string Write(const json& config, const std::string& name = "config.yaml") const {
    testsupport::WriteFile(dir / name, config.dump(2));
    return dir / name;
  }
  std::vector<std::string> Args(const std::string& config_path) const {
    return {testsupport::Bin("yub-operator"), "-config", config_path, "--kubeconfig=" + (dir / "kubeconfig"),
            "-log-devel=false"};
  }
  RunOptions Env(std::map<std::string, std::string> env = {}) const {
    RunOptions o;
    o.env = std::move(env);
    for (const char* v : {"PLR_API_TOKEN", "PLR_BASIC_AUTH", "KUBECONFIG"}) {
      if (!o.env.count(v)) o.unset_env.push_back(v);
    }
    o.timeout = 60s;
    return o;
  }
  void AddSecret(const std::string& name, std::map<std::string, std::string> data) {
    kube::Secret s;
    s.Meta().name = name;
    s.Meta().namespace_ = "plr-yub";
    s.data = std::move(data);
    ASSERT_TRUE(kube->Create(base::Context(), s));
  }
  std::string AddApp(const std::string& uuid, const std::string& config_uid) {
    return entities.AddEntity({{"id", "urn:nebrix:entity:halvek:yubRel:1.0.0:" + uuid},
                               {"entityType", kAppType},
                               {"name", "inst-a"},
                               {"entity", {{"configuration", {{"uid", config_uid}}}}}});
  }
  static std::string Basic(const std::string& text) { return common::encoding::Base64Encode(text); }

  testsupport::TempDir dir;
  testsupport::kube::FakeApiServer api{{.extra_kinds = {AppKind()}}};
  testsupport::PelloryFake pellory;
  testsupport::PelloryEntities entities{pellory};
  std::unique_ptr<kube::WithWatch> kube;
};

TEST_F(OperatorE2E, CommandLineAndConfigurationChecks) {
  struct Case {
    std::string name;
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
  };
  for (const auto& c : cases) {
    auto r = RunProgram(c.args(), Env());
    EXPECT_EQ(r.exit_code, c.status) << c.name << "\n" << r.err;
    std::size_t at = 0;
    for (const auto& t : c.texts) {
      auto found = r.err.find(t, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": " << t << "\n" << r.err;
      if (found != std::string::npos) at = found;
    }
  }
  EXPECT_TRUE(pellory.https().Journal().empty());
}

TEST_F(OperatorE2E, LoginFailuresEndTheStartWithStatusOne) {
  AddSecret("empty-token", {{"token", ""}, {"user", "acme/admin"}});
  AddSecret("system-token", {{"token", "rt-1"}, {"user", "system/admin"}});
  pellory.AddApiToken("rt-1", "System", "admin");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<json> api_token;
    std::string text;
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
    pellory.https().ClearJournal();
    json config = Config();
    if (c.api_token) config["plr"]["apiToken"] = *c.api_token;
    auto r = RunProgram(Args(Write(config)), Env(c.env));
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.err;
    auto rec = Find(r.err, "unable to create plr session");
    ASSERT_TRUE(rec) << c.name << "\n" << r.err;
    EXPECT_EQ((*rec)["error"], c.text) << c.name;
    auto logins = pellory.https().Requests("POST", "/cloudapi/1.0.0/sessions/provider").size() +
                  pellory.https().Requests("POST", "/oauth/provider/token").size();
    EXPECT_EQ(logins > 0, c.login_sent) << c.name;
    EXPECT_EQ(r.err.find("rt-1"), std::string::npos) << c.name;
  }
}

TEST_F(OperatorE2E, BasicAuthPollsTheAppsServesProbesAndStopsOnSigterm) {
  const std::string id = AddApp("5e1f-77", "cfg-1");
  const std::string basic = Basic("admin@System:pa:ss");
  Background op(Args(Write(Config())), Env({{"PLR_BASIC_AUTH", basic}}));
  ASSERT_TRUE(op.WaitForOutput("\"msg\":\"Reconciling YUBApp\"", 30s)) << op.Err();

  auto logins = pellory.https().Requests("POST", "/cloudapi/1.0.0/sessions/provider");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Header("Authorization"), "Basic " + basic);
  auto lists = pellory.https().Requests("GET", "/cloudapi/1.0.0/entities/types/halvek/yubRel/");
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists[0].Query("filter"), "name==inst-a");
  auto first = Find(op.Err(), "Reconciling YUBApp");
  EXPECT_EQ((*first)["request"], "plr-yub/plr-yub-server-5e1f-77");
  EXPECT_EQ((*first)["uid"], id);

  // Probes and metrics, on the addresses the manager bound.
  auto health = Find(op.Err(), "starting server", "kind", "health probe");
  auto metrics = Find(op.Err(), "Starting metrics server");
  ASSERT_TRUE(health && metrics) << op.Err();
  EXPECT_EQ(HttpGet((*health)["addr"], "/healthz"), 200);
  EXPECT_EQ(HttpGet((*health)["addr"], "/readyz"), 200);
  EXPECT_EQ(HttpGet((*metrics)["bindAddress"], "/metrics"), 200);

  // The Lease is the configured one and names its holder.
  auto lease = api.Object("leases", "plr-yub", "yub-operator-lock");
  ASSERT_TRUE(lease);
  EXPECT_FALSE(json::parse(*lease)["spec"].value("holderIdentity", "").empty());

  // A changed entity comes back within a poll; a removed one ends as not found.
  auto record = *entities.Entity(id);
  record["entity"]["configuration"]["uid"] = "cfg-2";
  entities.AddEntity(record);
  ASSERT_TRUE(Eventually([&] { return Find(op.Err(), "Reconciling YUBApp", "configuration", "cfg-2").has_value(); }, 30s))
      << op.Err();
  entities.RemoveEntity(id);
  ASSERT_TRUE(op.WaitForOutput("\"msg\":\"YUBApp not found\"", 30s)) << op.Err();

  auto status = op.Stop(SIGTERM, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << op.Err();
  // Neither the password nor the basic-auth text reaches the log.
  EXPECT_EQ(op.Err().find("pa:ss"), std::string::npos);
  EXPECT_EQ(op.Err().find(basic), std::string::npos);
}

TEST_F(OperatorE2E, AProviderTokenFromASecretActsInTheTenantAndASecondSignalEndsAtOnce) {
  AddSecret("plr-token", {{"token", "rt-1"}, {"user", "system/admin"}});
  pellory.AddApiToken("rt-1", "System", "admin");
  entities.AddOrg("urn:nebrix:org:a1b2", "acme");
  json config = Config();
  config["plr"]["apiToken"] = {{"name", "plr-token"}, {"namespace", "plr-yub"}, {"tokenKey", "token"}, {"userKey", "user"}};
  AddApp("9c", "cfg-1");
  Background op(Args(Write(config)), Env({{"PLR_BASIC_AUTH", Basic("admin@System:pa:ss")}}));
  ASSERT_TRUE(op.WaitForOutput("\"msg\":\"Reconciling YUBApp\"", 30s)) << op.Err();
  EXPECT_TRUE(pellory.https().Requests("POST", "/cloudapi/1.0.0/sessions/provider").empty());
  auto journal = pellory.https().Journal();
  auto orgs = std::find_if(journal.begin(), journal.end(), [](const auto& r) { return r.path == "/cloudapi/1.0.0/orgs"; });
  ASSERT_NE(orgs, journal.end());
  EXPECT_EQ(orgs->Query("filter"), "name==acme");
  int after = 0;
  for (auto it = orgs + 1; it != journal.end(); ++it, ++after) {
    EXPECT_EQ(it->Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "a1b2") << it->path;
  }
  EXPECT_GT(after, 0);
  EXPECT_TRUE(Find(op.Err(), "System user is using the tenant org context for plr session", "org", "acme"));

  // A second, different signal during the stop: status 1 at once.
  ASSERT_EQ(kill(op.pid(), SIGTERM), 0);
  auto status = op.Stop(SIGINT, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(op.Err().find("rt-1"), std::string::npos);
}

TEST_F(OperatorE2E, WithoutPelloryTheAppsComeFromTheCluster) {
  kube::Unstructured app({"yubrel.halvek.io", "v1alpha1", "YUBApp"});
  app.Meta().name = "cluster-app";
  app.Meta().namespace_ = "plr-yub";
  app.Content()["spec"] = {{"configuration", {{"uid", "cfg-c"}}}};
  ASSERT_TRUE(kube->Create(base::Context(), app));
  json config = Config();
  config["plr"]["enabled"] = false;
  Background op(Args(Write(config)), Env());
  ASSERT_TRUE(op.WaitForOutput("\"msg\":\"Reconciling YUBApp\"", 30s)) << op.Err();
  EXPECT_TRUE(Find(op.Err(), "PLR RDE based CR reconciling is not enabled, fallback to CR In-Cluster mode"));
  EXPECT_TRUE(Find(op.Err(), "Reconciling YUBApp", "configuration", "cfg-c"));
  EXPECT_TRUE(pellory.https().Journal().empty());
  auto status = op.Stop(SIGTERM, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << op.Err();
}

}  // namespace
}  // namespace yub::op
