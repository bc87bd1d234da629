/*
 * Runs a reconciler on requests taken from a rate-limited queue. Sources feed the queue through
 * their handlers: those given to Watch before Start wait in pending_, later ones start at once
 * under the run context. Start launches the pending sources, waits for those that sync, and only
 * then starts the workers, so first reconciles do not meet half-filled caches. It then blocks
 * until its context ends, shuts the queue and joins the workers. Each outcome in ProcessNext
 * decides whether and when the request returns.
 */
#include "operator/runtime/controller/controller.h"

#include <exception>

namespace yub::op::runtime::controller {

// The families are shared by all controllers using this registry object; each controller adds its
// own series, told apart by the "name" or "controller" label.
Metrics::Metrics(prometheus::Registry& registry)
    : reconcile_total(prometheus::BuildCounter()
                          .Name("controller_runtime_reconcile_total")
                          .Help("Total number of reconciliations per controller")
                          .Register(registry)),
      reconcile_errors(prometheus::BuildCounter()
                           .Name("controller_runtime_reconcile_errors_total")
                           .Help("Total number of reconciliation errors per controller")
                           .Register(registry)),
      queue_depth(prometheus::BuildGauge().Name("workqueue_depth").Help("Current depth of workqueue").Register(registry)),
      queue_adds(prometheus::BuildCounter()
                     .Name("workqueue_adds_total")
                     .Help("Total number of adds handled by workqueue")
                     .Register(registry)),
      queue_retries(prometheus::BuildCounter()
                        .Name("workqueue_retries_total")
                        .Help("Total number of retries handled by workqueue")
                        .Register(registry)) {}

// Only the name and the reconciler are required. A worker count of zero or less becomes 1, since
// without workers nothing would drain the queue.
base::Result<std::unique_ptr<Controller>> Controller::New(std::string name, std::shared_ptr<Reconciler> reconciler,
                                                          Options options, base::Logger log) {
  if (name.empty()) return base::Fail(base::Error::New("must specify Name for Controller"));
  if (!reconciler) return base::Fail(base::Error::New("must specify Reconciler"));
  if (options.max_concurrent_reconciles <= 0) options.max_concurrent_reconciles = 1;
  // The clock comes before the rate limiter, whose default is built on it, and both before the
  // queue that takes them.
  if (!options.clock) options.clock = workqueue::RealClock();
  if (!options.rate_limiter) options.rate_limiter = workqueue::DefaultControllerRateLimiter<Request>(options.clock);

  std::unique_ptr<Controller> c(new Controller());
  c->log_ = log.WithValues({{"controller", name}});
  if (!options.log_constructor) {
    options.log_constructor = [l = c->log_](const Request& r) { return l.WithValues({{"request", r.String()}}); };
  }
  workqueue::QueueHooks hooks;
  if (auto m = options.metrics) {
    auto& depth = m->queue_depth.Add({{"name", name}});
    auto& adds = m->queue_adds.Add({{"name", name}});
    auto& retries = m->queue_retries.Add({{"name", name}});
    // The hooks hold references into the metric families, so the metrics must live as long as the
    // queue.
    hooks.depth = [&depth](std::size_t d) { depth.Set(static_cast<double>(d)); };
    hooks.add = [&adds] { adds.Increment(); };
    hooks.retry = [&retries] { retries.Increment(); };
    // Present from the start, so a scrape shows every controller.
    m->reconcile_errors.Add({{"controller", name}});
    for (const char* r : {"success", "error", "requeue", "requeue_after"}) {
      m->reconcile_total.Add({{"controller", name}, {"result", r}});
    }
  }
  c->queue_ = std::make_shared<workqueue::Queue<Request>>(options.rate_limiter, options.clock, std::move(hooks));
  // Moved only now, because the logger and the metric labels above still read the name.
  c->name_ = std::move(name);
  c->reconciler_ = std::move(reconciler);
  c->options_ = std::move(options);
  return c;
}

// Sources hold the queue as a shared pointer and may outlive the controller; after this they are
// left with a closed queue.
Controller::~Controller() { queue_->ShutDown(); }

base::Status Controller::Watch(std::shared_ptr<Source> source, std::shared_ptr<EventHandler> handler,
                               Predicates predicates) {
  std::unique_lock lk(mu_);
  if (!started_) {
    pending_.push_back({std::move(source), std::move(handler), std::move(predicates)});
    return {};
  }
  base::Context ctx = run_ctx_;
  // Released before the source starts, so that source code never runs under mu_. The context was
  // copied while the lock was held.
  lk.unlock();
  log_.Info("Starting EventSource", {{"source", source->String()}});
  return source->Start(ctx, std::move(handler), queue_, std::move(predicates));
}

base::Status Controller::Start(const base::Context& ctx) {
  std::vector<PendingWatch> pending;
  {
    std::lock_guard g(mu_);
    // started_ is not set back when Start ends, so a controller runs once in its life.
    if (started_) return base::Fail(base::Error::New("controller was started more than once. This is likely to be caused by being added to a manager multiple times"));
    started_ = true;
    run_ctx_ = ctx;
    // Taken in the same locked step that sets started_: a concurrent Watch either lands in this
    // batch or sees the controller started, and none is lost.
    pending.swap(pending_);
  }
  // Whatever way Start ends, no worker and no handler is left adding to a live queue.
  struct ShutQueue {
    workqueue::Queue<Request>& q;
    ~ShutQueue() { q.ShutDown(); }
  } shut{*queue_};

  // All sources start before the first wait, so their caches fill side by side.
  for (auto& w : pending) {
    log_.Info("Starting EventSource", {{"source", w.source->String()}});
    if (auto s = w.source->Start(ctx, w.handler, queue_, w.predicates); !s) return s;
  }
  log_.Info("Starting Controller");
  for (auto& w : pending) {
    auto* syncing = dynamic_cast<SyncingSource*>(w.source.get());
    if (!syncing) continue;
    // The limit applies to each source anew: three sources with a limit of two minutes may take up
    // to six minutes together.
    auto [sync_ctx, cancel] = base::WithTimeout(ctx, options_.cache_sync_timeout);
    base::CancelOnExit release(cancel);
    if (auto s = syncing->WaitForSync(sync_ctx); !s) {
      // The inner context also ends on a timeout, so the outer one is asked: a stop is a normal
      // end, a timeout an error.
      if (ctx.Done()) return {};  // stopped before it synced
      auto err = base::Wrap(s.error(), fmt::format("failed to wait for {} caches to sync", name_));
      log_.Error(err, "Could not wait for Cache to sync");
      return base::Fail(err);
    }
  }

  log_.Info("Starting workers", {{"worker count", options_.max_concurrent_reconciles}});
  std::vector<std::thread> workers;
  for (int i = 0; i < options_.max_concurrent_reconciles; ++i) {
    // The threads use this, which holds because they are joined before Start returns.
    workers.emplace_back([this, ctx] {
      while (ProcessNext(ctx)) {
      }
    });
  }
  ctx.Wait();
  log_.Info("Shutdown signal received, waiting for all workers to finish");
  // Needed before the joins: idle workers block in Get until the queue is shut, and the guard
  // above would act only after them.
  queue_->ShutDown();
  for (auto& t : workers) t.join();
  log_.Info("All workers finished");
  return {};
}

// The result has to be one of the four names set up in New, or a new series appears.
void Controller::Count(const char* result) {
  if (options_.metrics) options_.metrics->reconcile_total.Add({{"controller", name_}, {"result", result}}).Increment();
}

// Returns false only when the queue gives no more items, which ends the worker. A failed reconcile
// still returns true.
bool Controller::ProcessNext(const base::Context& ctx) {
  auto item = queue_->Get();
  if (!item) return false;
  const Request req = *item;
  const base::Logger log = options_.log_constructor(req);

  base::Result<Result> r = Result{};
  // An exception leaving a thread would end the whole process, so it becomes an error here and is
  // retried like any other.
  try {
    r = reconciler_->Reconcile(ctx, req, log);
  } catch (const std::exception& e) {
    r = base::Fail(base::Errorf("panic: {} [recovered]", e.what()));
    log.Error(r.error(), "Observed a panic in reconciler");
  } catch (...) {
    r = base::Fail(base::Error::New("panic: unknown exception [recovered]"));
    log.Error(r.error(), "Observed a panic in reconciler");
  }

  if (!r) {
    queue_->AddRateLimited(req);
    if (options_.metrics) options_.metrics->reconcile_errors.Add({{"controller", name_}}).Increment();
    Count("error");
    log.Error(r.error(), "Reconciler error");
  } else if (r->requeue_after > std::chrono::milliseconds::zero()) {
    // A planned delay is not a failure, so the retry history is dropped. This case is tested
    // before requeue: with requeue set and a delay of 30 s, the request returns after 30 s.
    queue_->Forget(req);
    queue_->AddAfter(req, r->requeue_after);
    Count("requeue_after");
  } else if (r->requeue) {
    // No Forget here, so repeated requeues keep counting with the rate limiter.
    queue_->AddRateLimited(req);
    Count("requeue");
  } else {
    queue_->Forget(req);
    Count("success");
  }
  // Every outcome above comes through here, so each Get is matched by one Done.
  queue_->Done(req);
  return true;
}

}  // namespace yub::op::runtime::controller
