/*
 * Renders Kubernetes manifests from three built-in YAML templates and returns them as separate
 * texts, one string per document. The templates are parsed once at load, and a template that does
 * not parse ends the process before main. Each public function turns its record into a map of
 * template values, adding derived names or dashboard texts where the template needs them, and
 * hands it to Render. Render fills the template into one buffer and Cut splits that at the "---"
 * lines, so a value must never bring such a line in unescaped.
 */
#include "operator/internal/template/templates.h"

#include <cstdio>
#include <cstdlib>

#include "common/encoding/quote.h"
#include "common/template/helpers.h"
#include "common/template/template.h"
#include "operator/internal/common/names.h"

namespace yub::op::internal::template_ {
namespace {

namespace tmpl = ::yub::common::tmpl;
namespace encoding = ::yub::common::encoding;

// Values are quoted with `quote`, whose escapes are YAML's double-quoted ones; the settings
// lines come escaped already. The replica count is a number the operator formats itself.
constexpr char kBasics[] = R"yaml({{- /* registry credentials, the same for every app */ -}}
apiVersion: v1
kind: Secret
metadata:
  name: {{ .RegistrySecretName }}
  namespace: {{ quote .Namespace }}
  labels:
    yubrel.halvek.io/installation-manifest: "true"
type: kubernetes.io/dockerconfigjson
data:
  .dockerconfigjson: e30=
---
apiVersion: v1
kind: ServiceAccount
metadata:
  name: {{ .ServiceAccountName }}
  namespace: {{ quote .Namespace }}
  labels:
    yubrel.halvek.io/installation-manifest: "true"
---
apiVersion: v1
kind: Service
metadata:
  name: {{ quote .ServiceName }}
  namespace: {{ quote .Namespace }}
  labels:
    yubrel.halvek.io/installation-manifest: "true"
    yubrel.halvek.io/id: {{ quote .EntityUuid }}
  annotations:
    yubrel.halvek.io/config-uid: {{ quote .ConfigUid }}
spec:
  type: ClusterIP
  ports:
  - port: 8080
    targetPort: 8080
  selector:
    app: {{ .ServerAppLabel }}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ .DbCaBundleName }}
  namespace: {{ quote .Namespace }}
  labels:
    yubrel.halvek.io/id: {{ quote .EntityUuid }}
  annotations:
    yubrel.halvek.io/config-uid: {{ quote .ConfigUid }}
data:
  {{ quote .DbCABundleFile }}: {{ quote .DbCABundle }}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ quote .SettingsName }}
  namespace: {{ quote .Namespace }}
  labels:
    yubrel.halvek.io/id: {{ quote .EntityUuid }}
  annotations:
    yubrel.halvek.io/config-uid: {{ quote .ConfigUid }}
data:
  {{ .InsensitiveData }}
---
apiVersion: v1
kind: Secret
metadata:
  name: {{ quote .SettingsName }}
  namespace: {{ quote .Namespace }}
  labels:
    yubrel.halvek.io/id: {{ quote .EntityUuid }}
  annotations:
    yubrel.halvek.io/config-uid: {{ quote .ConfigUid }}
type: Opaque
stringData:
  wyx.server.ssl.private-key: {{ quote .PrivateKey }}
  {{ .SensitiveData }}
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{ quote .ServerName }}
  namespace: {{ quote .Namespace }}
  labels:
    yubrel.halvek.io/id: {{ quote .EntityUuid }}
  annotations:
    yubrel.halvek.io/config-uid: {{ quote .ConfigUid }}
spec:
  replicas: {{ .S3Replicas }}
  selector:
    matchLabels:
      yubrel.halvek.io/id: {{ quote .EntityUuid }}
  template:
    metadata:
      labels:
        yubrel.halvek.io/id: {{ quote .EntityUuid }}
        app: {{ .ServerAppLabel }}
    spec:
      serviceAccountName: {{ .ServiceAccountName }}
      imagePullSecrets:
      - name: {{ .RegistrySecretName }}
      securityContext:
        runAsNonRoot: false
      volumes:
      - name: {{ .DbCaBundleName }}
        configMap:
          name: {{ .DbCaBundleName }}
      containers:
      - name: {{ quote .ContainerName }}
        image: {{ quote .YubServerImage }}
        imagePullPolicy: IfNotPresent
        resources:
          limits:
{{- if .CpuLimit }}
            cpu: {{ quote .CpuLimit }}
{{- end }}
{{- if .MemoryLimit }}
            memory: {{ quote .MemoryLimit }}
{{- end }}
        volumeMounts:
        - name: {{ .DbCaBundleName }}
          mountPath: {{ quote .DbCABundleFolder }}
          readOnly: true
        envFrom:
        - configMapRef:
            name: {{ quote .SettingsName }}
        - secretRef:
            name: {{ quote .SettingsName }}
        env:
        - name: wyx.server.ssl.cert-chain
          value: {{ quote .CertChain }}
        - name: wyx.server.ssl.private-key
          valueFrom:
            secretKeyRef:
              name: {{ quote .SettingsName }}
              key: wyx.server.ssl.private-key
        readinessProbe:
          httpGet:
            path: /api/v1/core
            port: 8080
          initialDelaySeconds: 5
          periodSeconds: 10
)yaml";

