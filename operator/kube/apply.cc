/*
 * Reads the live object, sends a forced dry-run apply, and compares the two answers before any
 * real patch goes out. Each patch works on a copy, because the client overwrites its argument with
 * the answer. So obj keeps the caller's request for the second patch and changes only on success.
 */
#include "operator/kube/apply.h"

#include <nlohmann/json.hpp>

namespace yub::op::kube {

bool SameApartFromManagedFields(const Object& a, const Object& b) {
  nlohmann::json ja = a.ToJson(), jb = b.ToJson();
  ja["metadata"].erase("managedFields");
  jb["metadata"].erase("managedFields");
  return ja == jb;
}

base::Result<std::string> ApplyEngine::Apply(const Context& ctx, Unstructured& obj) {
  auto failed = [&](const Error& cause) {
    return base::Fail(Error::Wrapping(Subject(obj) + " apply failed, error: " + cause.Text(), cause));
  };
  Unstructured live(obj.GetObjectKind());
  bool exists = true;
  if (auto s = client_.Get(ctx, {obj.Namespace(), obj.Name()}, live); !s) {
    if (!IsNotFound(s.error())) return failed(s.error());
    exists = false;
  }
  PatchOptions opts{.dry_run = true, .force = true, .field_manager = field_manager_};
  Unstructured dry = obj;
  if (auto s = client_.Patch(ctx, dry, {PatchType::kApply, ""}, opts); !s) return failed(s.error());
  // An absent object has nothing live to compare with, so it goes on to the real write.
  if (exists && SameApartFromManagedFields(dry, live)) {
    obj = live;
    return std::string(kUnchanged);
  }
  opts.dry_run = false;
  Unstructured applied = obj;
  if (auto s = client_.Patch(ctx, applied, {PatchType::kApply, ""}, opts); !s) return failed(s.error());
  obj = applied;
  return std::string(exists ? kConfigured : kCreated);
}

}  // namespace yub::op::kube
