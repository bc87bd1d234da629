// The upgrade operations of the quelm element: the Replace strategy (a second Quelm beside the
// old one, the loser removed at the commit or rollback) and the in-place strategy (one Quelm
// protected by a snapshot). Like Create they write no log data: a repeated step finds its state
// in the element's records and on the platform.
#include <functional>
#include <string>
#include <vector>

#include "addon-tool/elements/quelm/quelm.h"
#include "addon-tool/plr/quelm/quelm.h"
#include "addon-tool/plr/task/task.h"

namespace yub::addon::elements::quelm {

namespace pq = plr::quelm;

namespace {

constexpr const char* kReplaceStrategy = "Replace";
constexpr int kPoweredOn = 4;
constexpr int kPoweredOff = 8;

// Awaits the task of an upgrade request behind an undetermined bar, default pace, no tenant.
errors::Status AwaitUpgradeTask(const element::Context& ctx, const errors::Result<plr::task::Task>& t,
                                const char* message) {
  if (!t) return std::unexpected(t.error());
  auto done = plr::task::Await(*ctx.Client, t->Id, "", {.Undetermined = true, .Message = message});
  if (!done) return std::unexpected(done.error());
  return {};
}

// The refs of the element's records, in recorded order: each drop saves the instance.
std::vector<std::string> RecordedQuelms(const element::Context& ctx) {
  std::vector<std::string> refs;
  for (const auto* r : ctx.GetResources()) refs.push_back(r->Ref);
  return refs;
}

}  // namespace

errors::Status SpecQuelm::Upgrade(const element::Context& ctx) const {
  if (ctx.Organization == nullptr) return std::unexpected(errors::New("solutions landing zone is required"));
  return UpgradeStrategy == kReplaceStrategy ? upgradeReplace(ctx) : upgradeMutate(ctx);
}

errors::Status SpecQuelm::CommitUpgrade(const element::Context& ctx) const {
  if (ctx.Organization == nullptr) return std::unexpected(errors::New("solutions landing zone is required"));
  return UpgradeStrategy == kReplaceStrategy ? commitUpgradeReplace(ctx) : commitUpgradeMutate(ctx);
}

errors::Status SpecQuelm::RollbackUpgrade(const element::Context& ctx) const {
  if (ctx.Organization == nullptr) return std::unexpected(errors::New("solutions landing zone is required"));
  return UpgradeStrategy == kReplaceStrategy ? rollbackUpgradeReplace(ctx) : rollbackUpgradeMutate(ctx);
}

errors::Status SpecQuelm::bringQuelmUp(const element::Context& ctx, const pq::VirtualApplication& q) const {
  if (q.Status == kPoweredOn) return {};
  if (auto s = powerOnQuelm(ctx, q.Ref.Id); !s) return s;
  auto res = resolveOrgResources(ctx);
  if (!res) return std::unexpected(res.error());
  return waitForVmProperties(ctx, q.Ref.Id, *res);
}

errors::Status SpecQuelm::upgradeReplace(const element::Context& ctx) const {
  if (const auto* first = ctx.FirstResource()) {
    // A repeated run finds the old Quelm already off and sends nothing.
    auto old = pq::Get(*ctx.Client, first->Ref);
    if (old && old->Status != kPoweredOff) (void)powerOffQuelm(ctx, first->Ref);
  }
  return Create(ctx);
}

namespace {

// Walks the element's records in recorded order: a record whose Quelm is gone is dropped; for a
// Quelm that exists, `step` tells whether its record stays. Each error ends the walk.
errors::Status WalkRecordedQuelms(const element::Context& ctx,
                                  const std::function<errors::Result<bool>(const plr::EntityReference&)>& step) {
  for (const auto& ref : RecordedQuelms(ctx)) {
    auto found = pq::FindQuelmRefById(*ctx.Client, ref, ctx.Organization->Id);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      auto keep = step(**found);
      if (!keep) return std::unexpected(keep.error());
      if (*keep) continue;
    }
    auto dropped = ctx.RemoveResource(ref);
    if (!dropped) return std::unexpected(dropped.error());
  }
  return {};
}

errors::Status RemoveRecordedQuelm(const element::Context& ctx, const pq::VirtualApplication& q) {
  ctx.Logger.WithFields({{"name", q.Ref.Name}}).Info("Removing Quelm");
  return removeQuelm(*ctx.Client, q, ctx.Organization->Id);
}

}  // namespace

errors::Status SpecQuelm::commitUpgradeReplace(const element::Context& ctx) const {
  const std::string name = getQuelmName(ctx);
  return WalkRecordedQuelms(ctx, [&](const plr::EntityReference& found) -> errors::Result<bool> {
    if (found.Name == name) return true;
    auto q = pq::Get(*ctx.Client, found.Id);
    if (!q) return std::unexpected(q.error());
    if (auto s = RemoveRecordedQuelm(ctx, *q); !s) return std::unexpected(s.error());
    return false;
  });
}