// TlsSource decides where the certificate in the secret YubS3Tls comes from. IMPORT writes that
// secret here from S3TlsCert and S3TlsKey, which must already be base64 because they stand under
// data. SELFSIGNED writes an Issuer and points the ingress at it by annotation, and ISSUER points
// at a cluster issuer by name without creating one. The comparison is exact, and with a different
// value the ingress comes out alone with no issuer annotation. The ingress names the secret in
// each case.
constexpr char kIngress[] = R"yaml({{- if eq .TlsSource "IMPORT" }}
apiVersion: v1
kind: Secret
metadata:
  name: {{ quote .YubS3Tls }}
  namespace: {{ quote .Namespace }}
  labels:
    yubrel.halvek.io/id: {{ quote .EntityUuid }}
  annotations:
    yubrel.halvek.io/config-uid: {{ quote .ConfigUid }}
type: kubernetes.io/tls
data:
  tls.crt: {{ quote .S3TlsCert }}
  tls.key: {{ quote .S3TlsKey }}
---
{{- end }}
{{- if eq .TlsSource "SELFSIGNED" }}
apiVersion: cert-manager.io/v1
kind: Issuer
metadata:
  name: {{ quote .IssuerName }}
  namespace: {{ quote .Namespace }}
  labels:
    yubrel.halvek.io/id: {{ quote .EntityUuid }}
  annotations:
    yubrel.halvek.io/config-uid: {{ quote .ConfigUid }}
spec:
  selfSigned: {}
---
{{- end }}
apiVersion: networking.k8s.io/v1
kind: Ingress
metadata:
  name: {{ quote .IngressName }}
  namespace: {{ quote .Namespace }}
  labels:
    yubrel.halvek.io/id: {{ quote .EntityUuid }}
  annotations:
    yubrel.halvek.io/config-uid: {{ quote .ConfigUid }}
{{- if eq .TlsSource "ISSUER" }}
    cert-manager.io/cluster-issuer: {{ quote .IssuerName }}
{{- end }}
{{- if eq .TlsSource "SELFSIGNED" }}
    cert-manager.io/issuer: {{ quote .IssuerName }}
    cert-manager.io/common-name: {{ quote .S3Hostname }}
{{- end }}
spec:
  rules:
  - host: {{ quote .S3Hostname }}
    http:
      paths:
      - path: /
        pathType: ImplementationSpecific
        backend:
          service:
            name: {{ quote .ServiceName }}
            port:
              number: 8080
  tls:
  - hosts:
    - {{ quote .S3Hostname }}
    secretName: {{ quote .YubS3Tls }}
)yaml";

// Grafana's JSON model inside a literal block; the dashboard's texts go in as JSON strings
// (escaped, so none can end the block) and its version as a number.
constexpr char kDashboard[] = R"yaml(apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ quote .NameDeploymentMetrics }}
  namespace: {{ quote .Namespace }}
  labels:
    {{ quote .LabelDashboard }}: "1"
  annotations:
    k8s-sidecar-target-directory: {{ quote .FolderPath }}
