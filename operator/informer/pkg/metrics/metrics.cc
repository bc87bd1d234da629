/*
 * Implements a value-on-demand gauge, a registry of collectors, and the informer's set of counter
 * and gauge families. The families are created inside a private prometheus store, while the
 * registry attached to the same object starts out separate from them, so gathering it yields just
 * what was registered there by hand. A collector enters through Register, which compares
 * identities from Describe, and leaves through Unregister; Gather asks the collectors present for
 * their families. The registry's mutex guards the collector list, not the collecting itself.
 */
#include "operator/informer/pkg/metrics/metrics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace yub::op::informer::metrics {

GaugeFunc::GaugeFunc(std::string name, std::string help, std::map<std::string, std::string> const_labels,
                     std::function<double()> value)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(const_labels)),
      value_(std::move(value)) {}

// Builds a fresh family holding one metric on every call. The callback runs here, on the gathering
// thread; an empty callback reports 0.
std::vector<prometheus::MetricFamily> GaugeFunc::Collect() const {
  prometheus::MetricFamily f;
  f.name = name_;
  f.help = help_;
  f.type = prometheus::MetricType::Gauge;
  prometheus::ClientMetric m;
  for (const auto& [k, v] : labels_) m.label.push_back({k, v});
  m.gauge.value = value_ ? value_() : 0;
  f.metric.push_back(std::move(m));
  return {std::move(f)};
}

std::vector<std::string> GaugeFunc::Describe() const {
  std::string id = name_;
  // Joins name and labels into one string, with a control character as separator, so that
  // kind=Widget on informer_queue_depth gives one fixed identity. The map iterates in key order,
  // so equal label sets yield equal strings. The help text takes no part.
  for (const auto& [k, v] : labels_) id += "\x1f" + k + "=" + v;
  return {id};
}

base::Status Registry::Register(std::shared_ptr<Collector> c) {
  std::lock_guard lk(mu_);
  auto ids = c->Describe();
  // The check and the later insertion share one lock, so two threads registering twins cannot both
  // pass. Describe runs under that lock and must not call back into this registry.
  for (const auto& have : collectors_) {
    if (have == c) return base::Fail(base::Error::New("duplicate metrics collector registration attempted"));
    for (const auto& id : have->Describe()) {
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
        return base::Fail(base::Error::New("duplicate metrics collector registration attempted"));
      }
    }
  }
  collectors_.push_back(std::move(c));
  return {};
}

void Registry::MustRegister(std::shared_ptr<Collector> c) {
  if (auto r = Register(std::move(c)); !r) {
    std::fprintf(stderr, "panic: %s\n", r.error().Text().c_str());
    std::abort();
  }
}

bool Registry::Unregister(const std::shared_ptr<Collector>& c) {
  std::lock_guard lk(mu_);
  // Matches by pointer, not by identity: a different collector with the same name and labels does
  // not remove the registered one.
  auto it = std::find(collectors_.begin(), collectors_.end(), c);
  if (it == collectors_.end()) return false;
  collectors_.erase(it);
  return true;
}

std::vector<prometheus::MetricFamily> Registry::Gather() const {
  // Copying the pointers lets Collect run without the lock, so a value callback may take its time
  // or use the registry. A collector unregistered meanwhile stays alive through the copy and may
  // still appear in this result.
  std::vector<std::shared_ptr<Collector>> cs;
  {
    std::lock_guard lk(mu_);
    cs = collectors_;
  }
  std::vector<prometheus::MetricFamily> out;
  for (const auto& c : cs) {
    for (auto& f : c->Collect()) out.push_back(std::move(f));
  }
  // Families of equal name are not merged; the stable sort leaves them in registration order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

namespace {

prometheus::Family<prometheus::Counter>& Counter(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(std::string("informer_") + name).Help(help).Register(r);
}
prometheus::Family<prometheus::Gauge>& Gauge(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(std::string("informer_") + name).Help(help).Register(r);
}

}  // namespace

// The family references point into store_, so store_ has to be built before them and must live as
// long as they are used.
Metrics::Metrics(std::shared_ptr<metrics::Registry> registry)
    : store_(std::make_unique<prometheus::Registry>()),
      RequestsTotal(Counter(*store_, "requests_total", "Counts total requests (list or watch) made by the informer")),
      RequestsFailedTotal(Counter(*store_, "requests_failed_total",
                                  "Counts total failed requests (list or watch) made by the informer")),
      EnqueuedEventsTotal(Counter(*store_, "enqueued_events_total",
                                  "Counts total events enqueued (not a gauge of queue depth)")),
      DuplicateKeysTotal(Counter(*store_, "duplicate_keys_total", "Counts duplicate keys encountered")),
      StoreEventsTotal(Counter(*store_, "store_events_total", "Counts total events processed by the store")),
      StoreErrorsTotal(Counter(*store_, "store_errors_total",
                               "Counts total errors when attempting to store an event")),
      StoreItems(Gauge(*store_, "store_items", "Gauge of items currently in the store")),
      HasSynced(Gauge(*store_, "has_synced",
                      "Boolean gauge representing whether the informer has completed its initial sync")),
      LastResync(Gauge(*store_, "last_resync", "Timestamp of the last resync attempt")),
      registry_(std::move(registry)) {}

std::unique_ptr<Metrics> NoopMetrics() {
  // The constructor is private and open to this friend, which is why std::make_unique cannot be
  // used here.
  return std::unique_ptr<Metrics>(new Metrics(std::make_shared<metrics::Registry>()));
}

std::unique_ptr<Metrics> NewMetricsWithoutRegistry() {
  return std::unique_ptr<Metrics>(new Metrics(nullptr));
}

}  // namespace yub::op::informer::metrics
