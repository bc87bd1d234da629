/*
 * Turns an upgrade into an ordered list of activities, and a rollback into the same pre-commit
 * steps walked backwards. Each activity marks an element record as in progress, calls the
 * element's kind and marks it ready, saving the instance each time, so an interrupted run can be
 * seen in the stored record. Identifiers tie the steps to the transaction log: a resumed upgrade
 * drops those that succeeded, and a rollback keeps those that were executed. The source manifest
 * and the context's target manifest must both be loaded before a list is built.
 */
#include "addon-tool/cmd/instance/upgrade/activities.h"

#include <fmt/format.h>

#include "addon-tool/analytics/analytics.h"
#include "addon-tool/cmd/instance/delete/delete.h"
#include "addon-tool/cmd/instance/triggers.h"
#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/utils/times.h"

namespace yub::addon::cmd::instance::upgrade {
namespace inst = ::yub::addon::instance;

namespace {
using KindOperation = errors::Status (elements::Type::*)(elements::element::Context&,
                                                         const solution::Element&) const;

// Keeps the triggers of dropped elements under identifiers of their own, apart from those of the
// steps before the commit.
constexpr char kDeletePrefix[] = "/upgrade/delete";

// An element step on a record of the instance: the upgrade or rollback of an element both
// versions have (its record must exist), or the create of a new one (its record made when
// missing). The removals are the delete command's step.
struct ElementStep {
  // Format string that takes the element's name and then the friendly name of its type.
  const char* text;
  // Name under which the step is reported to usage analytics.
  const char* report;
  KindOperation operation;
  // When set, a missing record is added before the kind is called; otherwise a missing record is
  // an error.
  bool creates;
};

// Activities keep a reference to these constants, which is valid because they live as long as the
// program.
constexpr ElementStep kUpgradeElement{"Upgrading {} ({})", "element.upgrade", &elements::Type::Upgrade, false};
constexpr ElementStep kUpgradeCreateElement{"Realizing {} ({})", "element.create", &elements::Type::Create, true};
constexpr ElementStep kRollbackElement{"Rolling back element {} ({})", "element.rollback",
                                       &elements::Type::RollbackUpgrade, false};


// Falls back to the raw type name for an unknown kind, so a step's text can always be built; the
// error itself comes from CallKind when the step runs.
std::string FriendlyName(const solution::Element& element) {
  auto kind = elements::element::GetManifestType(element.Type);
  return kind ? (*kind)->FriendlyName() : element.Type;
}

// Marks the record of that element "IN_PROGRESS" or "READY" and saves; the record is found again
// since every save binds a new payload.
errors::Status SetRecordStatus(instance::Context& ctx, const std::string& name, const char* status) {
  auto record = ctx.Instance()->Elements.Get(name);
  if (!record) return std::unexpected(record.error());
  (*record)->Status = status;
  return ctx.SaveInstance();
}

// The element's record must already exist, since the lookup result is dereferenced without a
// check. Callers ensure this by calling SetRecordStatus first, which returns an error for a
// missing record. The element context is built from the record as it stands after that save.
errors::Status CallKind(Context& up, const solution::Element& element, KindOperation operation) {
  instance::Context& ctx = up.Ctx;
  auto kind = elements::element::GetManifestType(element.Type);
  if (!kind) return std::unexpected(kind.error());
  elements::element::Context ectx = up.BuildElementContext(*ctx.Instance()->Elements.Find(element.Name));
  return ((**kind).*operation)(ectx, element);
}

// One class serves upgrade, create and rollback; the ElementStep passed in decides the text, the
// reported name, the kind's operation and whether a record may be added.
class elementActivity final : public Activity {
 public:
  elementActivity(Context& up, solution::Element element, const ElementStep& step)
      : up_(up), element_(std::move(element)), step_(step) {}

  // Upgrade and rollback share this identifier, which is how the rollback finds the log the
  // upgrade wrote for the element.
  std::string GetIdentifier() const override { return fmt::format("{}/element/{}", kUpgradePrefix, element_.Name); }
  std::string GetOperation() const override {
    // The format string comes from the step at run time, so the compile-time check has to be
    // bypassed.
    return fmt::format(fmt::runtime(step_.text), element_.Name, FriendlyName(element_));
  }
  errors::Status Run() override {
    analytics::TargetInfo target{.Name = element_.Name,
                                 .Type = element_.Type,
                                 .ParentName = up_.Ctx.SolutionIdentifier(),
                                 .ParentType = "add-on"};
    return RunReported(*up_.Ctx.In().Usage, step_.report, &target, up_.Ctx.In().Client, [&] { return Steps(); });
  }