errors::Status SpecQuelm::rollbackUpgradeReplace(const element::Context& ctx) const {
  const std::string name = getQuelmName(ctx);
  return WalkRecordedQuelms(ctx, [&](const plr::EntityReference& found) -> errors::Result<bool> {
    auto q = pq::Get(*ctx.Client, found.Id);
    if (!q) return std::unexpected(q.error());
    if (q->Ref.Name != name) {
      // The Quelm that the upgrade powered off.
      if (auto s = bringQuelmUp(ctx, *q); !s) return std::unexpected(s.error());
      return true;
    }
    if (auto s = RemoveRecordedQuelm(ctx, *q); !s) return std::unexpected(s.error());
    return false;
  });
}

namespace {

// The Quelm of the element's first record as read, again once its pending tasks have ended.
errors::Result<pq::VirtualApplication> Settled(const SpecQuelm& spec, const element::Context& ctx,
                                               const std::string& ref, pq::VirtualApplication q) {
  if (q.Tasks.Task.empty()) return q;
  if (auto s = spec.waitForQuelmTasks(ctx, ref, "Waiting for Quelm"); !s) return std::unexpected(s.error());
  return pq::Get(*ctx.Client, ref);
}

errors::Result<pq::VirtualApplication> SettledQuelm(const SpecQuelm& spec, const element::Context& ctx,
                                                    const std::string& ref) {
  auto q = pq::Get(*ctx.Client, ref);
  if (!q) return q;
  return Settled(spec, ctx, ref, std::move(*q));
}

}  // namespace

errors::Status SpecQuelm::upgradeMutate(const element::Context& ctx) const {
  const auto* first = ctx.FirstResource();
  if (first == nullptr) return Create(ctx);
  const std::string ref = first->Ref;
  auto q = SettledQuelm(*this, ctx, ref);
  if (!q) return std::unexpected(q.error());
  if (auto s = bringQuelmUp(ctx, *q); !s) return s;
  if (q->Status != kPoweredOn) {
    q = pq::Get(*ctx.Client, ref);
    if (!q) return std::unexpected(q.error());
  }
  return AwaitUpgradeTask(ctx, pq::CreateShapshot(*ctx.Client, ref, false, false), "Creating Quelm snapshot");
}

errors::Status SpecQuelm::commitUpgradeMutate(const element::Context& ctx) const {
  const auto* first = ctx.FirstResource();
  if (first == nullptr) return {};
  const std::string ref = first->Ref;
  auto q = SettledQuelm(*this, ctx, ref);
  if (!q) return std::unexpected(q.error());
  if (auto s = AwaitUpgradeTask(ctx, pq::RemoveAllSnapshots(*ctx.Client, ref), "Removing Quelm snapshot"); !s) {
    return s;
  }
  q = pq::Get(*ctx.Client, ref);
  if (!q) return std::unexpected(q.error());
  if (auto s = bringQuelmUp(ctx, *q); !s) return s;
  // Only the Quelm gets the new version's name; its record and "quelm.name" keep the old one.
  const std::string name = getQuelmName(ctx);
  if (q->Ref.Name == name) return {};
  return AwaitUpgradeTask(ctx, pq::Update(*ctx.Client, ref, utils::JsonMap{{"name", name}}), "Updating Quelm name");
}

errors::Status SpecQuelm::rollbackUpgradeMutate(const element::Context& ctx) const {
  const auto* first = ctx.FirstResource();
  if (first == nullptr) return {};
  const std::string ref = first->Ref;
  // A Quelm deleted outside has nothing to revert. Its record stays for Remove, which drops the
  // record of a gone Quelm; failing here would leave the upgrade pending for good, since the
  // delete refuses an instance with a pending upgrade.
  auto read = pq::Find(*ctx.Client, ref);
  if (!read) return std::unexpected(read.error());
  if (!*read) {
    ctx.Logger.WithFields({{"name", first->Name}}).Warn("Quelm not found: nothing to revert");
    return {};
  }
  auto q = Settled(*this, ctx, ref, std::move(**read));
  if (!q) return std::unexpected(q.error());
  // Without a snapshot there is nothing to revert to (the platform refuses): a run of this step
  // that ended after its revert left none, nor did an upgrade that ended before taking one or
  // that deployed the Quelm itself. Only bringing the Quelm up is left.
  auto snapshot = pq::HasSnapshot(*ctx.Client, ref);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!*snapshot) {
    ctx.Logger.WithFields({{"name", q->Ref.Name}}).Info("Quelm has no snapshot: nothing to revert");
    return bringQuelmUp(ctx, *q);
  }
  if (auto s = AwaitUpgradeTask(ctx, pq::RevertToCurrentSnapshot(*ctx.Client, ref), "Reverting Quelm from snapshot");
      !s) {
    return s;
  }
  if (auto s = AwaitUpgradeTask(ctx, pq::RemoveAllSnapshots(*ctx.Client, ref), "Removing Quelm snapshot"); !s) {
    return s;
  }
  q = pq::Get(*ctx.Client, ref);
  if (!q) return std::unexpected(q.error());
  return bringQuelmUp(ctx, *q);
}

}  // namespace yub::addon::elements::quelm