data:
  yub-deployment-metrics.json: |-
    {
      "__inputs": [
        {"name": "Prometheus", "label": "Prometheus", "description": "", "type": "datasource",
         "pluginId": "prometheus", "pluginName": "Prometheus"}
      ],
      "__requires": [
        {"type": "grafana", "id": "grafana", "name": "Grafana", "version": "5.3.2"},
        {"type": "panel", "id": "graph", "name": "Graph", "version": "5.0.0"},
        {"type": "datasource", "id": "prometheus", "name": "Prometheus", "version": "5.0.0"}
      ],
      "annotations": {
        "list": [
          {"builtIn": 1, "datasource": "-- Grafana --", "enable": true, "hide": true,
           "iconColor": "rgba(0, 211, 255, 1)", "name": "Annotations & Alerts", "type": "dashboard"}
        ]
      },
      "description": {{ .DescriptionDeploymentMetrics }},
      "editable": false,
      "gnetId": null,
      "graphTooltip": 1,
      "id": null,
      "links": [],
      "panels": [
        {
          "id": 1, "title": "Memory Usage", "type": "graph", "datasource": "Prometheus",
          "gridPos": {"h": 7, "w": 24, "x": 0, "y": 0},
          "fill": 1, "linewidth": 1, "lines": true, "points": false, "stack": false,
          "legend": {"show": true, "values": false, "current": false, "avg": false, "max": false, "min": false, "total": false},
          "tooltip": {"shared": true, "sort": 0, "value_type": "individual"},
          "xaxis": {"mode": "time", "show": true, "values": []},
          "yaxes": [
            {"format": "bytes", "logBase": 1, "min": 0, "show": true},
            {"format": "short", "logBase": 1, "show": false}
          ],
          "targets": [
            {"refId": "A", "legendFormat": "Current", "format": "time_series", "intervalFactor": 1,
             "expr": "sum(container_memory_usage_bytes{namespace=\"$namespace\", pod=~\"$pod\", container=~\"$container\", container!=\"POD\", container!=\"\"})"},
            {"refId": "B", "legendFormat": "Request", "format": "time_series", "intervalFactor": 1,
             "expr": "sum(kube_pod_container_resource_requests{namespace=\"$namespace\", pod=~\"$pod\", container=~\"$container\", resource=\"memory\"})"},
            {"refId": "C", "legendFormat": "Limit", "format": "time_series", "intervalFactor": 1,
             "expr": "sum(kube_pod_container_resource_limits{namespace=\"$namespace\", pod=~\"$pod\", container=~\"$container\", resource=\"memory\"})"}
          ]
        },
        {
          "id": 2, "title": "CPU Usage", "type": "graph", "datasource": "Prometheus",
          "gridPos": {"h": 7, "w": 24, "x": 0, "y": 7},
          "fill": 1, "linewidth": 1, "lines": true, "points": false, "stack": false,
          "legend": {"show": true, "values": false, "current": false, "avg": false, "max": false, "min": false, "total": false},
          "tooltip": {"shared": true, "sort": 0, "value_type": "individual"},
          "xaxis": {"mode": "time", "show": true, "values": []},
          "yaxes": [
            {"format": "short", "logBase": 1, "show": true},
            {"format": "short", "logBase": 1, "show": false}
          ],
          "targets": [
            {"refId": "A", "legendFormat": "Current", "format": "time_series", "intervalFactor": 1,
             "expr": "sum(rate(container_cpu_usage_seconds_total{namespace=\"$namespace\", pod=~\"$pod\", container=~\"$container\", image!=\"\", container!=\"POD\"}[5m]))"},
            {"refId": "B", "legendFormat": "Request", "format": "time_series", "intervalFactor": 1,
             "expr": "sum(kube_pod_container_resource_requests{namespace=\"$namespace\", pod=~\"$pod\", container=~\"$container\", resource=\"cpu\"})"},
            {"refId": "C", "legendFormat": "Limit", "format": "time_series", "intervalFactor": 1,
             "expr": "sum(kube_pod_container_resource_limits{namespace=\"$namespace\", pod=~\"$pod\", container=~\"$container\", resource=\"cpu\"})"}
          ]
        },
        {
          "id": 3, "title": "Network I/O", "type": "graph", "datasource": "Prometheus",
          "gridPos": {"h": 6, "w": 24, "x": 0, "y": 14},
          "fill": 1, "linewidth": 1, "lines": true, "points": false, "stack": false,
          "legend": {"show": false, "values": false, "current": false, "avg": false, "max": false, "min": false, "total": false},
          "tooltip": {"shared": true, "sort": 0, "value_type": "individual"},
          "xaxis": {"mode": "time", "show": true, "values": []},
          "yaxes": [
            {"format": "bytes", "logBase": 1, "min": 0, "show": true},
            {"format": "short", "logBase": 1, "show": false}
          ],
          "targets": [
            {"refId": "A", "legendFormat": "Received", "format": "time_series", "intervalFactor": 1,
             "expr": "sum(rate(container_network_receive_bytes_total{namespace=\"$namespace\", pod=~\"$pod\"}[5m]))"}
          ]
        }
      ],
      "refresh": false,
      "schemaVersion": 16,
      "style": "dark",
      "tags": ["kubernetes"],
      "templating": {
        "list": [
          {"name": "namespace", "label": "Namespace", "type": "query", "datasource": "Prometheus",
           "query": "label_values(kube_pod_info, namespace)", "refresh": 1, "includeAll": true,
           "allValue": ".*", "multi": false, "current": {}, "options": [], "hide": 0, "regex": "", "sort": 1},
          {"name": "deployment", "label": "Deployments", "type": "query", "datasource": "Prometheus",
           "query": "label_values(kube_deployment_metadata_generation{namespace=\"$namespace\"}, deployment)",
           "refresh": 1, "includeAll": true, "allValue": ".*", "multi": false, "current": {}, "options": [],
           "hide": 0, "regex": "", "sort": 1},
          {"name": "pod", "label": "Pod", "type": "query", "datasource": "Prometheus",
           "query": "label_values(kube_pod_info{namespace=\"$namespace\", created_by_name=~\"$deployment-\\\\w{5,10}\"}, pod)",
           "refresh": 1, "includeAll": true, "allValue": ".*", "multi": false, "current": {}, "options": [],
           "hide": 0, "regex": "", "sort": 1},
          {"name": "container", "label": "Container", "type": "query", "datasource": "Prometheus",
           "query": "label_values(kube_pod_container_info{namespace=\"$namespace\", pod=~\"$pod\"}, container)",
           "refresh": 1, "includeAll": true, "allValue": ".*", "multi": false, "current": {}, "options": [],
           "hide": 0, "regex": "", "sort": 1}
        ]
      },
      "time": {"from": "now-24h", "to": "now"},
      "timepicker": {
        "refresh_intervals": ["5s", "10s", "30s", "1m", "5m", "15m", "30m", "1h", "2h", "1d"],
        "time_options": ["5m", "15m", "1h", "6h", "12h", "24h", "2d", "7d", "30d"]
      },
      "timezone": "browser",
      "title": {{ .TitleDeploymentMetrics }},
      "uid": {{ .UidDeploymentMetrics }},
      "version": {{ .VersionDeploymentMetrics }}
    }
)yaml";

