/*
 * Holds the parts of the shared holder logic that do not depend on the record type: working out
 * where to publish, and the helpers in detail that the header's create, upgrade and rollback
 * templates call. Those templates save a record through Encode and SaveInLog before changing it,
 * ask Logged whether an earlier try did so, and read it back with Decode at rollback.
 */
#include "addon-tool/elements/right/holder.h"

#include "addon-tool/plr/org/org.h"

namespace yub::addon::elements::right {

void PublishInfo::Describe(utils::RecordBuilder<PublishInfo>& r) {
  r.Field("SolutionLandingZone", &PublishInfo::SolutionLandingZone, R"(json:"solutionLandingZone,omitempty")");
  r.Field("Tenants", &PublishInfo::Tenants, R"(json:"tenants,omitempty")");
}

// The same check as in ResolvePublishTargets but without any lookup; an absent publish asks for
// nothing and passes.
errors::Status RequireLandingZoneFor(const element::Context& ctx, const std::optional<PublishInfo>& publish) {
  if (publish && publish->SolutionLandingZone && !ctx.Organization) {
    return std::unexpected(errors::New("solutions landing zone is required"));
  }
  return {};
}

errors::Result<PublishTargets> ResolvePublishTargets(const element::Context& ctx, const PublishInfo& publish) {
  const std::optional<instance::Scope>& scope = ctx.Instance->Scope;
  // Returns ahead of the landing zone check, so with all tenants selected no organization is
  // needed or listed.
  if (publish.Tenants && scope && scope->AllTenants) return PublishTargets{.all = true};
  PublishTargets targets;
  if (publish.SolutionLandingZone) {
    if (!ctx.Organization) return std::unexpected(errors::New("solutions landing zone is required"));
    targets.organizations.push_back(ctx.Organization->ToReference());
  }
  if (publish.Tenants && scope) {
    for (const std::string& name : scope->Tenants) {
      auto org = plr::org::FindByName(*ctx.Client, name);
      if (!org) return std::unexpected(org.error());
      // One unknown tenant fails the whole call, so no partial list gets out.
      if (!*org) return std::unexpected(errors::Newf("Organization '{}' not found", name));
      targets.organizations.push_back((*org)->Reference.ToReference());
    }
  }
  return targets;
}

namespace detail {

// False without a log too, which makes CreateHolder refuse an existing holder.
bool Logged(const element::Context& ctx, const std::string& key) {
  return ctx.TransactionLog && ctx.TransactionLog->GetValue(key).has_value();
}

errors::Status SaveInLog(const element::Context& ctx, const std::string& key, nlohmann::json value) {
  // Without a running log there is no intent to keep: a repeated step then meets the object as
  // one it did not make.
  if (!ctx.TransactionLog) return {};
  return ctx.TransactionLog->SetData({{key, std::move(value)}});
}

// The pointer is untyped, so record must point to an object of exactly the type described; the
// same holds for Decode.
errors::Result<nlohmann::json> Encode(const utils::TypeInfo& type, const void* record) {
  return utils::EncodeJsonValue(type, record);
}

errors::Status Decode(const nlohmann::json& value, const utils::TypeInfo& type, void* record) {
  return utils::DecodeJsonValue(value, type, record);
}

errors::Status Remember(const element::Context& ctx, const EntityReference& ref, bool external) {
  auto recorded = ctx.AddResource(ref.Id, ref.Name, external);
  if (!recorded) return std::unexpected(recorded.error());
  if (ctx.Properties) ctx.Properties->Set("name", ref.Name);
  return {};
}

// Assigns only once the lookup of the names has succeeded, so a failed one leaves the holder's
// rights as they were.
errors::Status SetRights(const element::Context& ctx, const std::vector<std::string>& names, const std::string& org,
                         const std::function<errors::Status(const std::vector<EntityReference>&)>& assign) {
  auto refs = plr::right::FilterRights(*ctx.Client, names, org);
  if (!refs) return std::unexpected(refs.error());
  return assign(*refs);
}

}  // namespace detail
}  // namespace yub::addon::elements::right
