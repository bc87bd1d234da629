// The manager's cache and client as the operator makes them: with a session the operator's API
// group is served by the polled app entities and its writes change nothing (creation refused);
// every other group, and without a session every group, goes to the API server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/kube/types.h"
#include "operator/plr_wiring.h"
#include "testing/kube_fake/api_server.h"
#include "testing/pellory_entities.h"

namespace yub::op {
namespace {

using namespace std::chrono_literals;
namespace v1alpha1 = api::nebrix::v1alpha1;

// Holds a test API server, a test provider and the objects made from them. Member order matters:
// cluster takes its host from api and entities is built on pellory, so each must follow the member
// it uses.
class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pellory.SetVersions({{"38.0"}});
    pellory.AddUser("admin@System", "pw");
    // Both sets of types go into the one scheme that Make later hands to the cache and the client.
    ASSERT_TRUE(kube::AddBuiltinTypes(*scheme));
    ASSERT_TRUE(v1alpha1::AddToScheme(*scheme));
    config.yubNamespace = "plr-yub";
    config.rdeInstanceName = "inst-a";
    config.manager.syncPeriod = 10min;
    config.plr.watchIntervals["YUBApp"] = 1s;
    auto mapper = runtime::manager::DefaultMapperProvider(cluster);
    ASSERT_TRUE(mapper) << mapper.error().Text();
    this->mapper = *mapper;
  }
  // Uses EXPECT and returns null on failure, because ASSERT cannot be used in a function that
  // returns a value.
  std::shared_ptr<plrclient::Session> Login() {
    plrclient::Config cfg;
    cfg.url = pellory.BaseUrl();
    cfg.insecure = true;
    cfg.tokenExpiration = 1h;
    auto c = plrclient::Client::New(cfg);
    auto s = c->Login(base::Context(), "admin", "pw", "System");
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  // Cache and client from the factories; ConfigMaps are read past the cache.
  void Make(std::shared_ptr<plrclient::Session> session) {
    auto f = newCacheAndClientFunc(config, std::move(session), base::Logger());
    // The third option is the sync timeout; leaving it unset skips the branch that adds one to the
    // informer options.
    auto c = f.cache(cluster, {scheme, mapper, std::nullopt, "", {}});
    ASSERT_TRUE(c) << c.error().Text();
    cache = std::move(*c);
    auto cl = f.client(*cache, cluster, {scheme, mapper, {}}, {kube::ConfigMap::Kind()});
    ASSERT_TRUE(cl) << cl.error().Text();
    client = std::move(*cl);
  }
  // Asks for the app informer before the start, so that the sync below has a kind to wait for.
  // Start runs on its own thread, which TearDown stops and joins.
  void StartCache() {
    ASSERT_TRUE(cache->GetInformerForKind(base::Context(), v1alpha1::YUBAppGVK()));
    cache_run = std::thread([this] { (void)cache->Start(stopper.ctx); });
    ASSERT_TRUE(cache->WaitForCacheSync(base::Context()));
  }
  // Matches the resource as a substring of the path, so "yubapps" also counts requests to paths
  // below a single app, such as its status.
  std::size_t ApiRequests(const std::string& method, const std::string& resource) {
    std::size_t n = 0;
    for (const auto& e : api.Journal()) n += e.method == method && e.path.find(resource) != std::string::npos;
    return n;
  }
  void TearDown() override {
    // Cancel comes before join, or the join would wait for a Start that nobody has told to end.
    // The joinable check covers tests that never started the cache.
    stop();
    if (cache_run.joinable()) cache_run.join();
  }

  testsupport::kube::FakeApiServer api{{.extra_kinds = {{"yubrel.halvek.io", "v1alpha1", "YUBApp", "yubapps", "yubapp", true, true}}}};
  kube::RestConfig cluster{.host = api.BaseUrl()};
  testsupport::PelloryFake pellory;
  testsupport::PelloryEntities entities{pellory};
  std::shared_ptr<kube::Scheme> scheme = std::make_shared<kube::Scheme>();
  std::shared_ptr<kube::RESTMapper> mapper;
  v1alpha1::OperatorConfig config;
  std::unique_ptr<kube::Cache> cache;
  std::unique_ptr<kube::Client> client;
  base::Derived stopper = base::WithCancel(base::Context());
  std::function<void()> stop = stopper.cancel;
  std::thread cache_run;
};

TEST_F(WiringTest, WithASessionAppsComeFromPelloryAndTheirWritesStayLocal) {
  // Added before the cache starts, so the first listing already has it. Its name equals
  // config.rdeInstanceName, and the last part of its id, "ab12", ends the name of the app read
  // below.
  entities.AddEntity({{"id", "urn:nebrix:entity:halvek:yubRel:1.0.0:ab12"},
                      {"entityType", "urn:nebrix:type:halvek:yubRel:1.0.0"},
                      {"name", "inst-a"},
                      {"entity", {{"configuration", {{"uid", "cfg-1"}}}}}});
  Make(Login());
  base::Context ctx;
  StartCache();
  v1alpha1::YUBApp app;
  ASSERT_TRUE(client->Get(ctx, {"plr-yub", "plr-yub-server-ab12"}, app));
  EXPECT_EQ(app.spec.configuration.uid, "cfg-1");
  // Taken before the writes, so the loop at the end looks only at requests made since.
  const auto pellory_before = pellory.https().Journal().size();

  auto created = client->Create(ctx, app);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "not supported");
  EXPECT_TRUE(client->Update(ctx, app));
  EXPECT_TRUE(client->Status().Update(ctx, app));
  // Both updates reported success, so this count is what shows that neither reached the API
  // server.
  EXPECT_EQ(ApiRequests("PUT", "yubapps"), 0u);

