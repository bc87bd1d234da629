// The resource manager: server-side apply of one operand object through the apply engine, and
// an ownership-aware delete that leaves alone what the app does not control. Each answers a
// change-set entry naming the object and what happened to it ("created", "configured",
// "unchanged", "deleted").
//
// Created once at start-up; holds no per-request state. Used by the reconcile worker only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "operator/base/context.h"
#include "operator/kube/apply.h"
#include "operator/kube/client.h"
#include "operator/kube/object.h"

namespace yub::op::internal::controller::nebrix {

inline constexpr char kDeleted[] = "deleted";

struct ChangeSetEntry {
  std::string namespace_, name, group, kind;
  std::string version;  // without the group
  std::string subject;  // kind, namespace and name joined by "/"
  std::string action;
  // "<subject> <action>", as logs show it.
  std::string String() const { return subject + " " + action; }
};

class ResourceManager {
 public:
  // The client's reads come from the manager's cache; the engine applies through it.
  ResourceManager(kube::Client& client, kube::ApplyEngine& engine,
                  std::chrono::milliseconds deletionCheckDelay = std::chrono::milliseconds(0))
      : client_(client), rm_(engine), deletionCheckDelay_(deletionCheckDelay) {}

  base::Result<ChangeSetEntry> apply(const base::Context& ctx, kube::Unstructured& obj);
  // Deletes obj with the propagation policy unless `owner` is given and does not control it
  // ("unchanged"). "configured" while it is still there (being deleted), "deleted" once gone
  // (also when the API server knows no such kind).
  base::Result<ChangeSetEntry> delete_(const base::Context& ctx, kube::Unstructured& obj,
                                       const kube::Object* owner, const std::string& propagation);
  ChangeSetEntry changeSetEntry(const kube::Object& obj, std::string action) const;

  kube::Client& client() { return client_; }

 private:
  kube::Client& client_;
  kube::ApplyEngine& rm_;
  std::chrono::milliseconds deletionCheckDelay_;
};

std::shared_ptr<ResourceManager> newResourceManager(kube::Client& client, kube::ApplyEngine& engine,
                                                    std::chrono::milliseconds deletionCheckDelay);

// True when the error chain holds a no-resource-match or no-kind-match of the REST mapper.
bool isNoMatchError(const base::Error& err);

}  // namespace yub::op::internal::controller::nebrix
