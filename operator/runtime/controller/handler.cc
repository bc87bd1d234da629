/*
 * Turns events of watched objects into requests on a controller's queue. One handler adds the
 * object's own namespace and name, the other whatever a function returns for it. Both skip null
 * objects, and an update looks at the old and the new object but adds equal requests once.
 */
#include "operator/runtime/controller/handler.h"

#include <set>

namespace yub::op::runtime::controller {

Request RequestFor(const kube::Object& obj) { return {obj.Namespace(), obj.Name()}; }

void EnqueueRequestForObject::Create(const CreateEvent& e, Queue& q) {
  if (e.object) q.Add(RequestFor(*e.object));
}

void EnqueueRequestForObject::Update(const UpdateEvent& e, Queue& q) {
  if (e.object_new) q.Add(RequestFor(*e.object_new));
  // Normally both objects have the same key and one add is enough; the old one is added when its
  // key differs or there is no new object.
  if (e.object_old && (!e.object_new || RequestFor(*e.object_old) != RequestFor(*e.object_new))) {
    q.Add(RequestFor(*e.object_old));
  }
}

void EnqueueRequestForObject::Delete(const DeleteEvent& e, Queue& q) {
  if (e.object) q.Add(RequestFor(*e.object));
}

void EnqueueRequestForObject::Generic(const GenericEvent& e, Queue& q) {
  if (e.object) q.Add(RequestFor(*e.object));
}

namespace {

class MapHandler : public EventHandler {
 public:
  explicit MapHandler(MapFunc fn) : fn_(std::move(fn)) {}
  void Create(const CreateEvent& e, Queue& q) override { Map({e.object}, q); }
  void Update(const UpdateEvent& e, Queue& q) override { Map({e.object_old, e.object_new}, q); }
  void Delete(const DeleteEvent& e, Queue& q) override { Map({e.object}, q); }
  void Generic(const GenericEvent& e, Queue& q) override { Map({e.object}, q); }

 private:
  void Map(std::initializer_list<ObjectPtr> objects, Queue& q) {
    // Lives for one event, so repeats are dropped within an update but not between events.
    std::set<Request> seen;
    for (const auto& obj : objects) {
      if (!obj) continue;
      for (auto& r : fn_(*obj)) {
        if (seen.insert(r).second) q.Add(r);
      }
    }
  }
  MapFunc fn_;
};

}  // namespace

std::shared_ptr<EventHandler> EnqueueRequestsFromMapFunc(MapFunc fn) {
  return std::make_shared<MapHandler>(std::move(fn));
}

}  // namespace yub::op::runtime::controller