// Templates together with the functions they were parsed with. Render passes the same map again on
// execution, so a function added for a template has to be in funcs for both steps.
struct Parsed {
  tmpl::FuncMap funcs = tmpl::HelperFuncs();
  // ParseAll fills these by position, so their order here must match its arguments. All three have
  // the same type, and a swap would compile and render the wrong manifests.
  tmpl::Template basics, ingress, dashboard;
};

// Parses a built-in text or ends the process with status 1 after naming the template on stderr.
// Callers therefore get a usable template and have no error to handle. The texts are compiled in,
// so a failure here means that a template or its functions were edited wrongly, not that some
// input was bad.
tmpl::Template MustParse(const char* name, const char* text, const tmpl::FuncMap& funcs) {
  auto t = tmpl::Template::Parse(name, text, funcs);
  if (!t) {
    std::fprintf(stderr, "fatal: manifest template %s: %s\n", name, t.error().text().c_str());
    std::exit(1);
  }
  // Moves the template out of the result, which is a local about to be destroyed.
  return std::move(*t);
}

// Parses the three templates in the order written, since braced initialisation runs left to right;
// with several broken, the first is the one reported. The result fills a namespace-scope constant,
// so the rendering functions must not be called from another source file's static initialisers,
// which may run before it is built.
Parsed ParseAll() {
  tmpl::FuncMap funcs = tmpl::HelperFuncs();
  return Parsed{funcs, MustParse("basics", kBasics, funcs), MustParse("ingress", kIngress, funcs),
                MustParse("dashboard", kDashboard, funcs)};
}

// Parsed when the program loads, before main runs.
const Parsed kTemplates = ParseAll();

// The buffer cut at every line feed followed by "---"; nothing trimmed, nothing dropped.
std::vector<std::string> Cut(const std::string& text) {
  // For example, "a\n---\nb" gives "a" and "\nb": the line feed before the dashes goes with the
  // separator, the one after them stays at the head of the next piece. Text without a separator
  // gives one piece, and empty text gives one empty piece, so the result is never empty.
  std::vector<std::string> docs;
  size_t start = 0;
  // The search does not look at what follows the three dashes, so a line such as "-----END
  // CERTIFICATE-----" would be cut too. Multi-line values stay whole because quoting writes their
  // line feeds as escapes. A value put into a template without quote has to keep to this by
  // itself. The step of 4 is the length of "\n---".
  for (size_t at; (at = text.find("\n---", start)) != std::string::npos; start = at + 4) {
    docs.push_back(text.substr(start, at - start));
  }
  // The rest after the last separator, or the whole text if there was none.
  docs.push_back(text.substr(start));
  return docs;
}