 private:
  // The in-progress mark is saved before the kind is called and the ready mark only after it
  // succeeds. If the kind fails, the record therefore stays in progress.
  errors::Status Steps() {
    instance::Context& ctx = up_.Ctx;
    // A repeated create finds the record left by the earlier attempt and adds no second one. The
    // new record is not saved here but by the status change that follows.
    if (step_.creates && ctx.Instance()->Elements.Find(element_.Name) == nullptr) {
      ctx.Instance()->Elements.push_back(
          {.Name = element_.Name, .Status = solution::kStatusInProgress, .Timestamp = utils::NowRfc3339Nano()});
    }
    // A missing record of a kept element: "element %s does not exist".
    if (auto s = SetRecordStatus(ctx, element_.Name, solution::kStatusInProgress); !s) return s;
    if (auto s = CallKind(up_, element_, step_.operation); !s) return s;
    return SetRecordStatus(ctx, element_.Name, solution::kStatusReady);
  }

  Context& up_;
  // A copy, so the activity does not depend on the manifest entry it was made from; the upgrade
  // context, held by reference, must outlive it.
  solution::Element element_;
  const ElementStep& step_;
};

// The turning point of an upgrade: steps listed before it can be rolled back, while those after it
// can only be resumed.
class upgradeCommitInstanceActivity final : public Activity {
 public:
  explicit upgradeCommitInstanceActivity(Context& up) : up_(up) {}
  std::string GetIdentifier() const override { return fmt::format("{}/commit", kUpgradePrefix); }
  std::string GetOperation() const override { return "Updating instance metadata"; }
  errors::Status Run() override {
    instance::Context& ctx = up_.Ctx;
    analytics::TargetInfo target{.Name = ctx.SolutionIdentifier(), .Type = "add-on"};
    return RunReported(*ctx.In().Usage, "instance.upgrade.commit", &target, ctx.In().Client, [&]() -> errors::Status {
      // Checked before anything is changed, so a failure here leaves the instance describing its
      // source add-on.
      if (!ctx.SolutionEntityInstance())
        return std::unexpected(errors::Newf("solution {} does not exist", ctx.SolutionIdentifier()));
      // The entity name contains the add-on's version, so it changes with it: "acme.db-1.0.0-a1"
      // becomes "acme.db-1.1.0-a1". The instance's own name stays "a1".
      ctx.EntityInstance()->UpdateName(inst::GetEntityName(ctx.SolutionEntityInstance()->Name(), ctx.Instance()->Name));
      ctx.Instance()->SolutionName = ctx.Manifest()->Name;
      ctx.Instance()->SolutionVendor = ctx.Manifest()->Vendor;
      ctx.Instance()->SolutionVersion = ctx.Manifest()->Version;
      ctx.Instance()->Prototype = up_.TargetPrototype;
      // The save's hook sees the instance at the target and moves the staged values in.
      return ctx.SaveInstance();
    });
  }

 private:
  Context& up_;
};

// Finalizes the kept elements once the instance is at the target and the dropped elements are
// gone.
class upgradeCommitElementActivity final : public Activity {
 public:
  explicit upgradeCommitElementActivity(Context& up) : up_(up) {}
  std::string GetIdentifier() const override { return fmt::format("{}/clean", kUpgradePrefix); }
  std::string GetOperation() const override { return "Performing post-upgrade cleanup"; }
  errors::Status Run() override {
    instance::Context& ctx = up_.Ctx;
    analytics::TargetInfo target{.ParentName = ctx.SolutionIdentifier(), .ParentType = "add-on"};
    return RunReported(*ctx.In().Usage, "instance.upgrade.clean", &target, ctx.In().Client, [&]() -> errors::Status {
      const solution::ElementList& elements = ctx.Manifest()->Elements;
      // Walks the target backwards: a, new, b gives b and then a. The whole loop is one activity
      // with one log, so a failure part way makes the next run start again from the last element,
      // and CommitUpgrade is called again for those already done.
      for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
        if (up_.SourceManifest->Elements.Find(it->Name) == nullptr) continue;  // added by the upgrade
        if (auto s = SetRecordStatus(ctx, it->Name, solution::kStatusInProgress); !s) return s;
        if (auto s = CallKind(up_, *it, &elements::Type::CommitUpgrade); !s) return s;
        if (auto s = SetRecordStatus(ctx, it->Name, solution::kStatusReady); !s) return s;
      }
      return {};
    });
  }

