// The operand and dashboard manifests: the objects, their order and values, the three TLS
// sources, values that try to change a document's structure, and kubectl's server dry run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/encoding/base64.h"
#include "common/yamljson/yaml_json.h"
#include "operator/internal/common/settings.h"
#include "operator/internal/controller/nebrix/manifests.h"
#include "testing/kube_fake/kubectl_stand.h"

namespace yub::op::internal::controller::nebrix {
namespace {

using nlohmann::json;
namespace encoding = ::yub::common::encoding;

std::string B64(std::string_view s) { return encoding::Base64Encode(s); }

// Closes the entity id in Content and comes back in the Deployment's name and the id labels.
constexpr char kUuid[] = "5f0c1a2e-77aa-4c1b-9d3e-0123456789ab";
// Only compared as text, not parsed as a certificate. The newline at the end matters: the rendered
// YAML has to keep it.
constexpr char kDbPem[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// Fills the TLS fields whatever the source, so a test can show that a source which does not use
// them leaves them out of the documents.
v1alpha1::YUBConfigurationSpec Spec(const std::string& tlsSource) {
  v1alpha1::YUBConfigurationSpec spec;
  spec.s3Replicas = 3;
  spec.resources = {.requests = {"100m", "1Gi"}, .limits = {"500m", "2Gi"}};
  // Port and path are there on purpose: the Ingress host must come out as "s3.example.com" without
  // them.
  spec.s3Endpoint = {"https://s3.example.com:9443/base", "us-east-1"};
  spec.plr = {.endpoint = "https://plr.example.com", .clientName = "yub", .refreshToken = "refresh"};
  spec.tls = {.tlsSource = tlsSource, .tlsCert = B64("CERT"), .tlsCABundle = B64("CA"),
              .tlsPrivateKey = B64("KEY"), .tlsIssuer = "corp-ca"};
  spec.database = {.hostname = "db.example.com", .port = 5432, .dbName = "yub", .username = "yub",
                   .password = "pw", .tlsCABundle = B64(kDbPem)};
  spec.currentPlatform = "cloudian";
  spec.platforms = {{.platform = "cloudian", .s3 = {.url = "https://s3.cloudian"}, .accessKey = "ak",
                     .secretKey = "sk"}};
  return spec;
}

// Both records hold the same spec and differ in their uid, so "svc-uid" or "val-uid" in a document
// tells which record was read.
common::TaskResultContent Content(const std::string& tlsSource = "ISSUER") {
  common::TaskResultContent c;
  c.entityId = std::string("urn:nebrix:entity:halvek.yubRel:") + kUuid;
  c.entity.productInfo = {.serverVersion = "2.4.1", .serverImageRepository = "registry.example/yub"};
  c.entity.service = common::YubService{.configurationReference = "svc-uid", .spec = Spec(tlsSource)};
  c.entity.validation = common::YUBValidation{.configurationReference = "val-uid", .spec = Spec(tlsSource)};
  return c;
}

std::vector<json> Decode(const std::vector<std::string>& docs) {
  std::vector<json> out;
  for (const auto& d : docs) {
    auto j = ::yub::common::yamljson::DecodeOne(d);
    EXPECT_TRUE(j.has_value()) << (j ? "" : j.error()) << "\n" << d;
    // A document that does not decode is reported and kept as null, so the indexes still match the
    // rendered documents.
    out.push_back(j ? *j : json());
  }
  return out;
}

std::vector<std::string> KindsAndNames(const std::vector<json>& objs) {
  std::vector<std::string> out;
  // A missing kind or name becomes an empty string and so shows up in the comparison instead of
  // throwing.
  for (const auto& o : objs) out.push_back(o.value("kind", "") + "/" + o["metadata"].value("name", ""));
  return out;
}

// The app is thrown away, so the condition set on failure is not visible here. A failed render
// returns an empty vector; callers check the size before they index.
std::vector<json> Render(const common::TaskResultContent& content, bool fromValidation = false,
                         const kube::Secret* tls = nullptr) {
  v1alpha1::YUBApp app;
  auto docs = renderManifestsForOperandRcs({}, fromValidation, app, content, tls);
  EXPECT_TRUE(docs.has_value()) << (docs ? "" : docs.error().Text());
  return docs ? Decode(*docs) : std::vector<json>{};
}

// The pointer leads into the given deployment, which must outlive it. Null means there is no
// variable of that name in the first container.
const json* Env(const json& deployment, const std::string& name) {
  for (const auto& e : deployment["spec"]["template"]["spec"]["containers"][0]["env"])
    if (e["name"] == name) return &e;
  return nullptr;
}

TEST(Manifests, BasicsInOrderWithTheirValues) {
  auto content = Content();
  auto objs = Render(content);
  // Seven basics and one Ingress, as the ISSUER source adds no object of its own. The checks below
  // go by position, so they rest on this count and on the order.
  ASSERT_EQ(objs.size(), 8u);
  EXPECT_EQ(KindsAndNames(objs),
            (std::vector<std::string>{"Secret/plr-yub-registry-creds", "ServiceAccount/plr-yub-server-manager",
                                      "Service/plr-yub-svc", "ConfigMap/db-ca-bundle", "ConfigMap/plr-yub-svc-uid",
                                      "Secret/plr-yub-svc-uid", std::string("Deployment/plr-yub-server-") + kUuid,
                                      "Ingress/plr-yub-s3"}));
  // Holds for the Ingress as well as the basics.
  for (const auto& o : objs) EXPECT_EQ(o["metadata"]["namespace"], "plr-yub") << o.dump();

  const json install = {{"yubrel.halvek.io/installation-manifest", "true"}};
  EXPECT_EQ(objs[0]["type"], "kubernetes.io/dockerconfigjson");
  EXPECT_EQ(objs[0]["data"], json({{".dockerconfigjson", "e30="}}));
  EXPECT_EQ(objs[0]["metadata"]["labels"], install);
  // The config annotation starts with the Service; the registry Secret does not depend on the
  // configuration.
  EXPECT_FALSE(objs[0]["metadata"].contains("annotations"));
  EXPECT_EQ(objs[1]["metadata"]["labels"], install);

  // The Service is the one object here that carries both the installation mark and the app's id.
  json marked = install;
  marked["yubrel.halvek.io/id"] = kUuid;
  EXPECT_EQ(objs[2]["metadata"]["labels"], marked);
  EXPECT_EQ(objs[2]["spec"], json::parse(R"({"type":"ClusterIP","ports":[{"port":8080,"targetPort":8080}],
                                             "selector":{"app":"plr-yub"}})"));
  const json idLabel = {{"yubrel.halvek.io/id", kUuid}};
  const json configAnnotation = {{"yubrel.halvek.io/config-uid", "svc-uid"}};
  // Covers Service to Deployment. The Service's labels were checked above with the installation
  // mark, so the label check starts at index 3.
  for (size_t i = 2; i < 7; ++i) {
    EXPECT_EQ(objs[i]["metadata"]["annotations"], configAnnotation) << i;
    if (i > 2) {
      EXPECT_EQ(objs[i]["metadata"]["labels"], idLabel) << i;
    }
  }
  // The spec holds the bundle as Base64; the ConfigMap has to hold the decoded PEM text.
  EXPECT_EQ(objs[3]["data"], json({{"db-ca-bundle.pem", kDbPem}}));

  // The settings lines read back as the settings maps; the Secret also carries the TLS key.
  auto [insensitive, sensitive] = common::ConfigSpecToEnvVarMap(content.entity.service->spec);
  EXPECT_EQ(objs[4]["data"], json(insensitive));
  json secretData = sensitive;
  // Empty for ISSUER, but the key must be there: the Deployment's env refers to it by name through
  // secretKeyRef.
  secretData["wyx.server.ssl.private-key"] = "";
  EXPECT_EQ(objs[5]["type"], "Opaque");
  EXPECT_EQ(objs[5]["stringData"], secretData);

  const json& d = objs[6];
  EXPECT_EQ(d["spec"]["replicas"], 3);
  // The Deployment finds its pods by id while the Service selects "app", so the pod template has
  // to carry both labels.
  EXPECT_EQ(d["spec"]["selector"], json({{"matchLabels", idLabel}}));
  const json& pod = d["spec"]["template"];
  EXPECT_EQ(pod["metadata"]["labels"], json({{"yubrel.halvek.io/id", kUuid}, {"app", "plr-yub"}}));
  EXPECT_EQ(pod["spec"]["serviceAccountName"], "plr-yub-server-manager");
  EXPECT_EQ(pod["spec"]["imagePullSecrets"], json::parse(R"([{"name":"plr-yub-registry-creds"}])"));
  EXPECT_EQ(pod["spec"]["securityContext"], json({{"runAsNonRoot", false}}));
  // Names the ConfigMap at index 3. The volume name must also match the one in volumeMounts below.
  EXPECT_EQ(pod["spec"]["volumes"], json::parse(R"([{"name":"db-ca-bundle","configMap":{"name":"db-ca-bundle"}}])"));
  ASSERT_EQ(pod["spec"]["containers"].size(), 1u);
  const json& c = pod["spec"]["containers"][0];
  EXPECT_EQ(c["name"], "plr-yub-server");
  EXPECT_EQ(c["image"], "registry.example/yub:2.4.1");
  EXPECT_EQ(c["imagePullPolicy"], "IfNotPresent");
  // The spec also sets requests of 100m and 1Gi; only the limits are rendered.
  EXPECT_EQ(c["resources"], json::parse(R"({"limits":{"cpu":"500m","memory":"2Gi"}})"));
  EXPECT_EQ(c["volumeMounts"], json::parse(R"([{"name":"db-ca-bundle","mountPath":"/etc/yub/resources","readOnly":true}])"));
  // The ConfigMap and the Secret carry the config uid in their names, so a new configuration
  // changes the pod template, and that makes Kubernetes roll out new pods.
  EXPECT_EQ(c["envFrom"], json::parse(R"([{"configMapRef":{"name":"plr-yub-svc-uid"}},{"secretRef":{"name":"plr-yub-svc-uid"}}])"));
  // The chain is public and stands in the Deployment as a plain value; the private key is only
  // referenced, so it does not appear in the pod spec.
  EXPECT_EQ(c["env"], json::parse(R"([{"name":"wyx.server.ssl.cert-chain","value":""},
      {"name":"wyx.server.ssl.private-key","valueFrom":{"secretKeyRef":{"name":"plr-yub-svc-uid","key":"wyx.server.ssl.private-key"}}}])"));
  // Probes the same port 8080 that the Service forwards to.
  EXPECT_EQ(c["readinessProbe"], json::parse(R"({"httpGet":{"path":"/api/v1/core","port":8080},
                                                 "initialDelaySeconds":5,"periodSeconds":10})"));
}

TEST(Manifests, RecordChoiceEndpointSecretAndOddValues) {
  // From the validation record: its uid names the settings objects.
  auto fromValidation = Render(Content(), true);
  ASSERT_EQ(fromValidation.size(), 8u);
  // The object's name is "plr-yub-" followed by the uid of the record that was read.
  EXPECT_EQ(fromValidation[4]["metadata"]["name"], "plr-yub-val-uid");
  EXPECT_EQ(fromValidation[6]["metadata"]["annotations"]["yubrel.halvek.io/config-uid"], "val-uid");

  // From the service record, the endpoint TLS Secret supplies chain and key.
  kube::Secret tls;
  // Raw bytes, as a Secret holds them after decoding; the documents must show them as Base64.
  tls.data = {{"tls.crt", "CHAIN"}, {"tls.key", "PRIVATE"}};
  auto withSecret = Render(Content("SELFSIGNED"), false, &tls);
  // SELFSIGNED adds an Issuer before the Ingress, which makes nine. This source also leaves the
  // chain empty, so a filled one can only come from the Secret.
  ASSERT_EQ(withSecret.size(), 9u);
  EXPECT_EQ((*Env(withSecret[6], "wyx.server.ssl.cert-chain"))["value"], B64("CHAIN"));
  EXPECT_EQ(withSecret[5]["stringData"]["wyx.server.ssl.private-key"], B64("PRIVATE"));
  // ...which the validation record never reads.
  auto ignored = Render(Content("SELFSIGNED"), true, &tls);
  EXPECT_EQ((*Env(ignored[6], "wyx.server.ssl.cert-chain"))["value"], "");

  // Zero replicas, no limits, no server version, a URL without host, no database CA bundle.
  auto odd = Content();
  auto& spec = odd.entity.service->spec;
  spec.s3Replicas = 0;
  spec.resources.limits = {};
  spec.s3Endpoint.url = "not a url";
  // Not Base64, so decoding fails. The render must still succeed, with an empty bundle in the
  // ConfigMap.
  spec.database.tlsCABundle = "%%%";
  odd.entity.productInfo.serverVersion = "";
  auto objs = Render(odd);
  ASSERT_EQ(objs.size(), 8u);
  EXPECT_EQ(objs[3]["data"]["db-ca-bundle.pem"], "");
  // Zero replicas must be written as 0, not dropped: Kubernetes would take a missing count as one.
  EXPECT_EQ(objs[6]["spec"]["replicas"], 0);
  const json& c = objs[6]["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(c["image"], "registry.example/yub:");
  // With neither cpu nor memory the limits key stays with nothing below it, which YAML reads as
  // null.
  EXPECT_TRUE(c["resources"]["limits"].is_null()) << c["resources"];
  // "not a url" has no host, so the rule and the TLS entry both carry an empty string.
  EXPECT_EQ(objs[7]["spec"]["rules"][0]["host"], "");
  EXPECT_EQ(objs[7]["spec"]["tls"][0]["hosts"], json::array({""}));
}

TEST(Manifests, IngressByTlsSource) {
  // The imported certificate and CA are decoded, joined with a newline and encoded again as one
  // text, not two Base64 strings put side by side.
  const std::string importChain = B64("CERT\nCA");
  struct Case {
    std::string source, caBundle;
    std::vector<std::string> objects;  // after the seven basics
    json annotations;                  // of the Ingress, beside the config annotation
    std::string secretName, certChain;
  };
  // OTHER stands for a source the code does not know: no extra object, no issuer annotation, and
  // an empty Secret name in the Ingress.
  std::vector<Case> cases = {
      {"ISSUER", B64("CA"), {"Ingress/plr-yub-s3"}, {{"cert-manager.io/cluster-issuer", "corp-ca"}},
       "plr-yub-s3-tls-issuer-corp-ca", ""},
      {"SELFSIGNED", B64("CA"), {"Issuer/yub-selfsigned-cluster-issuer", "Ingress/plr-yub-s3"},
       {{"cert-manager.io/issuer", "yub-selfsigned-cluster-issuer"},
        {"cert-manager.io/common-name", "s3.example.com"}},
       "plr-yub-s3-tls-selfsigned", ""},
      {"IMPORT", B64("CA"), {"Secret/plr-yub-s3-tls-import", "Ingress/plr-yub-s3"}, json::object(),
       "plr-yub-s3-tls-import", importChain},
      // A CA bundle that is not Base64: the certificate alone.
      {"IMPORT", "not base64!", {"Secret/plr-yub-s3-tls-import", "Ingress/plr-yub-s3"}, json::object(),
       "plr-yub-s3-tls-import", B64("CERT")},
      {"OTHER", B64("CA"), {"Ingress/plr-yub-s3"}, json::object(), "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.source + " " + tc.caBundle);
    auto content = Content(tc.source);
    // Changes the service record, the one Render reads by default.
    content.entity.service->spec.tls.tlsCABundle = tc.caBundle;
    auto objs = Render(content);
    ASSERT_EQ(objs.size(), 7 + tc.objects.size());
    auto names = KindsAndNames(objs);
    // Skips the seven basics, whose order the first test covers.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 7, names.end()), tc.objects);

    // The Ingress is last for every source, after an Issuer or a TLS Secret if there is one.
    const json& ingress = objs.back();
    json annotations = tc.annotations;
    annotations["yubrel.halvek.io/config-uid"] = "svc-uid";
    EXPECT_EQ(ingress["metadata"]["annotations"], annotations);
    EXPECT_EQ(ingress["metadata"]["labels"], json({{"yubrel.halvek.io/id", kUuid}}));
    // No class is written, which leaves the choice to the cluster's default ingress class.
    EXPECT_FALSE(ingress["spec"].contains("ingressClassName"));
    EXPECT_EQ(ingress["spec"], json::parse(R"({"rules":[{"host":"s3.example.com","http":{"paths":[{"path":"/",
        "pathType":"ImplementationSpecific","backend":{"service":{"name":"plr-yub-svc","port":{"number":8080}}}}]}}],
        "tls":[{"hosts":["s3.example.com"],"secretName":")" + tc.secretName + R"("}]})"));

