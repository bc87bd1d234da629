// A ListerWatcher that tests script: each List call takes the next scripted answer (objects or
// a failure; the last answer repeats, and with none a list is empty), each Watch call the next
// scripted watch failure or else a fresh watch that the test feeds, closes or fails through
// Watch(n). A list may be made to hang until the caller's stop signal ends.
//
// Safe from any thread: the informer's tasks call it while the test scripts it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "operator/informer/pkg/cache/lister_watcher.h"
#include "operator/kube/object.h"
#include "operator/kube/watch.h"

namespace yub::testing {

namespace cache = op::informer::cache;

// An unstructured object of kind Widget (group "example.com", version v1).
std::shared_ptr<op::kube::Object> Widget(const std::string& ns, const std::string& name,
                                         const std::string& value = "", std::map<std::string, std::string> labels = {});
op::kube::GroupVersionKind WidgetKind();

class ScriptedListerWatcher : public cache::ListerWatcher {
 public:
  struct ListAnswer {
    std::vector<std::shared_ptr<op::kube::Object>> items;
    op::base::Error err;  // a failure instead of items
    bool hang = false;    // block until the caller's stop signal ends, then fail "canceled"
  };

  void PushList(std::vector<std::shared_ptr<op::kube::Object>> items);
  void PushListError(op::base::Error err);
  void PushListHang();
  void PushWatchError(op::base::Error err);
  // Runs on each List call (after counting it), on the calling task.
  void OnList(std::function<void()> fn);

  op::base::Result<std::unique_ptr<op::kube::ObjectList>> List(const cache::ListOptions& opts) override;
  op::base::Result<std::unique_ptr<op::kube::WatchInterface>> Watch(const cache::ListOptions& opts) override;

  std::size_t ListCalls() const;
  std::size_t WatchCalls() const;
  // Every call in order: "list", "watch", or "watch@<version>" for a watch from a version. The
  // n-th list reports version "<n>".
  std::vector<std::string> Calls() const;
  // The channel of the n-th watch that started (from 1); waits until it exists.
  op::kube::EventChannel& WatchChannel(std::size_t n);
  // Sends an event on the n-th watch.
  void Send(std::size_t n, const std::string& type, std::shared_ptr<op::kube::Object> obj);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ListAnswer> lists_;
  std::optional<ListAnswer> last_list_;
  std::deque<op::base::Error> watch_errors_;
  std::function<void()> on_list_;
  std::size_t list_calls_ = 0, watch_calls_ = 0;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<op::kube::ChannelWatch>> watches_;
};

}  // namespace yub::testing