 private:
  Context& up_;
};

// The trigger builders return null when no trigger matches the event; such a step is left out of
// the list.
void Add(ActivityList& list, TriggersActivityPtr activity) {
  if (activity) list.push_back(std::move(activity));
}

// The steps before the commit; element_step makes the step of one target element.
template <class F>
ActivityList StepsBeforeCommit(Context& up, F element_step) {
  instance::Context& ctx = up.Ctx;
  const solution::Manifest& target = *ctx.Manifest();
  ActivityList list;
  Add(list, BuildPreludeTriggersActivity(ctx, target.Triggers, "PreUpgrade", nullptr, kUpgradePrefix));
  for (const auto& element : target.Elements) {
    // Decided by name alone; a changed type under the same name still counts as kept.
    const bool kept = up.SourceManifest->Elements.Find(element.Name) != nullptr;
    // An added element runs its creation triggers even though the command is an upgrade.
    Add(list, BuildPreludeTriggersActivity(ctx, element.Triggers, kept ? "PreUpgrade" : "PreCreate", &element,
                                           kUpgradePrefix));
    list.push_back(element_step(element, kept));
    Add(list, BuildPrologueTriggersActivity(ctx, element.Triggers, kept ? "PostUpgrade" : "PostCreate", &element,
                                            kUpgradePrefix));
  }
  Add(list, BuildPrologueTriggersActivity(ctx, target.Triggers, "PostUpgrade", nullptr, kUpgradePrefix));
  return list;
}

}  // namespace

ActivityPtr NewUpgradeElementActivity(Context& up, const solution::Element& element) {
  return std::make_shared<elementActivity>(up, element, kUpgradeElement);
}
ActivityPtr NewUpgradeCreateElementActivity(Context& up, const solution::Element& element) {
  return std::make_shared<elementActivity>(up, element, kUpgradeCreateElement);
}
// The element is no longer in the context's manifest, which is the target, so the source manifest
// is passed along.
ActivityPtr NewUpgradeDeleteElementActivity(Context& up, const solution::Element& element) {
  return std::make_shared<remove::deleteElementActivity>(
      up.Ctx, element, fmt::format("{}/delete/element/{}", kUpgradePrefix, element.Name), "Deleting {} ({})",
      up.SourceManifest);
}
ActivityPtr NewRollbackElementActivity(Context& up, const solution::Element& element) {
  return std::make_shared<elementActivity>(up, element, kRollbackElement);
}
// Takes the identifier of the create step it undoes, not the "/upgrade/delete" one; otherwise the
// rollback filter would not match it to that step's log.
ActivityPtr NewRollbackDeleteElementActivity(Context& up, const solution::Element& element) {
  return std::make_shared<remove::deleteElementActivity>(
      up.Ctx, element, fmt::format("{}/element/{}", kUpgradePrefix, element.Name), "Deleting element {} ({})",
      nullptr);
}
ActivityPtr NewUpgradeCommitInstanceActivity(Context& up) {
  return std::make_shared<upgradeCommitInstanceActivity>(up);
}
ActivityPtr NewUpgradeCommitElementActivity(Context& up) { return std::make_shared<upgradeCommitElementActivity>(up); }

ActivityList BuildUpgradeActivities(Context& up) {
  instance::Context& ctx = up.Ctx;
  ActivityList list = StepsBeforeCommit(up, [&](const solution::Element& element, bool kept) {
    return kept ? NewUpgradeElementActivity(up, element) : NewUpgradeCreateElementActivity(up, element);
  });
  list.push_back(NewUpgradeCommitInstanceActivity(up));
  const solution::ElementList& source = up.SourceManifest->Elements;
  // Runs after the commit and in reverse source order, so elements listed later are removed first.
  for (auto it = source.rbegin(); it != source.rend(); ++it) {
    if (ctx.Manifest()->Elements.Find(it->Name) != nullptr) continue;
    Add(list, BuildPreludeTriggersActivity(ctx, it->Triggers, "PreDelete", &*it, kDeletePrefix));
    list.push_back(NewUpgradeDeleteElementActivity(up, *it));
    Add(list, BuildPrologueTriggersActivity(ctx, it->Triggers, "PostDelete", &*it, kDeletePrefix));
  }
  // Added even if no element is kept; the step then succeeds without doing anything.
  list.push_back(NewUpgradeCommitElementActivity(up));
  // On a resume only unfinished work remains: if just the cleanup failed, the list is
  // "/upgrade/clean" alone.
  if (ctx.Transaction()) list = list.FilterOutSuccessfulActivities(*ctx.Transaction());
  return list;
}

// Uses the same builder as the upgrade, so both lists have the same identifiers in the same order;
// only the element steps differ.
ActivityList BuildRollbackActivities(Context& up) {
  ActivityList list = StepsBeforeCommit(up, [&](const solution::Element& element, bool kept) {
    return kept ? NewRollbackElementActivity(up, element) : NewRollbackDeleteElementActivity(up, element);
  });
  // Reversed as a whole, triggers included: elements x, y, w are walked as w, y, x, with an
  // element's "Post" triggers ahead of its step.
  ActivityList walk(list.rbegin(), list.rend());
  // A step that failed has a log too, so it stays in the walk and its partial work is undone.
  // Without a transaction the walk is left complete.
  if (up.Ctx.Transaction()) walk = walk.FilterOutNotExecutedActivities(*up.Ctx.Transaction());
  return walk;
}

}  // namespace yub::addon::cmd::instance::upgrade
