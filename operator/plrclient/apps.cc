// Apps (/cloudapi/1.0.0/apps): read, list, update and delete an app, report its Kubernetes
// resources, read its custom values.
// Kept as the client's whole surface for this family: the operator itself calls none of
// these.
#include "operator/plrclient/internal.h"

namespace yub::op::plrclient {

namespace {

constexpr std::string_view kApps = "/cloudapi/1.0.0/apps";

}  // namespace

Result<App> Session::GetApp(const Context& ctx, const std::string& id) {
  return GetInto<App>(*this, ctx, "GET", ObjectPath(kApps, id));
}

Result<std::vector<App>> Session::ListApps(const Context& ctx, const Filters& filters) {
  return ListInto<App>(*this, ctx, std::string(kApps), filters);
}

Result<App> Session::UpdateApp(const Context& ctx, const App& app) {
  Body body = MakeBody(app);
  return GetInto<App>(*this, ctx, "PUT", ObjectPath(kApps, app.id), &body);
}

Status Session::DeleteApp(const Context& ctx, const std::string& id, bool force) {
  plrclient::Query query;
  if (force) query["force"] = {"true"};
  return StatusOnly(*this, ctx, "DELETE", ObjectPath(kApps, id), nullptr, &query);
}

Status Session::UpdateAppKubernetesResources(const Context& ctx, const std::string& id,
                                             const std::vector<KubernetesResourceStatus>& res) {
  json j = json::object();
  if (!res.empty()) j["values"] = res;
  Body body{j.dump(), {}};
  return StatusOnly(*this, ctx, "PUT", ObjectPath(kApps, id, "/kubernetesResources"), &body);
}

Result<std::string> Session::GetAppCustomValues(const Context& ctx, const std::string& id) {
  return Internal::Raw(*this, ctx, ObjectPath(kApps, id, "/customValues"), "text/yaml");
}

}  // namespace yub::op::plrclient