    EXPECT_EQ((*Env(objs[6], "wyx.server.ssl.cert-chain"))["value"], tc.certChain);
    // The spec has a key for every source, but only IMPORT may pass it on to the server.
    EXPECT_EQ(objs[5]["stringData"]["wyx.server.ssl.private-key"], tc.source == "IMPORT" ? B64("KEY") : "");
    if (tc.source == "IMPORT") {
      EXPECT_EQ(objs[7]["type"], "kubernetes.io/tls");
      // Secret data is Base64 by definition, so the chain and key go in as they are; encoding them
      // again would break the pair.
      EXPECT_EQ(objs[7]["data"], json({{"tls.crt", tc.certChain}, {"tls.key", B64("KEY")}}));
    }
    if (tc.source == "SELFSIGNED") {
      EXPECT_EQ(objs[7]["spec"], json({{"selfSigned", json::object()}}));
    }
  }
}

// Every key path of a document, values left out: its structure.
void KeyPaths(const json& j, const std::string& at, std::vector<std::string>& out) {
  // Scalars add no path. For {"a":[{"b":1}]} the result is "/a" and "/a/0/b". Object keys come in
  // sorted order, so two lists can be compared directly.
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      out.push_back(at + "/" + k);
      KeyPaths(v, at + "/" + k, out);
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) KeyPaths(j[i], at + "/" + std::to_string(i), out);
  }
}

