// The activities of a local upgrade and of its rollback, and the two lists. An upgrade runs the
// add-on's "PreUpgrade" triggers, one step per element of the target manifest (an upgrade of an
// element the source has, a create of a new one, each between the element's triggers), the add-on's
// "PostUpgrade" triggers, the commit that points the instance at the target add-on, the removal of
// the elements the target drops (reverse source order) and the clean step that commits every kept
// element's upgrade (reverse target order). Each has a fixed identifier under "/upgrade"; a
// rollback walks back over the steps before the commit under the same identifiers.
#pragma once

#include "addon-tool/cmd/instance/activity.h"
#include "addon-tool/cmd/instance/upgrade/context.h"
#include "addon-tool/solution/manifest.h"

namespace yub::addon::cmd::instance::upgrade {

inline constexpr char kUpgradePrefix[] = "/upgrade";

// The element steps (the element of the target manifest; of the source for a dropped one).
ActivityPtr NewUpgradeElementActivity(Context& up, const solution::Element& element);
ActivityPtr NewUpgradeCreateElementActivity(Context& up, const solution::Element& element);
ActivityPtr NewUpgradeDeleteElementActivity(Context& up, const solution::Element& element);
ActivityPtr NewRollbackElementActivity(Context& up, const solution::Element& element);
ActivityPtr NewRollbackDeleteElementActivity(Context& up, const solution::Element& element);
// /upgrade/commit and /upgrade/clean.
ActivityPtr NewUpgradeCommitInstanceActivity(Context& up);
ActivityPtr NewUpgradeCommitElementActivity(Context& up);

// The upgrade's list without the steps whose log shows success. Needs the source manifest and the
// operation context's manifest (the target).
ActivityList BuildUpgradeActivities(Context& up);
// The rollback walk: the upgrade's steps before the commit, newest first, only those with a log.
ActivityList BuildRollbackActivities(Context& up);

}  // namespace yub::addon::cmd::instance::upgrade
