/*
 * Run repeats list, compare and wait until something ends it. One private context, cancelled by
 * Stop, by the caller's stop signal or by the destructor, goes to the list, to each send and to
 * the clock wait, so a single cancel reaches whichever is blocking. Process matches the new list
 * with the snapshot by key and updates it while it sends. A send cut short by a stop counts as
 * success; the wait after it then sees the ended context and leaves the loop.
 */
#include "operator/internal/crclient/watcher/watcher.h"

#include <set>

#include <nlohmann/json.hpp>

#include "operator/kube/cache.h"

namespace yub::op::internal::crclient::watcher {

namespace {

std::string Nanos(std::chrono::nanoseconds d) { return fmt::format("{}", d.count()); }

// Every field of both, compared recursively.
bool DeepEqual(const kube::Object& a, const kube::Object& b) {
  // typeid gives the dynamic types, so equal JSON of two types is still a difference; a field that
  // ToJson leaves out cannot cause an event.
  return typeid(a) == typeid(b) && a.ToJson() == b.ToJson();
}

}  // namespace

Watcher::Watcher(informer::cache::Lister& lister, const informer::cache::ListOptions& opts,
                 std::chrono::nanoseconds interval, base::Logger log, informer::sync::Clock* clock)
    : lister_(lister),
      interval_(interval),
      log_(std::move(log)),
      clock_(clock ? clock : informer::sync::RealClock().get()),
      stop_ch_(opts.stop_ch) {
  auto d = base::WithCancel(base::Context::Background());
  ctx_ = d.ctx;
  cancel_ = d.cancel;
  // The context also ends with the stop signal it was made with.
  stop_hook_ = stop_ch_.OnDone(cancel_);
  log_.Info("Creating a new watcher", {{"watchInterval", Nanos(interval_)}});
}

Watcher::~Watcher() {
  // Unregisters from the caller's signal, which may outlive this watcher.
  stop_ch_.StopOnDone(stop_hook_);
  cancel_();
}

void Watcher::Run() {
  log_.Info("Watcher run", {{"watchInterval", Nanos(interval_)}});
  std::string gvk;
  for (;;) {
    log_.V(2).Info("Lister ready to list");
    auto list = lister_.List(informer::cache::ListOptions{ctx_});
    if (!list) {
      log_.Error(list.error(), "failed to list objects");
      break;
    }
    gvk = (*list)->GetObjectKind().String();
    log_.V(2).Info("Listed objects", {{"GVK", gvk}, {"len", (*list)->Size()}});
    if (auto s = Process(**list); !s) {
      log_.Error(s.error(), "failed to process objects", {{"GVK", gvk}});
      break;
    }
    if (clock_->WaitFor(ctx_, interval_)) {
      log_.Info("Watcher is stopped", {{"GVK", gvk}, {"reason", ctx_.Err().Text()}});
      break;
    }
  }
  // Each way out of the loop comes here; without the close a reader would wait forever.
  result_.Close();
  cancel_();
}

base::Status Watcher::Process(kube::ObjectList& list) {
  const std::string gvk = list.GetObjectKind().String();
  bool first = false;
  // The optional, not an empty map, marks the first poll: after a first list of nothing, the
  // objects of the second are still reported as added.
  if (!items_) {
    items_.emplace();
    first = true;
    log_.Info("Initializing items", {{"GVK", gvk}, {"len", list.Size()}});
  }
  auto& items = *items_;
  std::set<std::string> seen;
  // Events carry copies, which the snapshot then keeps unchanged.
  for (std::size_t i = 0; i < list.Size(); ++i) {
    const kube::Object& item = list.At(i);
    auto key = kube::MetaNamespaceKeyFunc(item);
    if (!key) {
      return base::Fail(base::Error::Wrapping(
          fmt::format("couldn't create key for object {}: {}", item.ToJson().dump(), key.error().Text()), key.error()));
    }
    seen.insert(*key);
    std::shared_ptr<kube::Object> obj = item.DeepCopyObject();
    auto old = items.find(*key);
    const bool existed = old != items.end();
    // Must be worked out before the assignment below, which replaces the old object in the same
    // map entry.
    const bool changed = existed && !DeepEqual(*old->second, *obj);
    items[*key] = obj;
    if (first) continue;
    if (changed) {
      log_.V(2).Info("Modified object", {{"GVK", gvk}, {"key", *key}});
      if (!result_.Send(kube::WatchEvent{kube::kModified, obj, {}}, ctx_)) return {};
    } else if (!existed) {
      log_.V(2).Info("Added object", {{"GVK", gvk}, {"key", *key}});
      if (!result_.Send(kube::WatchEvent{kube::kAdded, obj, {}}, ctx_)) return {};
    }
  }
  if (first) return {};
  for (auto it = items.begin(); it != items.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    log_.V(2).Info("Deleted object", {{"GVK", gvk}, {"key", it->first}});
    // Held here because the erase destroys the entry while the event still needs the object.
    auto obj = it->second;
    it = items.erase(it);
    if (!result_.Send(kube::WatchEvent{kube::kDeleted, obj, {}}, ctx_)) return {};
  }
  return {};
}

}  // namespace yub::op::internal::crclient::watcher