TEST(Manifests, NoValueChangesTheStructure) {
  // The same fields set, once to plain texts and once to texts that try to end a scalar or a
  // block, or to start a document.
  auto contentWith = [](const std::string& text, const std::string& bundle) {
    // IMPORT, so that the ingress part also renders a TLS Secret from these values.
    auto content = Content("IMPORT");
    auto& spec = content.entity.service->spec;
    // Takes its own text because it is decoded and written as a block of several lines, while the
    // other fields go in as given.
    spec.database.tlsCABundle = B64(bundle);
    spec.database.password = text;
    spec.database.hostname = text;
    spec.s3Endpoint.url = "https://" + text;
    spec.resources.limits.cpu = text;
    spec.tls.tlsPrivateKey = text;
    spec.jvmArgs = text;
    // The added quote tries to close a double-quoted scalar, which the hostile text alone does
    // not.
    content.entity.service->configurationReference = text + "\"";
    content.entity.productInfo.serverImageRepository = text;
    return content;
  };
  // A line break, a document marker and a key: unescaped in a plain scalar, this would start a
  // second document.
  const std::string hostile = "x\n---\nkind: X\n";
  // The leading blanks matter: YAML takes a block's indentation from its first line unless it is
  // stated, so a careless block would lose them or fail to parse.
  const std::string bundle = "   indented first line\nkey: value\n---\nkind: X\n";
  auto plain = Render(contentWith("plain", "plain bundle"));
  auto objs = Render(contentWith(hostile, bundle));
  // A text that managed to start a document would change this count.
  ASSERT_EQ(objs.size(), plain.size());
  for (size_t i = 0; i < objs.size(); ++i) {
    EXPECT_EQ(objs[i]["kind"], plain[i]["kind"]) << i;
    std::vector<std::string> paths, plainPaths;
    KeyPaths(objs[i], "", paths);
    KeyPaths(plain[i], "", plainPaths);
    // An injected key would show up as an extra path, and a cut-off value as a missing one.
    EXPECT_EQ(paths, plainPaths) << i;
  }
  // Structure alone is not enough: the values must also come back character for character, line
  // breaks included.
  EXPECT_EQ(objs[3]["data"], json({{"db-ca-bundle.pem", bundle}}));
  EXPECT_EQ(objs[5]["stringData"]["wendle.datasource.password"], hostile);
  EXPECT_EQ(objs[5]["stringData"]["wyx.server.ssl.private-key"], hostile);
  EXPECT_EQ(objs[4]["data"]["JAVA_OPTS"], hostile);
  EXPECT_EQ(objs[4]["metadata"]["name"], "plr-yub-" + hostile + "\"");
  EXPECT_EQ(objs[6]["spec"]["template"]["spec"]["containers"][0]["resources"]["limits"]["cpu"], hostile);
  EXPECT_EQ(objs[6]["spec"]["template"]["spec"]["containers"][0]["image"], hostile + ":2.4.1");
}

