// UI plug-ins (/cloudapi/extensions/ui): read, list, update, delete, publish to and withdraw
// from all tenants.
// Kept as the client's whole surface for this family: the operator itself calls none of
// these.
#include "operator/plrclient/internal.h"

namespace yub::op::plrclient {

namespace {

constexpr std::string_view kUI = "/cloudapi/extensions/ui";

}  // namespace

Result<UIPlugin> Session::GetUIPlugin(const Context& ctx, const std::string& id) {
  return GetInto<UIPlugin>(*this, ctx, "GET", ObjectPath(kUI, id));
}

Result<std::vector<UIPlugin>> Session::ListUIPlugins(const Context& ctx, const Filters& filters) {
  plrclient::Query query;
  if (!filters.empty()) query["filter"] = {buildFiltersFromMap(filters)};
  return GetInto<std::vector<UIPlugin>>(*this, ctx, "GET", std::string(kUI), nullptr, &query);
}

Status Session::UpdateUIPlugin(const Context& ctx, const std::string& id,
                               const UIPluginMetadata& uiMeta) {
  Body body = MakeBody(uiMeta);
  return StatusOnly(*this, ctx, "PUT", ObjectPath(kUI, id), &body);
}

Status Session::DeleteUIPlugin(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "DELETE", ObjectPath(kUI, id));
}

Status Session::PublishUIPluginToAllTenants(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "POST", ObjectPath(kUI, id, "/tenants/publishAll"));
}

Status Session::UnpublishUIPluginFromAllTenants(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "POST", ObjectPath(kUI, id, "/tenants/unpublishAll"));
}

}  // namespace yub::op::plrclient