  // Every other group reaches the API server.
  kube::ConfigMap cm;
  cm.Meta().name = "settings";
  cm.Meta().namespace_ = "plr-yub";
  ASSERT_TRUE(client->Create(ctx, cm));
  kube::ConfigMap read;
  ASSERT_TRUE(client->Get(ctx, {"plr-yub", "settings"}, read));
  // ConfigMap is in the uncached list given to Make, so the read shows up as exactly one GET for
  // this object.
  EXPECT_EQ(ApiRequests("GET", "/api/v1/namespaces/plr-yub/configmaps/settings"), 1u);
  // The writes above sent nothing to Pellory (only the poll lists, which a write never adds to).
  for (std::size_t i = pellory_before; i < pellory.https().Journal().size(); ++i) {
    // Polling goes on in the background at a one second interval and may add entries at any time,
    // so the check is on the method and not on the number of requests.
    EXPECT_EQ(pellory.https().Journal()[i].method, "GET");
  }
}

// With a null session the same calls must create and change a real object on the API server, and
// the provider must hear nothing.
TEST_F(WiringTest, WithoutASessionAppsAreClusterObjects) {
  Make(nullptr);
  base::Context ctx;
  v1alpha1::YUBApp app;
  app.Meta().name = "cluster-app";
  app.Meta().namespace_ = "plr-yub";
  app.spec.configuration.uid = "cfg-c";
  ASSERT_TRUE(client->Create(ctx, app));
  app.spec.configuration.uid = "cfg-d";
  ASSERT_TRUE(client->Update(ctx, app));
  // Exactly one request per write shows that each was sent on and none was repeated.
  EXPECT_EQ(ApiRequests("POST", "yubapps"), 1u);
  EXPECT_EQ(ApiRequests("PUT", "yubapps"), 1u);
  // Started only after both writes, so the first listing already holds "cfg-d" and the read need
  // not wait for a watch event.
  StartCache();
  v1alpha1::YUBApp read;
  ASSERT_TRUE(client->Get(ctx, {"plr-yub", "cluster-app"}, read));
  EXPECT_EQ(read.spec.configuration.uid, "cfg-d");
  // The app client exists even here, so an empty journal shows that it sent no request without a
  // session.
  EXPECT_TRUE(pellory.https().Journal().empty());
}

}  // namespace
}  // namespace yub::op
