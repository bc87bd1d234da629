/*
 * Turns a create, update, delete or generic event on an object into queue requests that name the
 * object's owners. InjectScheme comes first: it resolves OwnerType to the group and kind that
 * Collect matches references against. Each event method fills a local set through Collect, which
 * reads the owner annotation with the functions of owner.h, and hands that set to AddAll. The set
 * merges equal requests within one event.
 */
#include "operator/internal/controller/nebrix/util/enqueue_owner.h"

#include <vector>

#include <fmt/core.h>

#include "operator/internal/common/log.h"
#include "operator/internal/controller/nebrix/util/owner.h"

namespace yub::op::internal::controller::nebrix::util {

namespace {

std::string TypeNameOf(const kube::Object* obj) {
  return obj ? kube::TypeName(typeid(*obj).name()) : "<nil>";
}

// Writes the one reference through setOwnerReferences and cuts off the enclosing brackets, so the
// log shows it exactly as the annotation spells it: [{...}] becomes {...}.
std::string RefText(const kube::OwnerReference& r) {
  kube::Unstructured holder;
  setOwnerReferences(holder, {r});
  const std::string& array = holder.Meta().annotations[OwnerReferencesAnnotation];
  return array.substr(1, array.size() - 2);
}

}  // namespace

EnqueueRequestForOwner::EnqueueRequestForOwner(std::shared_ptr<const kube::Object> ownerType,
                                               bool isController, bool namespaced)
    : OwnerType(std::move(ownerType)), IsController(isController), Namespaced(namespaced),
      log_(common::Log().WithName("eventhandler").WithName("EnqueueRequestForOwner")) {}

base::Status EnqueueRequestForOwner::InjectScheme(std::shared_ptr<const kube::Scheme> scheme) {
  scheme_ = std::move(scheme);
  if (!OwnerType || !scheme_) {
    log_.Error(base::Error::New("no owner type"), "expected exactly 1 kind for OwnerType",
               {{"owner type", TypeNameOf(OwnerType.get())}, {"kinds", "[]"}});
    return base::Fail(base::Errorf("expected exactly 1 kind for OwnerType {}, but found [] kinds",
                                   TypeNameOf(OwnerType.get())));
  }
  auto gvk = scheme_->KindFor(*OwnerType);
  if (!gvk) {
    log_.Error(gvk.error(), "Could not get ObjectKinds for OwnerType",
               {{"owner type", TypeNameOf(OwnerType.get())}});
    return base::Fail(gvk.error());
  }
  // Only group and kind are kept, so a reference written under another version of the same API
  // still matches in Collect.
  groupKind_ = gvk->GetGroupKind();
  return {};
}

base::Status EnqueueRequestForOwner::InjectMapper(std::shared_ptr<kube::RESTMapper> mapper) {
  mapper_ = std::move(mapper);
  return {};
}

void EnqueueRequestForOwner::Collect(const kube::Object* object, std::set<ctrl::Request>& out) const {
  if (!object) return;
  std::vector<kube::OwnerReference> refs;
  if (IsController) {
    if (auto c = getControllerOfNoCopy(*object)) refs.push_back(std::move(*c));
  } else {
    refs = getOwnerReferences(*object);
  }
  for (const auto& ref : refs) {
    auto group = GroupOf(ref.api_version);
    if (!group) {
      log_.Error(group.error(), "Could not parse OwnerReference APIVersion",
                 {{"api version", ref.api_version}});
      // Ends the whole object, not just this reference; requests from earlier references are
      // already in out and stay there.
      return;
    }
    if (ref.kind != groupKind_.kind || *group != groupKind_.group) continue;
    // A reference carries no namespace. validateOwner lets a namespaced owner own only objects of
    // its own namespace, so the object's namespace serves for the owner too; without Namespaced
    // the request's namespace is empty.
    ctrl::Request request{.namespace_ = Namespaced ? object->Namespace() : "", .name = ref.name};
    // The kind lookup and the rendering of the reference run only when this log level is on; a
    // failed lookup just logs an empty kind.
    if (log_.V(1).Enabled()) {
      std::string kind;
      if (scheme_) {
        if (auto gvk = scheme_->KindFor(*object)) kind = gvk->String();
      }
      log_.V(1).Info("Enqueue", {{"requst", request.String()},
                                 {"object", object->Namespace() + "/" + object->Name()},
                                 {"object GVK", kind},
                                 {"owner", RefText(ref)}});
    }
    out.insert(std::move(request));
  }
}

void EnqueueRequestForOwner::AddAll(const std::set<ctrl::Request>& requests, ctrl::Queue& q) {
  for (const auto& r : requests) q.Add(r);
}

void EnqueueRequestForOwner::Create(const ctrl::CreateEvent& e, ctrl::Queue& q) {
  std::set<ctrl::Request> requests;
  Collect(e.object.get(), requests);
  AddAll(requests, q);
}

// Collects from both states into one set: when the owner changes from app-1 to app-2 both are
// requested, and when it stays app-1 there is one request.
void EnqueueRequestForOwner::Update(const ctrl::UpdateEvent& e, ctrl::Queue& q) {
  std::set<ctrl::Request> requests;
  Collect(e.object_old.get(), requests);
  Collect(e.object_new.get(), requests);
  AddAll(requests, q);
}

void EnqueueRequestForOwner::Delete(const ctrl::DeleteEvent& e, ctrl::Queue& q) {
  std::set<ctrl::Request> requests;
  Collect(e.object.get(), requests);
  AddAll(requests, q);
}

void EnqueueRequestForOwner::Generic(const ctrl::GenericEvent& e, ctrl::Queue& q) {
  std::set<ctrl::Request> requests;
  Collect(e.object.get(), requests);
  AddAll(requests, q);
}

}  // namespace yub::op::internal::controller::nebrix::util
