/*
 * Serves List and Watch from queues that a test fills, so that an informer can be driven step by
 * step through answers, failures and hangs. The Push methods and OnList fill the script; List and
 * Watch consume it, count themselves and append to one call log. Each started watch is kept, which
 * lets Send and WatchChannel reach it by number. A single mutex guards all of this, and the
 * condition variable lets a test wait for a watch to begin.
 */
#include "testing/informer/scripted_lister_watcher.h"

#include <nlohmann/json.hpp>

namespace yub::testing {

op::kube::GroupVersionKind WidgetKind() { return {"example.com", "v1", "Widget"}; }

std::shared_ptr<op::kube::Object> Widget(const std::string& ns, const std::string& name, const std::string& value,
                                         std::map<std::string, std::string> labels) {
  auto w = std::make_shared<op::kube::Unstructured>(WidgetKind());
  w->Meta().namespace_ = ns;
  w->Meta().name = name;
  w->Meta().labels = std::move(labels);
  w->Content() = nlohmann::json{{"spec", {{"value", value}}}};
  return w;
}

namespace {

// A watch whose Stop closes the channel the test feeds.
class TestWatch : public op::kube::WatchInterface {
 public:
  explicit TestWatch(std::shared_ptr<op::kube::ChannelWatch> w) : w_(std::move(w)) {}
  op::kube::EventChannel& ResultChan() override { return w_->ResultChan(); }
  void Stop() override { w_->Stop(); }

 private:
  std::shared_ptr<op::kube::ChannelWatch> w_;
};

}  // namespace

void ScriptedListerWatcher::PushList(std::vector<std::shared_ptr<op::kube::Object>> items) {
  std::lock_guard lk(mu_);
  lists_.push_back({std::move(items), {}, false});
}
void ScriptedListerWatcher::PushListError(op::base::Error err) {
  std::lock_guard lk(mu_);
  lists_.push_back({{}, std::move(err), false});
}
void ScriptedListerWatcher::PushListHang() {
  std::lock_guard lk(mu_);
  lists_.push_back({{}, {}, true});
}
void ScriptedListerWatcher::PushWatchError(op::base::Error err) {
  std::lock_guard lk(mu_);
  watch_errors_.push_back(std::move(err));
}
void ScriptedListerWatcher::OnList(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_list_ = std::move(fn);
}

op::base::Result<std::unique_ptr<op::kube::ObjectList>> ScriptedListerWatcher::List(const cache::ListOptions& opts) {
  ListAnswer answer;
  std::function<void()> hook;
  std::string version;
  {
    std::lock_guard lk(mu_);
    // Failed and hanging calls count too: after one scripted error, the first list that succeeds
    // reports version "2".
    ++list_calls_;
    calls_.push_back("list");
    version = std::to_string(list_calls_);
    if (!lists_.empty()) {
      // Moved out of the queue but kept, so that once the queue is empty a scripted error or hang
      // repeats just as a list of objects does.
      last_list_ = std::move(lists_.front());
      lists_.pop_front();
    }
    if (last_list_) answer = *last_list_;
    hook = on_list_;
    cv_.notify_all();
  }
  // Run without the lock, so the hook may script further answers. This call's answer is already
  // taken; what the hook pushes serves a later List.
  if (hook) hook();
  if (answer.hang) {
    opts.stop_ch.Wait();
    return op::base::Fail(op::base::Canceled());
  }
  if (answer.err) return op::base::Fail(answer.err);
  // Fresh objects per call, as a real source decodes them anew.
  std::vector<std::shared_ptr<op::kube::Object>> items;
  for (const auto& o : answer.items) items.push_back(std::shared_ptr<op::kube::Object>(o->DeepCopyObject()));
  auto list = cache::NewList(WidgetKind(), std::move(items));
  list->Meta().resource_version = version;
  return std::unique_ptr<op::kube::ObjectList>(std::move(list));
}

op::base::Result<std::unique_ptr<op::kube::WatchInterface>> ScriptedListerWatcher::Watch(const cache::ListOptions& opts) {
  std::lock_guard lk(mu_);
  ++watch_calls_;
  calls_.push_back(opts.resource_version.empty() ? "watch" : "watch@" + opts.resource_version);
  // The new watch is stored only below, but mu_ is held until return, so a waiter in WatchChannel
  // cannot look before it is there.
  cv_.notify_all();
  // A refused watch never enters watches_, so it takes no number: after one failure, the next
  // watch is still number 1.
  if (!watch_errors_.empty()) {
    auto err = watch_errors_.front();
    watch_errors_.pop_front();
    return op::base::Fail(err);
  }
  auto w = std::make_shared<op::kube::ChannelWatch>();
  watches_.push_back(w);
  return std::unique_ptr<op::kube::WatchInterface>(std::make_unique<TestWatch>(w));
}

std::size_t ScriptedListerWatcher::ListCalls() const {
  std::lock_guard lk(mu_);
  return list_calls_;
}
std::vector<std::string> ScriptedListerWatcher::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}
std::size_t ScriptedListerWatcher::WatchCalls() const {
  std::lock_guard lk(mu_);
  return watch_calls_;
}

// Has no time limit: it blocks for as long as the n-th watch is not started. n must be at least 1,
// since n - 1 is the index. The reference stays good after the lock is released, because watches_
// keeps its share of each watch.
op::kube::EventChannel& ScriptedListerWatcher::WatchChannel(std::size_t n) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return watches_.size() >= n; });
  return watches_[n - 1]->ResultChan();
}

void ScriptedListerWatcher::Send(std::size_t n, const std::string& type, std::shared_ptr<op::kube::Object> obj) {
  WatchChannel(n).Send({type, std::move(obj), {}});
}

}  // namespace yub::testing
