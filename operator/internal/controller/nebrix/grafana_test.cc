// Grafana discovery: the HTTPProxy that decides, the link, the CA bundle, and every way to the
// empty record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "operator/internal/common/names.h"
#include "operator/internal/controller/nebrix/grafana.h"
#include "testing/kube_fake/api_server.h"
#include "testing/test_certs.h"

namespace yub::op::internal::controller::nebrix {
namespace {

using nlohmann::json;
// Objects go into this namespace and discovery is told to look there, so a mismatch between the
// two would give the empty record.
constexpr char kNs[] = "quova-system-dashboards";
constexpr char kLink[] =
    "https://g.example/grafana/d/863b759a-1745-496c-b6fa-7833c26b09fb/yub-deployment-metrics"
    "?var-deployment=plr-yub-server-1234&var-namespace=plr-yub";

// Members initialize in declaration order, and each certificate is signed by the one above it, so
// root, intermediate and server must stay in this order.
struct Chain {
  testsupport::CertAndKey root = testsupport::MakeCa({.common_name = "root"});
  testsupport::CertAndKey intermediate = testsupport::MakeIntermediate(root, {.common_name = "intermediate"});
  testsupport::CertAndKey server = testsupport::MakeLeaf(intermediate, {.common_name = "g.example"});
};

// Built on the first call and then shared, so the PEM put into a Secret and the PEM expected in
// the bundle come from the same certificates.
const Chain& Certs() {
  static const Chain chain;
  return chain;
}

json Proxy(const std::string& name, json spec) {
  return {{"apiVersion", "projectcontour.io/v1"}, {"kind", "HTTPProxy"},
          {"metadata", {{"name", name}, {"namespace", kNs}}}, {"spec", std::move(spec)}};
}

// The fqdn gives the link's host, the tls block makes it https and names the Secret to read, and
// the prefix of the route condition becomes the path before "/d/".
json GrafanaSpec(const std::string& prefix = "/grafana") {
  return {{"virtualhost", {{"fqdn", "g.example"}, {"tls", {{"secretName", "grafana-tls"}}}}},
          {"routes", {{{"conditions", {{{"prefix", prefix}}}}, {"services", {{{"name", "grafana"}, {"port", 80}}}}}}}};
}

class GrafanaDiscovery : public ::testing::Test {
 protected:
  // The groups decide which extra APIs the fake server offers. The default makes HTTPProxy known;
  // GrafanaWithoutContour passes an empty list.
  explicit GrafanaDiscovery(std::vector<std::string> groups = {"contour"}) : server({.groups = std::move(groups)}) {
    auto c = kube::NewClient(kube::RestConfig{.host = server.BaseUrl()});
    EXPECT_TRUE(c) << c.error().Text();
    client = std::move(*c);
    app.Meta().name = "plr-yub-server-1234";
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so a later expectation
  // may fail as well.
  void Create(kube::Object&& obj) { ASSERT_TRUE(client->Create(ctx, obj)) << kube::Subject(obj); }
  void CreateProxy(json proxy) {
    kube::Unstructured u;
    ASSERT_TRUE(u.FromJson(proxy));
    Create(std::move(u));
  }
  void CreateSecret(const std::string& crt, const std::string& ca) {
    kube::Secret s;
    s.Meta() = {.name = "grafana-tls", .namespace_ = kNs};
    s.type = "kubernetes.io/tls";
    s.data = {{"tls.crt", crt}};
    // An empty ca leaves the key out altogether, which is how a Secret without a CA looks, rather
    // than storing an empty value.
    if (!ca.empty()) s.data["ca.crt"] = ca;
    Create(std::move(s));
  }
  // Carries a name and no data. Discovery still yields a link for it, so presence under this name
  // is what counts.
  void CreateDashboard() {
    kube::ConfigMap cm;
    cm.Meta() = {.name = "grafana-dashboard-yub-deployment-metrics", .namespace_ = kNs};
    Create(std::move(cm));
  }
  common::Grafana Discover() { return discoverGrafana(ctx, {}, *client, app, kNs); }

  // Declared before client, so it is destroyed after it and the client never outlives the server
  // it talks to.
  testsupport::kube::FakeApiServer server;
  std::unique_ptr<kube::WithWatch> client;
  base::Context ctx;
  v1alpha1::YUBApp app;
};

TEST_F(GrafanaDiscovery, LinkAndCaBundleBehindTheProxy) {
  const Chain& c = Certs();
  // tls.crt holds the server certificate and then the intermediate. The expected bundle drops the
  // server certificate and appends the root from ca.crt.
  CreateSecret(c.server.cert_pem + c.intermediate.cert_pem, c.root.cert_pem);
  CreateDashboard();
  CreateProxy(Proxy("a-no-vhost", {{"routes", json::array()}}));  // skipped
  CreateProxy(Proxy("grafana", GrafanaSpec()));
  common::Grafana g = Discover();
  ASSERT_EQ(g.dashboards.size(), 1u);
  EXPECT_EQ(g.dashboards[0], (common::GrafanaDashboard{.description = "Display cpu/memory/network for YUB Deployment.",
                                                       .uid = "863b759a-1745-496c-b6fa-7833c26b09fb",
                                                       .title = "YUB Deployment Metrics",
                                                       .version = "1",
                                                       .url = kLink}));
  EXPECT_EQ(g.caBundle, c.intermediate.cert_pem + c.root.cert_pem);
}

TEST_F(GrafanaDiscovery, PlainHttpTcpProxyAndASelfSignedServer) {
  CreateDashboard();
  CreateProxy(Proxy("plain", {{"virtualhost", {{"fqdn", "g.example"}}},
                              {"routes", {{{"conditions", {{{"prefix", "/"}}}}}}}}));
  common::Grafana g = Discover();
  ASSERT_EQ(g.dashboards.size(), 1u);
  EXPECT_EQ(g.dashboards[0].url,
            "http://g.example/d/863b759a-1745-496c-b6fa-7833c26b09fb/yub-deployment-metrics"
            "?var-deployment=plr-yub-server-1234&var-namespace=plr-yub");
  // Without a tls block there is no Secret to read, so the link is http and the bundle stays
  // empty.
  EXPECT_TRUE(g.caBundle.empty());

  kube::Unstructured plain({"projectcontour.io", "v1", "HTTPProxy"});
  plain.Meta() = {.name = "plain", .namespace_ = kNs};
  // The first proxy with a virtual host decides, and "plain" sorts ahead of "tcp", so it has to go
  // before the second half can see the other one.
  ASSERT_TRUE(client->Delete(ctx, plain));
  // A self-signed certificate is the only block in tls.crt and there is no ca.crt, so nothing
  // follows it and the bundle is empty although the link is https.
  testsupport::CertAndKey self = testsupport::MakeCa({.common_name = "g.example"});
  CreateSecret(self.cert_pem, "");
  // A tcpproxy has no route conditions and so no prefix; the link starts at the root of the host.
  CreateProxy(Proxy("tcp", {{"virtualhost", {{"fqdn", "g.example"}, {"tls", {{"secretName", "grafana-tls"}}}}},
                            {"tcpproxy", {{"services", json::array()}}}}));
  g = Discover();
  ASSERT_EQ(g.dashboards.size(), 1u);
  EXPECT_EQ(g.dashboards[0].url.substr(0, g.dashboards[0].url.find('?')),
            "https://g.example/d/863b759a-1745-496c-b6fa-7833c26b09fb/yub-deployment-metrics");
  EXPECT_TRUE(g.caBundle.empty());
}

TEST_F(GrafanaDiscovery, EmptyRecordWhenTheFirstVirtualHostFailsOrNoDashboardIsThere) {
  const Chain& c = Certs();
  CreateSecret(c.server.cert_pem, c.root.cert_pem);
  // No dashboard ConfigMap yet.
  CreateProxy(Proxy("grafana", GrafanaSpec()));
  // Proxy and Secret are in place, so the missing ConfigMap alone empties the record, CA bundle
  // included.
  EXPECT_EQ(Discover(), common::Grafana{});
  CreateDashboard();
  EXPECT_EQ(Discover().dashboards.size(), 1u);

  // A first proxy with a virtual host but no routes decides alone.
  CreateProxy(Proxy("a-first", {{"virtualhost", {{"fqdn", "x.example"}}}, {"routes", json::array()}}));
  // "a-first" was created after "grafana" and still decides, so name order counts, not creation
  // order. Its failure does not fall through to the working proxy.
  EXPECT_EQ(Discover(), common::Grafana{});
  // ... as does one whose TLS Secret names another namespace.
  kube::Unstructured first;
  ASSERT_TRUE(first.FromJson(Proxy("a-first", GrafanaSpec())));
  // Contour's "namespace/name" form. The rest of the spec is the one that worked above, so this
  // reference is the only cause of the empty record.
  first.Content()["spec"]["virtualhost"]["tls"]["secretName"] = "other/grafana-tls";
  ASSERT_TRUE(client->Update(ctx, first));
  EXPECT_EQ(Discover(), common::Grafana{});
}

class GrafanaWithoutContour : public GrafanaDiscovery {
 protected:
  GrafanaWithoutContour() : GrafanaDiscovery({}) {}
};

TEST_F(GrafanaWithoutContour, EmptyRecord) {
  CreateDashboard();
  // The dashboard is there but the server has no Contour API; discovery answers with the empty
  // record instead of an error.
  EXPECT_EQ(Discover(), common::Grafana{});
}

TEST(CaBundleFromSecret, WhatFollowsTheFirstCertificate) {
  const Chain& c = Certs();
  struct Case {
    std::string crt, ca;
    // An empty string means the first certificate was found and nothing follows it; nullopt means
    // the first block is not a certificate or there is no PEM at all.
    std::optional<std::string> bundle;
  };
  // In the third case tls.crt is missing, so the root in ca.crt is itself the first block and is
  // dropped. In the fifth the key comes first, which gives nullopt although a certificate follows.
  std::vector<Case> cases = {
      {c.server.cert_pem + c.intermediate.cert_pem, c.root.cert_pem, c.intermediate.cert_pem + c.root.cert_pem},
      {c.server.cert_pem, "", ""},
      {"", c.root.cert_pem, ""},
      {"no pem at all", "", std::nullopt},
      {c.server.key_pem + c.server.cert_pem, "", std::nullopt},
      // A damaged first block is passed over, as Go's reader does.
      {"-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n" + c.server.cert_pem, c.root.cert_pem,
       c.root.cert_pem},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    kube::Secret s;
    if (!cases[i].crt.empty()) s.data["tls.crt"] = cases[i].crt;
    if (!cases[i].ca.empty()) s.data["ca.crt"] = cases[i].ca;
    EXPECT_EQ(buildCABundleFromSecret(s), cases[i].bundle);
  }
}

}  // namespace
}  // namespace yub::op::internal::controller::nebrix
