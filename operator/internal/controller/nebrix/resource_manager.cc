/*
 * Applies or deletes one object per call and turns the outcome into a change-set entry. An apply
 * hands the object to the engine and reports the action it answers. A delete reads the object,
 * checks who controls it, asks for deletion, optionally pauses and reads again, so the reported
 * action rests on that last read.
 */
#include "operator/internal/controller/nebrix/resource_manager.h"

#include <thread>

#include "operator/internal/controller/nebrix/util/owner.h"
#include "operator/kube/errors.h"

namespace yub::op::internal::controller::nebrix {

bool isNoMatchError(const base::Error& err) { return kube::IsNoMatchError(err); }

// The manager keeps references to the client and the engine, so both must outlive the returned
// pointer.
std::shared_ptr<ResourceManager> newResourceManager(kube::Client& client, kube::ApplyEngine& engine,
                                                    std::chrono::milliseconds deletionCheckDelay) {
  return std::make_shared<ResourceManager>(client, engine, deletionCheckDelay);
}

ChangeSetEntry ResourceManager::changeSetEntry(const kube::Object& obj, std::string action) const {
  const auto& gvk = obj.GetObjectKind();
  return {.namespace_ = obj.Namespace(),
          .name = obj.Name(),
          .group = gvk.group,
          .kind = gvk.kind,
          .version = gvk.version,
          .subject = kube::Subject(obj),
          .action = std::move(action)};
}

base::Result<ChangeSetEntry> ResourceManager::apply(const base::Context& ctx, kube::Unstructured& obj) {
  auto action = rm_.Apply(ctx, obj);
  if (!action) return base::Fail(action.error());
  return changeSetEntry(obj, *action);
}

// A null owner skips the control check.
base::Result<ChangeSetEntry> ResourceManager::delete_(const base::Context& ctx, kube::Unstructured& obj,
                                                      const kube::Object* owner,
                                                      const std::string& propagation) {
  const std::string subject = kube::Subject(obj);
  auto read = [&](kube::Unstructured& live) -> base::Result<bool> {
    if (auto got = client_.Get(ctx, {obj.Namespace(), obj.Name()}, live); !got) {
      // An object that does not exist and a kind the API server does not know both count as
      // absent, so deleting twice, or before the kind is installed, succeeds.
      if (kube::IsNotFound(got.error()) || isNoMatchError(got.error())) return false;
      return base::Fail(base::Error::Wrapping(subject + " get failed, error: " + got.error().Text(), got.error()));
    }
    return true;
  };
  // Starts as a copy of obj so that the read target already carries its group, version and kind.
  kube::Unstructured live = obj;
  auto found = read(live);
  if (!found) return base::Fail(found.error());
  if (!*found) return changeSetEntry(obj, kDeleted);
  // Tested before the deletion timestamp, so a foreign object answers "unchanged" even while it is
  // going away.
  if (owner && !util::IsControlledBy(live, *owner)) return changeSetEntry(obj, kube::kUnchanged);
  // Deletion was already requested; a second request and the pause are skipped.
  if (live.Meta().deletion_timestamp) return changeSetEntry(obj, kube::kConfigured);
  kube::DeleteOptions opts;
  opts.propagation_policy = propagation;
  if (auto del = client_.Delete(ctx, live, opts); !del) {
    // Someone else may have removed it since the read; that is the wanted result, so control goes
    // on to the second read.
    if (!kube::IsNotFound(del.error())) {
      return base::Fail(base::Error::Wrapping(subject + " delete failed, error: " + del.error().Text(), del.error()));
    }
  }
  // Blocks the calling thread for the whole delay, giving a quick deletion time to finish so that
  // the entry can say "deleted" at once.
  if (deletionCheckDelay_.count() > 0) std::this_thread::sleep_for(deletionCheckDelay_);
  kube::Unstructured again = obj;
  found = read(again);
  if (!found) return base::Fail(found.error());
  return changeSetEntry(obj, *found ? kube::kConfigured : kDeleted);
}

}  // namespace yub::op::internal::controller::nebrix
