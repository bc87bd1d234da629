/*
 * Builds a table of client calls for a rights bundle and hands it, with the wanted name,
 * description and rights, to the shared holder routines that create, upgrade and roll back.
 * Publishing and removal run here directly: publishing finds the bundle by the definition's name,
 * removal goes by the ids recorded on the instance. The table's lambdas hold references to the
 * client and the context, so it must not outlive either.
 */
#include "addon-tool/elements/right/right.h"

#include "addon-tool/plr/right/right.h"

namespace yub::addon::elements::right {
namespace {

using plr::right::Bundle;

HolderCalls<Bundle> BundleCalls(const SpecRightsBundle& spec, const element::Context& ctx) {
  plr::Client& c = *ctx.Client;
  HolderCalls<Bundle> calls{
      .log_key = "rightBundle",
      .exists_message = "right bundle {} already exist",
      .find_by_name = [&c](const std::string& name) { return plr::right::FindBundleByName(c, name); },
      .find_by_id = [&c](const std::string& id) { return plr::right::FindBundleById(c, id); },
      .get = [&c](const std::string& id) { return plr::right::GetBundle(c, id); },
      .create = [&c](Bundle& b) { return plr::right::CreateBundle(c, b); },
      .update = [&c](Bundle& b) { return plr::right::UpdateBundle(c, b); },
      .remove = [&c](const std::string& id) { return plr::right::DeleteBundle(c, id); },
      .rights_of = [&c](const std::string& id) { return plr::right::GetRightRefsFromBundle(c, id); },
      .assign = [&c](const std::string& id, const std::vector<EntityReference>& refs) {
        return plr::right::AssignRightsToBundle(c, id, refs);
      }};
  // Without publish settings the publish call stays unset, so it may be invoked only after a check
  // that Publish is present.
  if (spec.Publish) {
    // The settings are copied, but the targets are resolved from the context only when the call
    // runs.
    calls.publish = [&ctx, publish = *spec.Publish](const std::string& id) -> errors::Status {
      auto targets = ResolvePublishTargets(ctx, publish);
      if (!targets) return std::unexpected(targets.error());
      if (targets->all) return plr::right::BundlePublishAll(*ctx.Client, id);
      return plr::right::BundlePublish(*ctx.Client, id, targets->organizations);
    };
  }
  return calls;
}

HolderSpec Wanted(const SpecRightsBundle& spec) {
  return {.name = spec.Name, .description = spec.Description, .rights = spec.Rights};
}

}  // namespace

void SpecRightsBundle::Describe(utils::RecordBuilder<SpecRightsBundle>& r) {
  r.Field("Name", &SpecRightsBundle::Name, R"(json:"name")");
  r.Field("Description", &SpecRightsBundle::Description, R"(json:"description,omitempty")");
  r.Field("Rights", &SpecRightsBundle::Rights, R"(json:"rights,omitempty")");
  r.Field("Publish", &SpecRightsBundle::Publish, R"(json:"publish,omitempty")");
}

errors::Status SpecRightsBundle::Create(element::Context& ctx) {
  if (auto ok = RequireLandingZoneFor(ctx, Publish); !ok) return ok;
  return CreateHolder(ctx, BundleCalls(*this, ctx), Wanted(*this));
}

errors::Status SpecRightsBundle::PublishToTenants(element::Context& ctx) {
  if (!Publish) return {};
  // Checked before the lookup, so a missing landing zone is reported even when the bundle is
  // missing too.
  if (auto ok = RequireLandingZoneFor(ctx, Publish); !ok) return ok;
  auto found = plr::right::FindBundleByName(*ctx.Client, Name);
  if (!found) return std::unexpected(found.error());
  // The outer result tells of a failed call, the inner one of a bundle that does not exist.
  if (!*found) return std::unexpected(errors::Newf("Right bundle '{}' not found!", Name));
  return BundleCalls(*this, ctx).publish((*found)->Reference.Id);
}

errors::Status SpecRightsBundle::Remove(element::Context& ctx) {
  // Refs and flags are copied first, since the loop removes resources while it walks them.
  std::vector<std::pair<std::string, bool>> records;
  for (const auto* r : ctx.GetResources()) records.emplace_back(r->Ref, r->External);
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const auto& [ref, external] = *it;
    // The record's own bundle, not one of the definition's name: that may be another's.
    if (!external && !ctx.IsResourceReferencedBySiblings(ref)) {
      auto bundle = plr::right::FindBundleById(*ctx.Client, ref);
      if (!bundle) return std::unexpected(bundle.error());
      if (*bundle) {
        // A failed deletion returns before the record is forgotten, so a later removal still finds
        // this bundle and the older ones.
        if (auto deleted = plr::right::DeleteBundle(*ctx.Client, ref); !deleted) return deleted;
      }
    }
    // External, shared and already missing bundles also reach this step: they lose their record
    // without a deletion.
    auto forgotten = ctx.RemoveResource(ref);
    if (!forgotten) return std::unexpected(forgotten.error());
  }
  return {};
}

errors::Status SpecRightsBundle::Upgrade(element::Context& ctx) {
  if (auto ok = RequireLandingZoneFor(ctx, Publish); !ok) return ok;
  return UpgradeHolder(ctx, BundleCalls(*this, ctx), Wanted(*this));
}

errors::Status SpecRightsBundle::RollbackUpgrade(element::Context& ctx) {
  return RollbackHolder(ctx, BundleCalls(*this, ctx));
}

}  // namespace yub::addon::elements::right
