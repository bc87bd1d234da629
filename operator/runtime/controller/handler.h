// Events of watched objects and what turns them into requests. An event handler gets every
// event a source passes its predicates and adds requests to the controller's queue: the object's
// own (EnqueueRequestForObject), those a function maps it to (EnqueueRequestsFromMapFunc), or any
// other mapping (the owner handler of the operand kinds). Predicates filter events before the
// handler sees them. Handlers and predicates are called from the informers' tasks.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "operator/kube/object.h"
#include "operator/runtime/controller/reconcile.h"
#include "operator/runtime/workqueue/queue.h"

namespace yub::op::runtime::controller {

using ObjectPtr = std::shared_ptr<const kube::Object>;
using Queue = workqueue::RateLimitingInterface<Request>;

struct CreateEvent {
  ObjectPtr object;
};
struct UpdateEvent {
  ObjectPtr object_old, object_new;
};
struct DeleteEvent {
  ObjectPtr object;  // the last state the informer knew
};
struct GenericEvent {
  ObjectPtr object;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void Create(const CreateEvent& e, Queue& q) = 0;
  virtual void Update(const UpdateEvent& e, Queue& q) = 0;
  virtual void Delete(const DeleteEvent& e, Queue& q) = 0;
  virtual void Generic(const GenericEvent& e, Queue& q) = 0;
};

// The request of the changed object itself.
class EnqueueRequestForObject : public EventHandler {
 public:
  void Create(const CreateEvent& e, Queue& q) override;
  void Update(const UpdateEvent& e, Queue& q) override;
  void Delete(const DeleteEvent& e, Queue& q) override;
  void Generic(const GenericEvent& e, Queue& q) override;
};

// The requests a function maps the changed object to; an update maps the old and the new object
// and adds each request once.
using MapFunc = std::function<std::vector<Request>(const kube::Object&)>;
std::shared_ptr<EventHandler> EnqueueRequestsFromMapFunc(MapFunc fn);

class Predicate {
 public:
  virtual ~Predicate() = default;
  virtual bool Create(const CreateEvent&) { return true; }
  virtual bool Update(const UpdateEvent&) { return true; }
  virtual bool Delete(const DeleteEvent&) { return true; }
  virtual bool Generic(const GenericEvent&) { return true; }
};

// A predicate of functions; an absent function passes its events.
struct PredicateFuncs : Predicate {
  std::function<bool(const CreateEvent&)> create;
  std::function<bool(const UpdateEvent&)> update;
  std::function<bool(const DeleteEvent&)> delete_;
  std::function<bool(const GenericEvent&)> generic;

  bool Create(const CreateEvent& e) override { return !create || create(e); }
  bool Update(const UpdateEvent& e) override { return !update || update(e); }
  bool Delete(const DeleteEvent& e) override { return !delete_ || delete_(e); }
  bool Generic(const GenericEvent& e) override { return !generic || generic(e); }
};

using Predicates = std::vector<std::shared_ptr<Predicate>>;

// The request of an object: its namespace and name.
Request RequestFor(const kube::Object& obj);

}  // namespace yub::op::runtime::controller
