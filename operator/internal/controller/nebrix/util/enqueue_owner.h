// The event handler of the operand kinds: an event on an object becomes a reconcile request for
// the owner its owner annotation names (the controlling one, or every one), each request once
// per event. Register it with a watch only after InjectScheme succeeded; afterwards it is
// read-only and may be called from several event tasks at once.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "operator/base/log.h"
#include "operator/kube/discovery.h"
#include "operator/kube/scheme.h"
#include "operator/runtime/controller/handler.h"

namespace yub::op::internal::controller::nebrix::util {

namespace ctrl = runtime::controller;

class EnqueueRequestForOwner : public ctrl::EventHandler {
 public:
  std::shared_ptr<const kube::Object> OwnerType;  // an object of the owner's type
  bool IsController = false;  // only the controlling reference counts
  bool Namespaced = false;    // requests take the event object's namespace

  EnqueueRequestForOwner(std::shared_ptr<const kube::Object> ownerType, bool isController,
                         bool namespaced);

  void Create(const ctrl::CreateEvent& e, ctrl::Queue& q) override;
  void Update(const ctrl::UpdateEvent& e, ctrl::Queue& q) override;
  void Delete(const ctrl::DeleteEvent& e, ctrl::Queue& q) override;
  void Generic(const ctrl::GenericEvent& e, ctrl::Queue& q) override;

  // Keeps the scheme and derives the owner's group and kind from it: the scheme's error, or
  // "expected exactly 1 kind for OwnerType %T, but found %s kinds" without an owner type.
  base::Status InjectScheme(std::shared_ptr<const kube::Scheme> scheme);
  base::Status InjectMapper(std::shared_ptr<kube::RESTMapper> mapper);

 private:
  void Collect(const kube::Object* object, std::set<ctrl::Request>& out) const;
  static void AddAll(const std::set<ctrl::Request>& requests, ctrl::Queue& q);

  kube::GroupKind groupKind_;
  std::shared_ptr<kube::RESTMapper> mapper_;
  std::shared_ptr<const kube::Scheme> scheme_;
  base::Logger log_;
};

}  // namespace yub::op::internal::controller::nebrix::util
