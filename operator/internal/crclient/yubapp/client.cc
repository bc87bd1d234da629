/*
 * Presents the entities of one named instance as apps for an informer. List fetches them through
 * the session and converts each on its own, so a bad body costs only that entry; Watch runs a
 * polling watcher over this same List on a new thread and stops the watcher before it. The mutex
 * guards the current watcher and the runs, whose threads call back into this object and are
 * therefore joined before it goes.
 */
#include "operator/internal/crclient/yubapp/client.h"

#include <nlohmann/json.hpp>

#include "common/boundedjson/bounded_json.h"
#include "operator/api/nebrix/v1alpha1/types_json.h"
#include "operator/informer/pkg/cache/lister_watcher.h"
#include "operator/internal/common/names.h"
#include "operator/internal/crclient/meta/errors.h"

namespace yub::op::internal::crclient::yubapp {

namespace v1alpha1 = api::nebrix::v1alpha1;

namespace {

// The handle the informer holds; the watcher itself is shared with its run task.
class WatchHandle : public kube::WatchInterface {
 public:
  explicit WatchHandle(std::shared_ptr<watcher::Watcher> w) : w_(std::move(w)) {}
  kube::EventChannel& ResultChan() override { return w_->ResultChan(); }
  void Stop() override { w_->Stop(); }

 private:
  std::shared_ptr<watcher::Watcher> w_;
};

// "urn:a:5e1f-77" gives "5e1f-77"; an id without a colon is returned whole, and one that ends in a
// colon gives an empty string.
std::string LastSegment(const std::string& id) {
  auto colon = id.rfind(':');
  return colon == std::string::npos ? id : id.substr(colon + 1);
}

}  // namespace

Client::Client(Settings settings)
    : s_(std::move(settings)),
      log_(s_.log.WithName("crclient").WithName("yubapp")),
      watcher_log_(s_.log.WithName("crclient").WithName("watcher")) {}

Client::~Client() {
  std::vector<Run> runs;
  {
    std::lock_guard g(mu_);
    // Stopping the newest watcher is enough, since Watch has stopped each earlier one.
    if (watcher_) watcher_->Stop();
    runs = std::move(runs_);
  }
  // Joined outside the lock, so that a run still busy with a list does not hold the mutex.
  for (auto& r : runs) r.thread.join();
}

base::Result<std::unique_ptr<kube::ObjectList>> Client::List(const informer::cache::ListOptions& opts) {
  auto [ctx, cancel] = base::WithCancel(opts.stop_ch);
  base::CancelOnExit release(cancel);
  if (!s_.session) return base::Fail(base::Error::New("failed to list YUB defined entities: no plr session"));
  auto entities = s_.session->ListDefinedEntities(ctx, kTypePrefix, {{"name", s_.rdeInstanceName}});
  const auto& gvk = v1alpha1::YUBAppGVK();
  if (!entities) {
    // The id and name are empty because the failure concerns the whole list and not one entity.
    auto converted = meta::FromPLRError(gvk.group, gvk.kind, "", "", entities.error());
    return base::Fail(base::Error::Wrapping(
        fmt::format("failed to list YUB defined entities: {}", converted.Text()), converted));
  }
  if (entities->empty()) log_.Info("Get no YUB defined entities");
  std::vector<std::shared_ptr<kube::Object>> apps;
  for (const auto& e : *entities) {
    auto app = std::make_shared<v1alpha1::YUBApp>();
    if (e.Entity.get().is_discarded()) {
      log_.Error(base::Error::New("entity: " + ::yub::common::boundedjson::TooDeepText()),
                 "failed to convert entity to object", {{"id", e.ID}, {"name", e.Name}});
      continue;
    }
    try {
      // Throws on a wrong type, such as a number for productInfo. A skipped entity is absent from
      // the list, so a watcher that had it in its snapshot reports it as deleted.
      app->spec = e.Entity.get().get<v1alpha1::YUBAppSpec>();
    } catch (const std::exception& ex) {
      log_.Error(base::Error::New(ex.what()), "failed to convert entity to object", {{"id", e.ID}, {"name", e.Name}});
      continue;
    }
    log_.V(1).Info("Get YUB defined entity", {{"ID", e.ID}});
    // Made from the id and not from the entity's name, which the filter makes the same for all of
    // them.
    app->Meta().name = internal::common::ServerName(LastSegment(e.ID));
    app->Meta().namespace_ = s_.targetNamespace;
    app->Meta().uid = e.ID;
    if (app->spec.requestedDeletionDate.IsSet()) log_.Info("Property requestedDeletionDate is set", {{"ID", e.ID}});
    apps.push_back(std::move(app));
  }
  std::unique_ptr<kube::ObjectList> list = informer::cache::NewList(gvk, std::move(apps));
  return list;
}

base::Result<std::unique_ptr<kube::WatchInterface>> Client::Watch(const informer::cache::ListOptions& opts) {
  // Checked before the current watcher is stopped, so a refused call leaves that one running.
  if (s_.watchInterval <= std::chrono::nanoseconds::zero()) {
    return base::Fail(base::Error::New("plr.watchIntervals.YUBApp must be a positive duration"));
  }
  std::lock_guard g(mu_);
  // This only signals; the old thread may still be finishing, so its run stays in runs_ until a
  // later Watch or the destructor joins it.
  if (watcher_) watcher_->Stop();
  // Runs whose watcher has ended are joined here, so that they do not pile up.
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  watcher_ = std::make_shared<watcher::Watcher>(*this, opts, s_.watchInterval, watcher_log_, s_.clock);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread shares ownership of the watcher, so the caller may drop its handle during the run;
  // dropping it does not end the watch, only a stop does.
  runs_.push_back(Run{std::thread([w = watcher_, done] {
                        w->Run();
                        done->store(true);
                      }),
                      done});
  return std::unique_ptr<kube::WatchInterface>(std::make_unique<WatchHandle>(watcher_));
}

base::Status Client::Create(const base::Context&, kube::Object&) { return base::Fail(NotSupported()); }
// Success here means only that the call was accepted: the object is left as it is and nothing is
// sent.
base::Status Client::Delete(const base::Context&, kube::Object&) { return {}; }
base::Status Client::Update(const base::Context&, kube::Object&) { return {}; }
base::Status Client::UpdateStatus(const base::Context&, kube::Object&) { return {}; }

}  // namespace yub::op::internal::crclient::yubapp
