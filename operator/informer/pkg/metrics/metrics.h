// The metrics every generic informer keeps about its requests, queues and store: nine labelled
// vectors (namespace "informer") held in memory, and a registry of the informer's own in which a
// list-and-watch cycle registers its queue-depth gauge. Nothing serves the registry; tests gather it.
//
// The vectors are prometheus-cpp families. prometheus-cpp lacks a gauge computed at collection
// and a registry that refuses a second collector of one name or removes a collector again, so
// those two are written here (GaugeFunc, Registry). Everything is safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "operator/base/errors.h"

namespace yub::op::informer::metrics {

// A collector that can name what it collects, so a registry can refuse a duplicate.
class Collector : public prometheus::Collectable {
 public:
  // One identity per metric: the full name and the constant labels.
  virtual std::vector<std::string> Describe() const = 0;
};

// A gauge whose value is computed each time it is collected.
class GaugeFunc : public Collector {
 public:
  GaugeFunc(std::string name, std::string help, std::map<std::string, std::string> const_labels,
            std::function<double()> value);
  std::vector<prometheus::MetricFamily> Collect() const override;
  std::vector<std::string> Describe() const override;

 private:
  std::string name_, help_;
  std::map<std::string, std::string> labels_;
  std::function<double()> value_;
};

// Collectors registered by identity; gathers them all.
class Registry {
 public:
  // Fails with "duplicate metrics collector registration attempted" when a collector of one of
  // its identities is registered already.
  base::Status Register(std::shared_ptr<Collector> c);
  // As Register; a refusal is a programming error and ends the process.
  void MustRegister(std::shared_ptr<Collector> c);
  // Removes the collector; false when it was not registered.
  bool Unregister(const std::shared_ptr<Collector>& c);
  // Every family of every registered collector, sorted by name.
  std::vector<prometheus::MetricFamily> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

using Labels = std::map<std::string, std::string>;

// The informer's metric vectors. Label sets are fixed by the informer: "kind", and for the event
// counters also "event_type".
class Metrics {
  // Holds the vectors; never gathered. Declared first: the vectors live in it.
  std::unique_ptr<prometheus::Registry> store_;

 public:
  prometheus::Family<prometheus::Counter>& RequestsTotal;
  prometheus::Family<prometheus::Counter>& RequestsFailedTotal;
  prometheus::Family<prometheus::Counter>& EnqueuedEventsTotal;
  prometheus::Family<prometheus::Counter>& DuplicateKeysTotal;
  prometheus::Family<prometheus::Counter>& StoreEventsTotal;
  prometheus::Family<prometheus::Counter>& StoreErrorsTotal;
  prometheus::Family<prometheus::Gauge>& StoreItems;
  prometheus::Family<prometheus::Gauge>& HasSynced;
  prometheus::Family<prometheus::Gauge>& LastResync;

  // The registry as a source of metric families / a place to register; null without one.
  const metrics::Registry* Gatherer() const { return registry_.get(); }
  metrics::Registry* Registry() const { return registry_.get(); }

  // A new set with a new, empty registry of its own.
  friend std::unique_ptr<Metrics> NoopMetrics();
  // A new set without a registry.
  friend std::unique_ptr<Metrics> NewMetricsWithoutRegistry();

 private:
  explicit Metrics(std::shared_ptr<metrics::Registry> registry);
  std::shared_ptr<metrics::Registry> registry_;
};

std::unique_ptr<Metrics> NoopMetrics();
std::unique_ptr<Metrics> NewMetricsWithoutRegistry();

}  // namespace yub::op::informer::metrics
