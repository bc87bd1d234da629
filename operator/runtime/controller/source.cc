#include "operator/runtime/controller/source.h"

#include <chrono>

namespace yub::op::runtime::controller {

namespace {

// Feeds an informer's notifications through the predicates to an event handler.
class InformerAdapter : public kube::ResourceEventHandler {
 public:
  InformerAdapter(std::shared_ptr<EventHandler> handler, std::shared_ptr<Queue> queue, Predicates predicates)
      : handler_(std::move(handler)), queue_(std::move(queue)), predicates_(std::move(predicates)) {}

  void OnAdd(const std::shared_ptr<const kube::Object>& obj) override {
    CreateEvent e{obj};
    for (auto& p : predicates_) {
      if (!p->Create(e)) return;
    }
    handler_->Create(e, *queue_);
  }
  void OnUpdate(const std::shared_ptr<const kube::Object>& old_obj,
                const std::shared_ptr<const kube::Object>& new_obj) override {
    UpdateEvent e{old_obj, new_obj};
    for (auto& p : predicates_) {
      if (!p->Update(e)) return;
    }
    handler_->Update(e, *queue_);
  }
  void OnDelete(const std::shared_ptr<const kube::Object>& obj) override {
    DeleteEvent e{obj};
    for (auto& p : predicates_) {
      if (!p->Delete(e)) return;
    }
    handler_->Delete(e, *queue_);
  }

 private:
  std::shared_ptr<EventHandler> handler_;
  std::shared_ptr<Queue> queue_;  // shared: the informer may outlive the controller
  Predicates predicates_;
};

}  // namespace

Kind::~Kind() {
  if (starter_.joinable()) starter_.join();
}

std::string Kind::String() const { return "kind source: " + gvk_.String(); }

base::Status Kind::Start(const base::Context& ctx, std::shared_ptr<EventHandler> handler,
                         std::shared_ptr<Queue> queue, Predicates predicates) {
  {
    std::lock_guard g(mu_);
    if (started_) return base::Fail(base::Errorf("{} was started more than once", String()));
    started_ = true;
  }
  auto adapter = std::make_shared<InformerAdapter>(std::move(handler), std::move(queue), std::move(predicates));
  // Getting the informer may wait for its first list: off the caller's task, so that the caller
  // bounds the wait with WaitForSync.
  starter_ = std::thread([this, ctx, adapter] {
    base::Error err;
    kube::Informer* informer = nullptr;
    if (auto inf = cache_.GetInformerForKind(ctx, gvk_); !inf) {
      err = inf.error();
    } else {
      (*inf)->AddEventHandler(adapter);
      informer = *inf;
    }
    {
      std::lock_guard g(mu_);
      start_error_ = err;
      informer_ = informer;
      informer_ready_ = true;
    }
    cv_.notify_all();
  });
  return {};
}

base::Status Kind::WaitForSync(const base::Context& ctx) {
  using namespace std::chrono_literals;
  std::unique_lock lk(mu_);
  // A source added to a controller that has not started yet starts with it.
  for (;;) {
    if (informer_ready_) {
      if (start_error_) return base::Fail(start_error_);
      if (informer_->HasSynced()) return {};
    }
    if (ctx.Done()) {
      return base::Fail(base::Errorf("timed out waiting for cache to be synced for Kind {}", gvk_.String()));
    }
    // The informer reports sync only when asked: look again every 100 ms.
    cv_.wait_for(lk, 100ms);
  }
}

}  // namespace yub::op::runtime::controller
