/*
 * Creates and removes the defined entities that ask a data centre's network manager for something.
 * Creation checks its surroundings, looks for an entity of the derived name, writes the content to
 * the transaction log, creates the entity, records it and only then waits for the task. That order
 * lets a repeated run recognise its own entity and lets removal find one whose task failed.
 * Removal works from the recorded resources alone.
 */
#include "addon-tool/elements/networkpolicy/network_entity.h"

#include <fmt/format.h>

#include "addon-tool/elements/element/entity_ops.h"
#include "addon-tool/plr/rde/entities.h"
#include "addon-tool/plr/rde/types.h"

namespace yub::addon::elements::networkpolicy {
namespace {

constexpr char kVendor[] = "halvek";

errors::Error LandingZoneRequired() { return errors::New("solutions landing zone is required"); }

}  // namespace

// Vendor "v", name "app", version "1.0", instance "prod" and element "db" give
// "v.app-1.0-prod-db". Creation uses it as entity name, search filter and log key, so changing the
// format would stop a repeated run from finding what it made.
std::string DerivedName(const element::Context& ctx) {
  return fmt::format("{}.{}-{}-{}-{}", ctx.Manifest->Vendor, ctx.Manifest->Name, ctx.Manifest->Version,
                     ctx.Instance->Name, ctx.ElementName);
}

errors::Status CreateNetworkEntity(element::Context& ctx, const NetworkEntityKind& kind, const std::string& vdc,
                                   const std::function<nlohmann::json(const std::string&)>& content) {
  if (!ctx.Organization || !ctx.OrganizationEntityInstance) return std::unexpected(LandingZoneRequired());
  auto dc = ctx.Organization->GetDataCenter(vdc);
  if (!dc) return std::unexpected(dc.error());
  const std::string& manager = (*dc)->NetworkManagerId;
  if (manager.empty()) return std::unexpected(errors::Newf("VDC '{}' does not have a network manager", vdc));

  const std::string name = DerivedName(ctx);
  const std::string version = ctx.OrganizationEntityInstance->Type().VersionText();
  const std::string type_id = plr::rde::GetTypeIdentifier(kVendor, kind.nss, version);
  auto found = plr::rde::FindEntities<nlohmann::json>(*ctx.Client, kVendor, kind.nss, version, "name==" + name);
  if (!found) return std::unexpected(found.error());
  if (!found->empty()) {
    // Without a log there is no proof that the entity is this step's own, so it is refused just
    // like one the log does not know.
    if (!ctx.TransactionLog || !ctx.TransactionLog->GetValue(name)) {
      return std::unexpected(errors::Newf("network manager {} {} already exist", kind.what, name));
    }
    // Made by an earlier run of this step that may have ended before recording it.
    auto recorded = ctx.AddResource(found->front().Id, name, false);
    if (!recorded) return std::unexpected(recorded.error());
    return {};
  }

  nlohmann::json body = content(manager);
  // Written before the entity is created: if the run ends in between, the next one finds the name
  // in its log and adopts the entity instead of refusing it.
  if (ctx.TransactionLog) {
    if (auto logged = ctx.TransactionLog->SetData({{name, body}}); !logged) return logged;
  }
  auto entity = element::NewElementEntity(name, type_id, std::move(body));
  auto task = element::CreateElementEntity(ctx.Logger, *ctx.Client, *ctx.Client, kVendor, kind.nss, version, entity);
  if (!task) return std::unexpected(task.error());
  // Recorded before the wait, so an entity whose task fails can still be found and deleted by
  // RemoveNetworkEntities.
  auto recorded = ctx.AddResource(entity.Id, name, false);
  if (!recorded) return std::unexpected(recorded.error());
  return element::AwaitEntityTask(*ctx.Client, *task, kind.creating);
}

errors::Status RemoveNetworkEntities(element::Context& ctx, const NetworkEntityKind& kind) {
  // The references are copied first because RemoveResource drops records while the loop runs.
  std::vector<std::string> refs;
  for (const auto* r : ctx.GetResources()) refs.push_back(r->Ref);
  for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
    const std::string& ref = *it;
    auto entity = plr::rde::FindEntity<nlohmann::json>(*ctx.Client, ref);
    if (!entity) return std::unexpected(entity.error());
    if (*entity) {
      ctx.Logger.WithFields({{"name", (*entity)->Name}, {"typeId", (*entity)->EntityType}}).Debug(kind.deleting);
      if (auto deleted = element::DeleteElementEntity(*ctx.Client, **entity, true); !deleted) return deleted;
    }
    // Forgotten only after the deletion succeeded. A failure leaves this record and the older ones
    // in place, so a repeated removal resumes here.
    auto forgotten = ctx.RemoveResource(ref);
    if (!forgotten) return std::unexpected(forgotten.error());
  }
  return {};
}

}  // namespace yub::addon::elements::networkpolicy