TEST(Manifests, FailuresSetTheAppsCondition) {
  auto content = Content();
  // Without a service record the failure comes before any template is rendered, so this covers the
  // error path of the values.
  content.entity.service.reset();
  v1alpha1::YUBApp app;
  // A value other than the default, so that observedGeneration below shows it was copied from the
  // app.
  app.Meta().generation = 4;
  auto docs = renderManifestsForOperandRcs({}, false, app, content, nullptr);
  ASSERT_FALSE(docs);
  // The caller gets the bare error; the "failed to render" prefix goes into the condition message
  // only.
  EXPECT_EQ(docs.error().Text(), "the app entity has no service record");
  ASSERT_EQ(app.status.conditions.size(), 1u);
  const auto& c = app.status.conditions[0];
  EXPECT_EQ(c.type, "ReconcileSucceeded");
  EXPECT_EQ(c.status, "False");
  EXPECT_EQ(c.reason, "ResourceError");
  EXPECT_EQ(c.message, "failed to render basics manifests: the app entity has no service record");
  EXPECT_EQ(c.observedGeneration, 4);
  EXPECT_TRUE(c.lastTransitionTime.IsSet());
}

TEST(Manifests, Dashboard) {
  auto docs = renderManifestsForGrafanaDB();
  ASSERT_TRUE(docs) << docs.error().Text();
  auto objs = Decode(*docs);
  ASSERT_EQ(objs.size(), 1u);
  const json& cm = objs[0];
  EXPECT_EQ(cm["kind"], "ConfigMap");
  EXPECT_EQ(cm["metadata"]["name"], "grafana-dashboard-yub-deployment-metrics");
  EXPECT_EQ(cm["metadata"]["namespace"], "quova-system-dashboards");
  // The label key comes from LabelDashboard.
  EXPECT_EQ(cm["metadata"]["labels"], json({{"grafana-dashboard", "1"}}));
  EXPECT_EQ(cm["metadata"]["annotations"], json({{"k8s-sidecar-target-directory", "PLR Yubrel"}}));
  ASSERT_EQ(cm["data"].size(), 1u);
  // The dashboard is JSON stored as a string inside the ConfigMap. With exceptions off a bad text
  // gives a discarded value, which the next line checks.
  json dash = json::parse(cm["data"].value("yub-deployment-metrics.json", ""), nullptr, false);
  ASSERT_FALSE(dash.is_discarded());
  // Grafana discovery builds its link from this same uid, so the two have to agree or the link
  // leads nowhere.
  EXPECT_EQ(dash["uid"], "863b759a-1745-496c-b6fa-7833c26b09fb");
  EXPECT_EQ(dash["title"], "YUB Deployment Metrics");
  EXPECT_EQ(dash["description"], "Display cpu/memory/network for YUB Deployment.");
  // A number here, while the discovery record gives the version as the string "1".
  EXPECT_EQ(dash["version"], 1);
  EXPECT_EQ(dash["schemaVersion"], 16);
  ASSERT_EQ(dash["panels"].size(), 3u);
  std::vector<std::string> titles;
  for (const auto& p : dash["panels"]) {
    titles.push_back(p["title"]);
    // Grafana's grid has 24 columns, so each panel takes a full row.
    EXPECT_EQ(p["gridPos"]["w"], 24);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Memory Usage", "CPU Usage", "Network I/O"}));
  std::vector<std::string> vars;
  for (const auto& v : dash["templating"]["list"]) vars.push_back(v["name"]);
  // The link's var-namespace and var-deployment parameters set the first two, so renaming a
  // variable here would leave the link without effect on it.
  EXPECT_EQ(vars, (std::vector<std::string>{"namespace", "deployment", "pod", "container"}));

  // Leaves Dashboards empty, which is an error rather than an empty list of documents.
  auto none = template_::DashboardTemplate({.Namespace = "ns", .FolderPath = "f", .LabelDashboard = "l"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no dashboard to render");
}

// Every document kubectl sends to the fake in a server-side dry run.
TEST(Manifests, KubectlServerDryRunAcceptsEveryDocument) {
  // The cert-manager group is needed for the Issuer that the SELFSIGNED source renders.
  testsupport::kube::KubectlStand stand({"--groups", "cert-manager,contour"});
  ASSERT_TRUE(stand.ok()) << stand.ServerLog();
  std::vector<std::vector<std::string>> renders;
  kube::Secret tls;
  tls.data = {{"tls.crt", "CHAIN"}, {"tls.key", "PRIVATE"}};
  // The three sources between them bring in the Issuer, the imported TLS Secret and the bare
  // Ingress.
  for (const char* source : {"ISSUER", "SELFSIGNED", "IMPORT"}) {
    v1alpha1::YUBApp app;
    auto docs = renderManifestsForOperandRcs({}, false, app, Content(source), &tls);
    ASSERT_TRUE(docs) << docs.error().Text();
    renders.push_back(*docs);
  }
  auto dashboard = renderManifestsForGrafanaDB();
  ASSERT_TRUE(dashboard);
  renders.push_back(*dashboard);
  for (const auto& docs : renders) {
    for (const auto& doc : docs) {
      // The document goes in through standard input. A server dry run stores nothing, so the three
      // renders can use the same object names without affecting each other.
      auto r = stand.Kubectl({"apply", "--server-side", "--dry-run=server", "--validate=false", "-f", "-"}, doc);
      EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << doc;
      // Exit code 0 alone would not show which mode ran; this text confirms a server-side apply in
      // a server dry run.
      EXPECT_NE(r.out.find("serverside-applied (server dry run)"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace yub::op::internal::controller::nebrix
