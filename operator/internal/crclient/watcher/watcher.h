// A polling watch over any Lister: Run lists every interval, compares the list with the
// snapshot of the previous poll and sends "ADDED" and "MODIFIED" (in list order) and then
// "DELETED" (with the object last listed) for what changed. The first poll only seeds the
// snapshot. The events go out through a queue of 20; a full queue makes Run wait for room,
// and a stop also ends that wait. The queue closes when Run ends: after Stop, at the end of
// the stop signal given to New, or after a failed list or comparison.
//
// Run runs on one task (it alone touches the snapshot); ResultChan and Stop may be called
// from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "operator/base/context.h"
#include "operator/base/log.h"
#include "operator/informer/pkg/cache/lister_watcher.h"
#include "operator/informer/pkg/sync/clock.h"
#include "operator/kube/watch.h"

namespace yub::op::internal::crclient::watcher {

inline constexpr std::size_t kQueueSize = 20;

class Watcher : public kube::WatchInterface {
 public:
  // The lister must outlive Run. `log` is the watcher's logger ("crclient" then "watcher");
  // the clock is the real one when null.
  Watcher(informer::cache::Lister& lister, const informer::cache::ListOptions& opts,
          std::chrono::nanoseconds interval, base::Logger log, informer::sync::Clock* clock = nullptr);
  ~Watcher() override;

  void Run();
  kube::EventChannel& ResultChan() override { return result_; }
  void Stop() override { cancel_(); }

 private:
  base::Status Process(kube::ObjectList& list);

  kube::EventChannel result_{kQueueSize};
  informer::cache::Lister& lister_;
  std::chrono::nanoseconds interval_;
  base::Logger log_;
  informer::sync::Clock* clock_;
  std::optional<std::map<std::string, std::shared_ptr<kube::Object>>> items_;
  base::Context ctx_;
  std::function<void()> cancel_;
  std::uint64_t stop_hook_ = 0;
  base::Context stop_ch_;
};

}  // namespace yub::op::internal::crclient::watcher
