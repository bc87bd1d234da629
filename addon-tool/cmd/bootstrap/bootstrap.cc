/*
 * Prepares Pellory for add-ons by realizing record types and widening the rights of the calling
 * user's role. The command validates its flags, gets a client through RunWithClient and calls
 * Context::Realize, which checks the solution folder, realizes the add-on, request, task,
 * transaction-log and instance types, and then grants the organization and additional rights. The
 * steps share the Context's client and settings, and the first failure ends the run. Nothing here
 * undoes the steps already done.
 */
#include "addon-tool/cmd/bootstrap/bootstrap.h"

#include <CLI/CLI.hpp>

#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/instance/request/request.h"
#include "addon-tool/instance/saga/saga.h"
#include "addon-tool/instance/task/task.h"
#include "addon-tool/solution/addon.h"
#include "addon-tool/solution/folder.h"
#include "addon-tool/solution/org/org.h"

namespace yub::addon::cmd::bootstrap {

// The length is written here and in the header, so adding or removing a name means changing both.
// Too many names do not compile; too few would leave null pointers at the end, from which
// AssignAdditionalRights would build strings.
const std::array<const char*, 172> kAdditionalRights = {
    "QUELM_GROUP_VIEW", "QUELM_GROUP_CREATE", "QUELM_GROUP_EDIT", "QUELM_GROUP_DELETE",
    "QUELM_GROUP_POWER_OPERATIONS", "QUELM_GROUP_SHARE", "QUELM_GROUP_CHANGE_OWNER",
    "QUELM_GROUP_UPGRADE", "QUELM_GROUP_CONSOLE_ACCESS", "QUELM_VM_VIEW", "QUELM_VM_CREATE",
    "QUELM_VM_EDIT", "QUELM_VM_DELETE", "QUELM_VM_POWER_OPERATIONS", "QUELM_VM_EDIT_PROPERTIES",
    "QUELM_VM_EDIT_CPU_MEMORY", "QUELM_VM_EDIT_DISKS", "QUELM_VM_EDIT_NETWORK",
    "QUELM_VM_CONSOLE_ACCESS", "QUELM_VM_GUEST_CUSTOMIZATION", "QUELM_VM_SNAPSHOT_OPERATIONS",
    "QUELM_TEMPLATE_VIEW", "QUELM_TEMPLATE_INSTANTIATE", "QUELM_TEMPLATE_CREATE",
    "QUELM_TEMPLATE_EDIT", "QUELM_TEMPLATE_DELETE", "QUELM_TEMPLATE_DOWNLOAD",
    "QUELM_TEMPLATE_UPLOAD", "CATALOG_VIEW", "CATALOG_CREATE", "CATALOG_EDIT", "CATALOG_DELETE",
    "CATALOG_SHARE", "CATALOG_PUBLISH", "CATALOG_SUBSCRIBE", "CATALOG_SYNC", "CATALOG_CHANGE_OWNER",
    "CATALOG_VIEW_PRIVATE_AND_SHARED", "CATALOG_VIEW_PUBLISHED", "CATALOG_ITEM_VIEW",
    "CATALOG_ITEM_ADD", "CATALOG_ITEM_EDIT", "CATALOG_ITEM_DELETE", "CATALOG_ITEM_DOWNLOAD",
    "CATALOG_ITEM_COPY_MOVE", "CATALOG_ITEM_CHANGE_OWNER", "CATALOG_ITEM_ENABLE_DOWNLOAD",
    "MEDIA_VIEW", "MEDIA_UPLOAD", "MEDIA_EDIT", "MEDIA_DELETE", "MEDIA_DOWNLOAD",
    "MEDIA_INSERT_EJECT", "ORGANIZATION_VIEW", "ORGANIZATION_CREATE", "ORGANIZATION_EDIT",
    "ORGANIZATION_DELETE", "ORGANIZATION_EDIT_PROPERTIES", "ORGANIZATION_EDIT_QUOTAS",
    "ORGANIZATION_EDIT_LEASES", "ORGANIZATION_EDIT_SMTP", "ORGANIZATION_VIEW_METRICS",
    "ORGANIZATION_ENABLE_DISABLE", "ORG_VDC_VIEW", "ORG_VDC_CREATE", "ORG_VDC_EDIT",
    "ORG_VDC_DELETE", "ORG_VDC_EDIT_STORAGE_POLICIES", "ORG_VDC_EDIT_COMPUTE_POLICIES",
    "ORG_VDC_VIEW_STORAGE_POLICIES", "ORG_VDC_VIEW_COMPUTE_POLICIES", "ORG_VDC_MANAGE_NETWORKS",
    "ORG_VDC_VIEW_NETWORKS", "ORG_VDC_ENABLE_DISABLE", "DISK_VIEW", "DISK_CREATE", "DISK_EDIT",
    "DISK_DELETE", "DISK_ATTACH_DETACH", "DISK_CHANGE_OWNER", "API_EXTENSION_VIEW",
    "API_EXTENSION_REGISTER", "API_EXTENSION_EDIT", "API_EXTENSION_UNREGISTER",
    "API_EXTENSION_MANAGE_ACCESS", "EXTERNAL_SERVICE_VIEW", "EXTERNAL_SERVICE_CREATE",
    "EXTERNAL_SERVICE_EDIT", "EXTERNAL_SERVICE_DELETE", "EXTERNAL_SERVICE_MANAGE_TOKENS",
    "UI_PLUGIN_VIEW", "UI_PLUGIN_UPLOAD", "UI_PLUGIN_EDIT", "UI_PLUGIN_DELETE", "UI_PLUGIN_PUBLISH",
    "UI_PLUGIN_ENABLE_DISABLE", "RIGHT_VIEW", "RIGHT_CREATE", "RIGHT_EDIT", "RIGHT_DELETE",
    "RIGHTS_BUNDLE_VIEW", "RIGHTS_BUNDLE_CREATE", "RIGHTS_BUNDLE_EDIT", "RIGHTS_BUNDLE_DELETE",
    "RIGHTS_BUNDLE_PUBLISH", "GLOBAL_ROLE_VIEW", "GLOBAL_ROLE_CREATE", "GLOBAL_ROLE_EDIT",
    "GLOBAL_ROLE_DELETE", "GLOBAL_ROLE_PUBLISH", "ROLE_VIEW", "ROLE_CREATE", "ROLE_EDIT",
    "ROLE_DELETE", "SERVICE_ACCOUNT_VIEW", "SERVICE_ACCOUNT_CREATE", "SERVICE_ACCOUNT_EDIT",
    "SERVICE_ACCOUNT_DELETE", "SERVICE_ACCOUNT_GRANT_ACCESS", "SERVICE_ACCOUNT_REVOKE_ACCESS",
    "API_TOKEN_VIEW", "API_TOKEN_CREATE", "API_TOKEN_DELETE", "API_TOKEN_MANAGE_ALL",
    "CERTIFICATE_LIBRARY_VIEW", "CERTIFICATE_LIBRARY_ADD", "CERTIFICATE_LIBRARY_EDIT",
    "CERTIFICATE_LIBRARY_DELETE", "TRUST_STORE_VIEW", "TRUST_STORE_ADD", "TRUST_STORE_DELETE",
    "USER_VIEW", "USER_CREATE", "USER_EDIT", "USER_DELETE", "USER_IMPORT", "USER_ENABLE_DISABLE",
    "USER_CHANGE_PASSWORD", "USER_EDIT_ROLE", "TASK_VIEW", "TASK_CANCEL", "TASK_RESUME",
    "TASK_ABORT", "TASK_VIEW_ALL", "PROVIDER_NETWORK_VIEW", "PROVIDER_NETWORK_CREATE",
    "PROVIDER_NETWORK_EDIT", "PROVIDER_NETWORK_DELETE", "PROVIDER_NETWORK_VIEW_IP_POOLS",
    "PROVIDER_NETWORK_EDIT_IP_POOLS", "EDGE_GATEWAY_VIEW", "EDGE_GATEWAY_CREATE",
    "EDGE_GATEWAY_EDIT", "EDGE_GATEWAY_DELETE", "EDGE_GATEWAY_CONFIGURE_NAT",
    "EDGE_GATEWAY_CONFIGURE_FIREWALL", "EDGE_GATEWAY_CONFIGURE_LOAD_BALANCER",
    "EDGE_GATEWAY_CONFIGURE_IPSEC", "EDGE_GATEWAY_CONFIGURE_DHCP", "EDGE_GATEWAY_CONFIGURE_ROUTING",
    "EDGE_GATEWAY_CONFIGURE_DNS", "SYSTEM_SETTING_VIEW", "SYSTEM_SETTING_EDIT",
    "SYSTEM_SETTING_VIEW_LICENSE", "SYSTEM_SETTING_EDIT_BRANDING", "SYSTEM_SETTING_VIEW_GENERAL",
    "SYSTEM_SETTING_EDIT_GENERAL", "SYSTEM_SETTING_VIEW_EXTENSIBILITY",
    "QUELM_GROUP_DOWNLOAD", "DISK_RESIZE", "MEDIA_CHANGE_OWNER", "ORGANIZATION_VIEW_EVENTS",
};

namespace {

// Keeps only success or failure of realizeEntityType. A type that is missing and may not be
// created, under SkipCreateTypes, therefore counts as success here.
template <class T>
errors::Status RealizeType(const Context& ctx, const entity::TypeSpec<T>& spec) {
  auto t = realizeEntityType(ctx, spec);
  if (!t) return std::unexpected(t.error());
  return {};
}

// RealizeSolution comes first because it checks the folder and manifest before any type is created
// or right granted. The instance type is realized here and not there, so a caller of
// RealizeSolution alone does not get it.
errors::Status RealizeSteps(Context& ctx) {
  if (auto s = ctx.RealizeSolution(); !s) return s;
  if (auto s = RealizeType(ctx, instance::EntityTypeSpec()); !s) return s;
  if (auto s = ctx.EntitleSolutionOrganization(); !s) return s;
  return ctx.AssignAdditionalRights();
}

}  // namespace

// realizeEntityType calls this twice for a type it creates: before the lookup, and again once the
// type exists. The value returned by the grant is dropped; only its error matters.
errors::Status Context::GrantNamespace(const std::string& type_namespace) const {
  auto added = plr::role::AssignRightsByNamespaceToClientUserRole(*Client, *Client, type_namespace,
                                                                  InvalidateAccessToken);
  if (!added) return std::unexpected(added.error());
  return {};
}

errors::Status Context::RealizeSolution() {
  // A null folder fails here, before Pellory is changed.
  if (Folder == nullptr) return std::unexpected(errors::New("current or provided folder is not a solutions folder"));
  if (auto s = Folder->ValidateIntegrityAndSignatureManifestOnlyOperation(); !s) return s;
  // Each call looks for the tool's version of the type first and creates it only when missing, so
  // after a failure part-way a new run finds the types already made and goes on from there.
  if (auto s = RealizeType(*this, solution::EntityTypeSpec()); !s) return s;
  // The records every instance operation keeps beside the add-on's.
  if (auto s = RealizeType(*this, instance::request::EntityTypeSpec()); !s) return s;
  if (auto s = RealizeType(*this, instance::task::EntityTypeSpec()); !s) return s;
  return RealizeType(*this, instance::saga::EntityTypeSpec());
}

// Grants rights on the organization type's namespace but does not look the type up or create it,
// unlike the record types.
errors::Status Context::EntitleSolutionOrganization() {
  logging::Trace("Looking for Solutions Organization");
  return GrantNamespace(solution::org::EntityTypeSpec().GetTypeNamespace());
}

// Passes the whole list in one call; the names are copied into strings for it.
// InvalidateAccessToken applies here as it does in GrantNamespace.
errors::Status Context::AssignAdditionalRights() {
  logging::Trace("Granting additional permissions to the operational user");
  std::vector<std::string> names(kAdditionalRights.begin(), kAdditionalRights.end());
  auto added = plr::role::AssignRightsByFilterToClientUserRole(*Client, *Client, names, InvalidateAccessToken);
  if (!added) return std::unexpected(added.error());
  return {};
}

// Turns anything thrown by the steps into an error result, so callers of Realize have one way of
// failure to handle. The smaller steps, when called directly, have no such catch.
errors::Status Context::Realize() {
  try {
    return RealizeSteps(*this);
  } catch (...) {
    return std::unexpected(errors::Wrap(std::current_exception()));
  }
}

// ToError gives an error that tests false when no flag is wrong, and then the result is success.
errors::Status Options::Validate() const {
  if (auto err = Plr.ValidatePlrFlags().ToError()) return std::unexpected(err);
  return {};
}

errors::Status Options::Run(Factory& f) const {
  // Checked before RunWithClient, so wrong flags fail before a client is made.
  if (auto s = Validate(); !s) return s;
  return RunWithClient(f, Plr, "bootstrap", "bootstrap", [&f](const plr::ClientPtr& client) {
    // The two settings not named keep their default of false: missing types are created, and the
    // token is not renewed after a grant. The folder belongs to the factory; the context only
    // points to it.
    Context ctx{.Client = client, .Folder = &f.Folder};
    return ctx.Realize();
  });
}

errors::Result<CommandPtr> NewCommand(Factory& f) {
  CommandPtr c = cmd::NewCommand("bootstrap", "Bootstrap Pellory with Solutions Add-On platform");
  // Shared because the flags write into these fields when the command line is parsed and the run
  // function reads them later, both after NewCommand has returned. The factory is captured by
  // reference and must outlive the command.
  auto options = std::make_shared<Options>();
  options->Plr.BindPlrFlags(*c->flags, f.Config);
  c->run = [options, &f](Command&, const std::vector<std::string>&) -> errors::Status {
    auto s = options->Run(f);
    if (!s) return std::unexpected(errors::Wrap(s.error()));
    return s;
  };
  return c;
}

}  // namespace yub::addon::cmd::bootstrap
