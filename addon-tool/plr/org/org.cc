#include "addon-tool/plr/org/org.h"

#include "addon-tool/plr/pages.h"

namespace yub::addon::plr::org {

void Organization::Describe(utils::RecordBuilder<Organization>& r) {
  r.Embedded("EntityReference", &Organization::Reference);
  r.Field("DisplayName", &Organization::DisplayName, R"(json:"displayName")");
  r.Field("Description", &Organization::Description, R"(json:"description")");
  r.Field("IsEnabled", &Organization::IsEnabled, R"(json:"isEnabled")");
  r.Field("OrgVdcCount", &Organization::OrgVdcCount, R"(json:"orgVdcCount")");
  r.Field("CatalogCount", &Organization::CatalogCount, R"(json:"catalogCount")");
  r.Field("QuelmCount", &Organization::QuelmCount, R"(json:"quelmCount")");
  r.Field("RunningVMCount", &Organization::RunningVMCount, R"(json:"runningVMCount")");
  r.Field("UserCount", &Organization::UserCount, R"(json:"userCount")");
  r.Field("DiskCount", &Organization::DiskCount, R"(json:"diskCount")");
  r.Field("CanPublish", &Organization::CanPublish, R"(json:"canPublish")");
}

errors::Result<std::optional<Organization>> FindByName(Client& client, const std::string& name) {
  auto filter = Filter("name", name);
  if (!filter) return std::unexpected(filter.error());
  QueryResult<Organization> page;
  auto s = client.GetEntity(GetRequestParams{.Url = "/cloudapi/1.0.0/orgs",
                                             .Accept = client.HeaderJSONAccept(),
                                             .Queries = {{"filter", *filter}},
                                             .ExpectedStatusCodes = {200}},
                            &page);
  if (!s) return std::unexpected(s.error());
  if (page.Values.empty()) return std::optional<Organization>();
  return std::optional<Organization>(std::move(page.Values.front()));
}

}  // namespace yub::addon::plr::org