// Runs one template over the values and cuts the result into documents. The values are taken over
// by the call and the buffer is local, so nothing rendered is kept between calls. On failure
// whatever was already written to the buffer is dropped and the caller gets the template's error
// text alone, never a partial list.
base::Result<std::vector<std::string>> Render(const tmpl::Template& t, tmpl::Object values) {
  std::string out;
  if (auto r = t.Execute(out, tmpl::Value(std::move(values)), kTemplates.funcs); !r) {
    return base::Fail(base::Error::New(r.error().text()));
  }
  return Cut(out);
}

}  // namespace

// Handed to the field-list macros, which apply it to each field of a record: Namespace becomes
// {"Namespace", v.Namespace}, with the trailing comma that separates entries. The template thus
// refers to a field by its C++ name, and renaming one means changing the other. It reads from a
// variable called v, so each function using it must name its parameter so.
#define YUB_TEMPLATE_ENTRY(name) {#name, v.name},

// Renders seven documents in the order of the template: registry secret, service account, service,
// CA bundle, settings as config map and as secret, and the deployment last, after the objects it
// refers to. An empty CpuLimit or MemoryLimit leaves out its line in the deployment.
// InsensitiveData and SensitiveData are inserted without quoting, so the caller must pass them
// escaped and with their further lines indented to fit under data and stringData.
base::Result<std::vector<std::string>> BasicsTemplate(const BasicsTemplateVars& v) {
  // The settings name is worked out from ConfigUid and the server name from EntityUuid. The config
  // map and the secret share the settings name, which is possible because they are different
  // kinds, and the deployment loads both through envFrom. Working the name out once here keeps
  // those references in step.
  tmpl::Object values{YUB_BASICS_TEMPLATE_VARS(YUB_TEMPLATE_ENTRY)};
  // Beyond the record: the names the objects are given.
  values.insert({{"ContainerName", common::ServerContainerName},
                 {"SettingsName", common::SettingsName(v.ConfigUid)},
                 {"ServerName", common::ServerName(v.EntityUuid)},
                 {"RegistrySecretName", common::RegistrySecretName},
                 {"ServiceAccountName", common::ServiceAccountName},
                 {"ServerAppLabel", common::ServerAppLabel},
                 {"DbCaBundleName", common::DbCaBundleName}});
  return Render(kTemplates.basics, std::move(values));
}

// The number of documents depends on TlsSource: IMPORT gives the TLS secret and then the ingress,
// SELFSIGNED the issuer and then the ingress, and ISSUER the ingress alone. Callers should not
// count on a fixed position other than the ingress being last.
base::Result<std::vector<std::string>> IngressTemplate(const IngressTemplateVars& v) {
  return Render(kTemplates.ingress, {YUB_INGRESS_TEMPLATE_VARS(YUB_TEMPLATE_ENTRY)});
}

// Renders the first dashboard of the record into a config map and ignores any further ones. The
// template holds no separator, so the result is a single piece. Both checks come before rendering,
// so a bad record gives an error and no text.
base::Result<std::vector<std::string>> DashboardTemplate(const DashboardTemplateVars& v) {
  // Has to come first, as front() on an empty vector is undefined.
  if (v.Dashboards.empty()) return base::Fail(base::Error::New("no dashboard to render"));
  const common::GrafanaDashboard& d = v.Dashboards.front();
  // The version goes into the JSON without quotes, so anything but digits could change the
  // document around it. "12" passes, while "1.0", "-1" and "v2" are refused. The empty string
  // needs its own test because find_first_not_of finds nothing in it and would let it through.
  if (d.version.empty() || d.version.find_first_not_of("0123456789") != std::string::npos) {
    return base::Fail(base::Errorf("dashboard version \"{}\" is not a whole number", d.version));
  }
  // JsonQuote supplies the surrounding quotation marks as well, which is why the template has none
  // around the title, uid and description. The name is passed plain because it stands in the YAML
  // part, where the template applies quote itself.
  tmpl::Object values{YUB_DASHBOARD_TEMPLATE_VARS(YUB_TEMPLATE_ENTRY)};
  // Beyond the record: the first dashboard's texts.
  values.insert({{"NameDeploymentMetrics", d.name},
                 {"UidDeploymentMetrics", encoding::JsonQuote(d.uid)},
                 {"TitleDeploymentMetrics", encoding::JsonQuote(d.title)},
                 {"DescriptionDeploymentMetrics", encoding::JsonQuote(d.description)},
                 {"VersionDeploymentMetrics", d.version}});
  return Render(kTemplates.dashboard, std::move(values));
}

#undef YUB_TEMPLATE_ENTRY

}  // namespace yub::op::internal::template_
