/*
 * Maps an organization's JSON onto its record and looks one up by name through the shared
 * FindFirst helper, passing an empty organization id so that the request has no tenant context.
 */
#include "addon-tool/plr/org/org.h"

#include "addon-tool/plr/collection.h"

namespace yub::addon::plr::org {

void Organization::Describe(utils::RecordBuilder<Organization>& r) {
  // The reference's keys stand at the top level of the JSON object, beside "displayName" and the
  // others.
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

// There are three outcomes: an error, success with an empty optional when nothing matches, and
// success with the organization.
errors::Result<std::optional<Organization>> FindByName(Client& client, const std::string& name) {
  return FindFirst<Organization>(client, "", "/cloudapi/1.0.0/orgs", "name", name);
}

}  // namespace yub::addon::plr::org
