// A controller: sources feed its rate-limited work queue through event handlers, and its
// workers (one by default) take requests from the queue and call the reconciler. A reconcile
// that fails, or throws, is logged and retried with the queue's back-off; a result asking for a
// requeue after a delay adds the request back after it; any other success forgets the request's
// failures. Watches may be added before Start or while the controller runs.
//
// Start blocks until its context ends; then the queue shuts down and Start returns once the
// reconciles in flight have finished. Members are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "operator/base/context.h"
#include "operator/base/log.h"
#include "operator/runtime/controller/handler.h"
#include "operator/runtime/controller/reconcile.h"
#include "operator/runtime/controller/source.h"
#include "operator/runtime/workqueue/queue.h"

namespace yub::op::runtime::controller {

// The metric families every controller of one registry shares, labelled per controller.
struct Metrics {
  explicit Metrics(prometheus::Registry& registry);
  prometheus::Family<prometheus::Counter>& reconcile_total;   // {controller, result}
  prometheus::Family<prometheus::Counter>& reconcile_errors;  // {controller}
  prometheus::Family<prometheus::Gauge>& queue_depth;         // {name}
  prometheus::Family<prometheus::Counter>& queue_adds;        // {name}
  prometheus::Family<prometheus::Counter>& queue_retries;     // {name}
};

struct Options {
  int max_concurrent_reconciles = 1;
  // The default controller rate limiter when null.
  std::shared_ptr<workqueue::RateLimiter<Request>> rate_limiter;
  // How long Start waits for the sources added before it to sync.
  std::chrono::milliseconds cache_sync_timeout{std::chrono::minutes(2)};
  // The logger of each request; by default the controller's logger with "request" set.
  std::function<base::Logger(const Request&)> log_constructor;
  std::shared_ptr<workqueue::Clock> clock;  // the real clock when null
  std::shared_ptr<Metrics> metrics;         // none when null
};

class Controller {
 public:
  static base::Result<std::unique_ptr<Controller>> New(std::string name, std::shared_ptr<Reconciler> reconciler,
                                                       Options options, base::Logger log);
  ~Controller();

  // Adds a watch; while running, its source starts at once (the caller waits for its sync).
  base::Status Watch(std::shared_ptr<Source> source, std::shared_ptr<EventHandler> handler,
                     Predicates predicates = {});
  base::Status Start(const base::Context& ctx);

  const std::string& Name() const { return name_; }
  Queue& GetQueue() { return *queue_; }
  const base::Logger& GetLogger() const { return log_; }

 private:
  struct PendingWatch {
    std::shared_ptr<Source> source;
    std::shared_ptr<EventHandler> handler;
    Predicates predicates;
  };
  Controller() = default;
  // One request from the queue; false once the queue has shut down.
  bool ProcessNext(const base::Context& ctx);
  void Count(const char* result);

  std::string name_;
  std::shared_ptr<Reconciler> reconciler_;
  Options options_;
  base::Logger log_;
  std::shared_ptr<workqueue::Queue<Request>> queue_;

  std::mutex mu_;
  bool started_ = false;
  base::Context run_ctx_;
  std::vector<PendingWatch> pending_;
};

}  // namespace yub::op::runtime::controller
