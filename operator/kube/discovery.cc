/*
 * Asks the API server which resources it serves and answers kind and resource lookups from such a
 * list. DiscoverResources walks the core versions under /api, then the groups under /apis, and
 * AddResources appends each version's entries to one list. The mapper keeps the list its discover
 * function returns under a mutex: a lookup loads it on first use, searches it, and on a miss calls
 * Refresh again before it reports no match. The order of the list matters, since a search takes
 * the first entry that fits.
 */
#include "operator/kube/discovery.h"

#include <nlohmann/json.hpp>

#include "common/boundedjson/bounded_json.h"

namespace yub::op::kube {

using nlohmann::json;

namespace {

base::Result<json> GetJson(const base::Context& ctx, RestClient& rest, const std::string& path) {
  auto r = rest.Do(ctx, {.method = "GET", .path = path});
  if (!r) return base::Fail(r.error());
  if (r->status != 200) return base::Fail(StatusErrorFrom(r->status, r->body));
  json j = ::yub::common::boundedjson::ParseOrDiscarded(r->body);
  if (j.is_discarded()) return base::Fail(base::Errorf("discovery {}: the answer is not JSON", path));
  return j;
}

base::Status AddResources(const base::Context& ctx, RestClient& rest, const std::string& group,
                          const std::string& version, std::vector<APIResource>& out) {
  // The core group has an empty name and its own root: version v1 gives /api/v1, while group apps
  // with v1 gives /apis/apps/v1.
  std::string path = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
  auto list = GetJson(ctx, rest, path);
  if (!list) return base::Fail(list.error());
  for (const auto& r : list->value("resources", json::array())) {
    std::string name = r.value("name", "");
    // A slash marks a subresource, such as deployments/status, which must not be taken for the
    // kind's own path.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    APIResource res{group, version, name, r.value("singularName", ""), r.value("kind", ""),
                    r.value("namespaced", false), {}, {}};
    for (const auto& v : r.value("verbs", json::array())) res.verbs.push_back(v.get<std::string>());
    for (const auto& v : r.value("shortNames", json::array())) res.short_names.push_back(v.get<std::string>());
    out.push_back(std::move(res));
  }
  return {};
}

}  // namespace

base::Result<std::vector<APIResource>> DiscoverResources(const base::Context& ctx, RestClient& rest) {
  std::vector<APIResource> out;
  auto core = GetJson(ctx, rest, "/api");
  if (!core) return base::Fail(core.error());
  for (const auto& v : core->value("versions", json::array()))
    if (auto s = AddResources(ctx, rest, "", v.get<std::string>(), out); !s) return base::Fail(s.error());
  auto groups = GetJson(ctx, rest, "/apis");
  if (!groups) return base::Fail(groups.error());
  for (const auto& g : groups->value("groups", json::array())) {
    std::string name = g.value("name", "");
    std::string preferred = g.value("preferredVersion", json::object()).value("version", "");
    std::vector<std::string> versions;
    // The preferred version goes first so that a lookup without versions finds it: preferred v1
    // with versions v1beta1, v1 gives v1, v1beta1. The comparison below keeps it from being read
    // twice.
    if (!preferred.empty()) versions.push_back(preferred);
    for (const auto& v : g.value("versions", json::array())) {
      std::string version = v.value("version", "");
      if (!version.empty() && version != preferred) versions.push_back(version);
    }
    for (const auto& v : versions)
      if (auto s = AddResources(ctx, rest, name, v, out); !s) return base::Fail(s.error());
  }
  return out;
}

DynamicRESTMapper::DynamicRESTMapper(Discover discover, DynamicRESTMapperOptions options)
    : discover_(std::move(discover)), options_(std::move(options)) {}

int DynamicRESTMapper::Discoveries() const {
  std::lock_guard lock(mu_);
  return discoveries_;
}

// The caller must hold mu_. It stays held while discover_ runs, so other lookups wait for the
// result, and discover_ must not call back into this mapper.
base::Status DynamicRESTMapper::Refresh(bool force) {
  auto now = options_.now();
  if (loaded_ && !force) return {};
  // Even a forced refresh is skipped within the interval and reports success, so the caller
  // searches the old list again. With a 1 s interval, a miss 0.4 s after the last run starts no
  // discovery, but one after 2 s does. Until a first load succeeds, the limit does not apply.
  if (loaded_ && last_ && now - *last_ < options_.rediscover_interval) return {};
  last_ = now;
  ++discoveries_;
  auto found = discover_();
  if (!found) return base::Fail(found.error());
  resources_ = std::move(*found);
  loaded_ = true;
  return {};
}

std::optional<RESTMapping> DynamicRESTMapper::Find(const GroupKind& gk,
                                                   const std::vector<std::string>& versions) const {
  auto mapping = [&](const APIResource& r) {
    return RESTMapping{{r.group, r.version, r.name}, {r.group, r.version, r.kind}, r.namespaced};
  };
  if (versions.empty()) {
    for (const auto& r : resources_)
      if (r.group == gk.group && r.kind == gk.kind) return mapping(r);
    return std::nullopt;
  }
  // Here the caller's order decides, not the list's: versions v2, v1 give v2 even when v1 is
  // listed first.
  for (const auto& v : versions)
    for (const auto& r : resources_)
      if (r.group == gk.group && r.kind == gk.kind && r.version == v) return mapping(r);
  return std::nullopt;
}

base::Result<RESTMapping> DynamicRESTMapper::RESTMappingFor(const GroupKind& gk,
                                                            const std::vector<std::string>& versions) {
  std::lock_guard lock(mu_);
  if (auto s = Refresh(false); !s) return base::Fail(s.error());
  if (auto m = Find(gk, versions)) return *m;
  // Not known: maybe served since the last look.
  if (auto s = Refresh(true); !s) return base::Fail(s.error());
  if (auto m = Find(gk, versions)) return *m;
  return base::Fail(NewNoKindMatch(gk.group, gk.kind, versions));
}

base::Result<GroupVersionKind> DynamicRESTMapper::KindFor(const GroupVersionResource& gvr) {
  std::lock_guard lock(mu_);
  auto find = [&]() -> std::optional<GroupVersionKind> {
    for (const auto& r : resources_)
      if (r.group == gvr.group && (gvr.version.empty() || r.version == gvr.version) &&
          (r.name == gvr.resource || r.singular_name == gvr.resource))
        return GroupVersionKind{r.group, r.version, r.kind};
    return std::nullopt;
  };
  if (auto s = Refresh(false); !s) return base::Fail(s.error());
  if (auto k = find()) return *k;
  if (auto s = Refresh(true); !s) return base::Fail(s.error());
  if (auto k = find()) return *k;
  return base::Fail(NewNoResourceMatch(gvr));
}

}  // namespace yub::op::kube
