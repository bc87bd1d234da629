/*
 * Works out links to an app's Grafana dashboards from what the cluster holds. discoverGrafana
 * takes the first HTTPProxy of the namespace that has a virtual host, builds the base URL from it,
 * reads the TLS secret for a CA bundle if needed, and makes a link for each known dashboard with a
 * ConfigMap of its name there. A failed step is not reported as an error: the result is just
 * empty. The PEM helpers serve to cut the first certificate off the secret's data.
 */
#include "operator/internal/controller/nebrix/grafana.h"

#include <nlohmann/json.hpp>

#include "common/encoding/base64.h"
#include "common/encoding/percent.h"
#include "common/gourl/gourl.h"
#include "operator/internal/common/names.h"
#include "operator/internal/common/utils.h"

namespace yub::op::internal::controller::nebrix {

namespace encoding = ::yub::common::encoding;
using nlohmann::json;

namespace {

struct PemBlock {
  std::string type;
  size_t rest = 0;  // offset just past the END line
};

// The line at pos without its line ending and trailing blanks, and where the next one starts.
std::pair<std::string_view, size_t> LineAt(std::string_view data, size_t pos) {
  size_t eol = data.find('\n', pos);
  size_t next = eol == std::string_view::npos ? data.size() : eol + 1;
  std::string_view line = data.substr(pos, (eol == std::string_view::npos ? data.size() : eol) - pos);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return {line, next};
}

// The first well-formed PEM block, found as Go's pem.Decode finds it (headers aside).
std::optional<PemBlock> FirstPemBlock(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  size_t pos = 0;
  while (pos < data.size()) {
    size_t typeStart;
    // A BEGIN marker counts only at the start of a line, and pos is always at one; otherwise the
    // search needs a newline before the marker.
    if (data.substr(pos).starts_with(kBegin)) {
      typeStart = pos + kBegin.size();
    } else {
      size_t at = data.find("\n-----BEGIN ", pos);
      if (at == std::string_view::npos) return std::nullopt;
      typeStart = at + 1 + kBegin.size();
    }
    auto [typeLine, bodyStart] = LineAt(data, typeStart);
    pos = bodyStart;
    // pos has already moved past this line, so each continue resumes there and the loop cannot
    // stall.
    if (!typeLine.ends_with("-----")) continue;
    std::string_view type = typeLine.substr(0, typeLine.size() - 5);
    size_t endAt = data.substr(bodyStart).starts_with(kEnd) ? bodyStart : data.find("\n-----END ", bodyStart);
    if (endAt == std::string_view::npos) continue;
    // endAt is either at the END marker or at the newline before it, hence the extra 1.
    size_t trailerAt = data[endAt] == '\n' ? endAt + 1 + kEnd.size() : endAt + kEnd.size();
    auto [trailer, rest] = LineAt(data, trailerAt);
    if (trailer != std::string(type) + "-----") continue;
    std::string body;
    // The decoder is told to skip line breaks only, so blanks and tabs are removed first.
    for (char c : data.substr(bodyStart, endAt - bodyStart)) {
      if (c != ' ' && c != '\t') body += c;
    }
    if (!encoding::Base64Decode(body, {.skip_line_breaks = true})) continue;
    return PemBlock{std::string(type), rest};
  }
  return std::nullopt;
}

std::string DataOf(const kube::Secret& secret, const char* key) {
  auto it = secret.data.find(key);
  return it == secret.data.end() ? "" : it->second;
}

// Absent, JSON null and a parent that is no object all give a null pointer, so callers test once
// per level.
const json* Field(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

// Joins tls.crt and ca.crt and drops the first block, the server's own certificate. A leaf and an
// intermediate in tls.crt with a root in ca.crt give intermediate plus root. None if the first
// block is missing or no certificate.
std::optional<std::string> buildCABundleFromSecret(const kube::Secret& secret) {
  std::string all = DataOf(secret, "tls.crt") + DataOf(secret, "ca.crt");
  auto block = FirstPemBlock(all);
  if (!block || block->type != "CERTIFICATE") return std::nullopt;
  return all.substr(block->rest);
}

common::Grafana discoverGrafana(const base::Context& ctx, const base::Logger& log, kube::Reader& client,
                                const v1alpha1::YUBApp& app, const std::string& ns) {
  kube::UnstructuredList proxies;
  proxies.SetGroupVersionKind({"projectcontour.io", "v1", "HTTPProxyList"});
  if (!client.List(ctx, proxies, {.namespace_ = ns})) return {};

  for (const auto& proxy : proxies.items) {
    log.Info("Check proxy for Grafana", {{"name", proxy.Name()}});
    const json* spec = Field(proxy.Content(), "spec");
    const json* vhost = spec ? Field(*spec, "virtualhost") : nullptr;
    if (!vhost) continue;
    // This proxy decides, whatever comes of it.
    std::string fqdn = vhost->is_object() ? vhost->value("fqdn", "") : "";
    std::string base;
    std::string caBundle;
    if (const json* tls = Field(*vhost, "tls")) {
      base = "https://" + fqdn;
      kube::Secret secret;
      std::string name = tls->is_object() ? tls->value("secretName", "") : "";
      // An unreadable secret ends the search, whereas one without a usable certificate only leaves
      // the bundle empty.
      if (!client.Get(ctx, {.namespace_ = ns, .name = name}, secret)) return {};
      caBundle = buildCABundleFromSecret(secret).value_or("");
    } else {
      base = "http://" + fqdn;
    }
    std::string url = base;
    // A TCP proxy passes the connection on whole, so there is no path prefix. Otherwise the prefix
    // is that of the first condition of the first route.
    if (!Field(*spec, "tcpproxy")) {
      const json* routes = Field(*spec, "routes");
      if (!routes || !routes->is_array() || routes->empty()) return {};
      const json* conditions = Field((*routes)[0], "conditions");
      if (!conditions || !conditions->is_array() || conditions->empty()) return {};
      const json& first = (*conditions)[0];
      std::string prefix = first.is_object() ? first.value("prefix", "") : "";
      auto joined = gourl::JoinPath(base, {prefix});
      if (!joined) return {};
      url = std::move(*joined);
    }
    log.Info("Resolve Grafana host", {{"url", url}});

    kube::ConfigMapList configMaps;
    if (!client.List(ctx, configMaps, {.namespace_ = ns})) return {};
    common::Grafana grafana;
    for (const auto& cm : configMaps.items) {
      for (const auto& d : common::GrafanaDashboards()) {
        if (d.name != cm.Name()) continue;
        auto path = gourl::JoinPath(url, {"d", d.uid, common::SlugifyTitle(d.title)});
        if (!path) return {};
        auto link = gourl::Parse(*path);
        if (!link) return {};
        // Set on the parsed URL after the path is joined; the escaping keeps names from breaking
        // the query.
        link->query = "var-deployment=" + encoding::FormEscape(app.Name()) +
                      "&var-namespace=" + encoding::FormEscape(common::OperandNamespace);
        common::GrafanaDashboard entry{.description = d.description, .uid = d.uid, .title = d.title,
                                       .version = d.version, .url = link->String()};
        log.Info("Resolve Grafana dashboard", {{"title", entry.title}, {"url", entry.url}});
        grafana.dashboards.push_back(std::move(entry));
      }
    }
    // Without a dashboard the CA bundle is dropped too, so the result is entirely empty.
    if (grafana.dashboards.empty()) return {};
    grafana.caBundle = std::move(caBundle);
    return grafana;
  }
  return {};
}

}  // namespace yub::op::internal::controller::nebrix
