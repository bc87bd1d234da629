/*
 * Serves global roles, provider roles and roles of the Solutions Organization through one type of
 * call table, so the shared holder routines need not know which they handle. Create and Upgrade
 * choose the table from the definition's flags. Rollback chooses it from the recorded role's id,
 * because the definition may have changed kind since. Publishing concerns global roles alone, and
 * removal walks the instance's records itself. The lambdas refer to the context's client, so a
 * table must not outlive the context.
 */
#include "addon-tool/elements/role/role.h"

#include "addon-tool/plr/role/role.h"

namespace yub::addon::elements::role {
namespace {

using plr::EntityReference;
using plr::role::Role;

// When both flags are set, Calls tests Global first and the role is global.
bool TenantRole(const SpecRole& spec) { return !spec.Global && !spec.SystemScope; }

// The organization a tenant role lives in: the Solutions Organization's; empty for the others.
errors::Result<std::string> TenantContext(const SpecRole& spec, const element::Context& ctx) {
  // The empty string is a valid answer, not a failure: OrgCalls takes it as the provider.
  if (!TenantRole(spec)) return std::string();
  if (!ctx.Organization) return std::unexpected(errors::New("solution landing zone is required"));
  return ctx.Organization->Id;
}

right::HolderCalls<Role> GlobalCalls(const SpecRole& spec, const element::Context& ctx) {
  plr::Client& c = *ctx.Client;
  right::HolderCalls<Role> calls{
      .log_key = "role",
      .exists_message = "role {} already exist",
      .bundle_key = kUndefinedBundleKey,
      .find_by_name = [&c](const std::string& name) { return plr::role::FindGlobalByName(c, name); },
      .find_by_id = [&c](const std::string& id) { return plr::role::FindGlobalById(c, id); },
      .get = [&c](const std::string& id) { return plr::role::GetGlobal(c, id); },
      .create = [&c](Role& r) { return plr::role::CreateGlobal(c, r); },
      .update = [&c](Role& r) { return plr::role::UpdateGlobal(c, r); },
      .remove = [&c](const std::string& id) { return plr::role::DeleteGlobal(c, id); },
      .rights_of = [&c](const std::string& id) { return plr::role::GetGlobalRightRefs(c, id); },
      .assign = [&c](const std::string& id, const std::vector<EntityReference>& refs) {
        return plr::role::AssignGlobalRights(c, id, refs);
      }};
  // Left unset without settings, so PublishToTenants checks Publish before it uses this call.
  if (spec.Publish) {
    calls.publish = [&ctx, publish = *spec.Publish](const std::string& id) -> errors::Status {
      auto targets = right::ResolvePublishTargets(ctx, publish);
      if (!targets) return std::unexpected(targets.error());
      // Publishing to all replaces the list; the resolved organizations are not sent in that case.
      if (targets->all) return plr::role::GlobalPublishAll(*ctx.Client, id);
      return plr::role::GlobalPublish(*ctx.Client, id, targets->organizations);
    };
  }
  return calls;
}

// A role of the organization (empty: the provider's); never published.
right::HolderCalls<Role> OrgCalls(const element::Context& ctx, const std::string& org) {
  // The client is captured by reference, but the organization by value, because the parameter is
  // gone by the time the calls run.
  plr::Client& c = *ctx.Client;
  return {.log_key = "role",
          .exists_message = "role {} already exist",
          .bundle_key = kUndefinedBundleKey,
          .rights_org = org,
          .find_by_name = [&c, org](const std::string& name) { return plr::role::FindByName(c, name, org); },
          .find_by_id = [&c, org](const std::string& id) { return plr::role::FindById(c, id, org); },
          .get = [&c, org](const std::string& id) { return plr::role::Get(c, id, org); },
          .create = [&c, org](Role& r) { return plr::role::Create(c, r, org); },
          .update = [&c, org](Role& r) { return plr::role::Update(c, r, org); },
          .remove = [&c, org](const std::string& id) { return plr::role::Delete(c, id, org); },
          .rights_of = [&c, org](const std::string& id) { return plr::role::GetRightRefs(c, id, org); },
          .assign = [&c, org](const std::string& id, const std::vector<EntityReference>& refs) {
            return plr::role::AssignRights(c, id, refs, org);
          }};
}

errors::Result<right::HolderCalls<Role>> Calls(const SpecRole& spec, const element::Context& ctx) {
  // Decided before the organization is looked at, so a global role never fails for want of a
  // Solutions Organization.
  if (spec.Global) return GlobalCalls(spec, ctx);
  auto org = TenantContext(spec, ctx);
  if (!org) return std::unexpected(org.error());
  return OrgCalls(ctx, *org);
}

// A role's id names its kind.
bool IsGlobalRoleRef(const std::string& ref) { return ref.starts_with("urn:nebrix:globalRole:"); }

// The calls of the kind of role that a record names: the definition's own when it makes that
// kind; else those of the record's kind (a definition whose global flag changed between
// versions), a role of an organization being looked for in the Solutions Organization first.
errors::Result<right::HolderCalls<Role>> CallsOfRecord(const SpecRole& spec, const element::Context& ctx,
                                                       const std::string& ref) {
  // Compares two yes-or-no answers: a ref starting with urn:nebrix:globalRole: and a definition
  // with Global set agree, so the definition's own calls fit. With no ref there is nothing to
  // compare, and they are used too.
  if (ref.empty() || IsGlobalRoleRef(ref) == spec.Global) return Calls(spec, ctx);
  if (IsGlobalRoleRef(ref)) {
    // Works on a copy, so the definition keeps its settings; with Publish reset, GlobalCalls
    // leaves the publish call unset.
    SpecRole global = spec;
    global.Global = true;
    global.Publish.reset();  // undoing keeps the publication as it is
    return GlobalCalls(global, ctx);
  }
  // Reached only when the definition is global and the recorded role is not, so the flags cannot
  // tell whose role it was and a lookup has to.
  if (ctx.Organization) {
    auto found = plr::role::FindById(*ctx.Client, ref, ctx.Organization->Id);
    // A failed lookup is returned, not read as absence, which would send the rollback to the
    // provider's roles by mistake.
    if (!found) return std::unexpected(found.error());
    if (*found) return OrgCalls(ctx, ctx.Organization->Id);
  }
  // Not found in the Solutions Organization, or there is none: the role is treated as the
  // provider's.
  return OrgCalls(ctx, "");
}

right::HolderSpec Wanted(const SpecRole& spec) {
  return {.name = spec.Name, .description = spec.Description, .rights = spec.Rights};
}

}  // namespace

void SpecRole::Describe(utils::RecordBuilder<SpecRole>& r) {
  r.Field("Name", &SpecRole::Name, R"(json:"name")");
  r.Field("Description", &SpecRole::Description, R"(json:"description,omitempty")");
  r.Field("Global", &SpecRole::Global, R"(json:"global,omitempty")");
  r.Field("SystemScope", &SpecRole::SystemScope, R"(json:"systemScope,omitempty")");
  r.Field("Rights", &SpecRole::Rights, R"(json:"rights,omitempty")");
  r.Field("Publish", &SpecRole::Publish, R"(json:"publish,omitempty")");
}

errors::Status SpecRole::Create(element::Context& ctx) {
  auto calls = Calls(*this, ctx);
  if (!calls) return std::unexpected(calls.error());
  return right::CreateHolder(ctx, *calls, Wanted(*this));
}

errors::Status SpecRole::PublishToTenants(element::Context& ctx) {
  // Publish settings on a role that is not global are passed over without an error. Past this line
  // the publish call is sure to be set.
  if (!Global || !Publish) return {};
  auto found = plr::role::FindGlobalByName(*ctx.Client, Name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(errors::Newf("global role '{}' does not exist", Name));
  return GlobalCalls(*this, ctx).publish((*found)->Reference.Id);
}

errors::Status SpecRole::Remove(element::Context& ctx) {
  // A tenant role cannot be reached without the Solutions Organization: only its record goes.
  std::optional<right::HolderCalls<Role>> calls;
  // Skipping Calls here avoids its error for a missing organization, which would otherwise keep
  // the records from ever being removed.
  if (!TenantRole(*this) || ctx.Organization) {
    auto made = Calls(*this, ctx);
    if (!made) return std::unexpected(made.error());
    calls = std::move(*made);
  }
  // Copied before the loop, which removes resources as it goes; walking the copy backwards takes
  // the newest first.
  std::vector<std::pair<std::string, bool>> records;
  for (const auto* r : ctx.GetResources()) records.emplace_back(r->Ref, r->External);
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const auto& [ref, external] = *it;
    if (calls && !external && !ctx.IsResourceReferencedBySiblings(ref)) {
      // A role deleted outside the tool is only forgotten.
      auto found = calls->find_by_id(ref);
      if (!found) return std::unexpected(found.error());
      if (*found) {
        // Returning before the record is forgotten lets a later removal try the same role again.
        if (auto deleted = calls->remove(ref); !deleted) return deleted;
      }
    }
    auto forgotten = ctx.RemoveResource(ref);
    if (!forgotten) return std::unexpected(forgotten.error());
  }
  return {};
}

errors::Status SpecRole::Upgrade(element::Context& ctx) {
  auto calls = Calls(*this, ctx);
  if (!calls) return std::unexpected(calls.error());
  return right::UpgradeHolder(ctx, *calls, Wanted(*this));
}

errors::Status SpecRole::RollbackUpgrade(element::Context& ctx) {
  // The key must match the log_key of both call tables. Leaving early also matters for a tenant
  // role without an organization, for which choosing the calls would fail though there is nothing
  // to undo.
  if (!ctx.TransactionLog || !ctx.TransactionLog->GetValue("role")) return {};
  // The rollback runs with the newer definition: the recorded role is undone as what it is.
  const instance::Resource* first = ctx.FirstResource();
  // Without a record the empty ref selects the definition's own calls.
  auto calls = CallsOfRecord(*this, ctx, first != nullptr ? first->Ref : std::string());
  if (!calls) return std::unexpected(calls.error());
  return right::RollbackHolder(ctx, *calls);
}

}  // namespace yub::addon::elements::role
