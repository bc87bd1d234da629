// The manager runs a program's controllers against one API server: it builds the shared cache
// and client (through replaceable factories), serves health probes and metrics, runs the
// runnables added to it (controllers among them) once its cache has started, and, with leader
// election on, runs those that need it only while it holds the Lease. The first runnable error,
// or a lost Lease, stops it with that error; the end of Start's context stops it in order:
// runnables first (each given the graceful-shutdown time), then the cache, then the servers.
//
//   auto mgr = Manager::New(config, options);          // discovery, cache, client, listeners
//   Builder(**mgr).For(kube::ConfigMap()).Complete(reconciler);
//   (*mgr)->AddHealthzCheck("healthz", Ping());
//   auto s = (*mgr)->Start(SetupSignalHandler());     // blocks
//
// Members are safe from any thread; Start is called once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <prometheus/registry.h>

#include "operator/base/context.h"
#include "operator/base/log.h"
#include "operator/kube/cache.h"
#include "operator/kube/client.h"
#include "operator/kube/config.h"
#include "operator/kube/scheme.h"
#include "operator/runtime/controller/controller.h"
#include "operator/runtime/workqueue/rate_limiter.h"

namespace yub::op::runtime::manager {

// What the cache factory is given.
struct CacheOptions {
  std::shared_ptr<const kube::Scheme> scheme;
  std::shared_ptr<kube::RESTMapper> mapper;
  std::optional<std::chrono::milliseconds> resync;  // the informers' resync period (sync period)
  std::string namespace_;                            // only this namespace; empty: all
  base::Logger log;
  // How long a read waits for its kind's first sync (the controllers' cache-sync limit).
  std::optional<std::chrono::milliseconds> sync_timeout;
};

using NewCacheFunc =
    std::function<base::Result<std::unique_ptr<kube::Cache>>(const kube::RestConfig&, const CacheOptions&)>;
// Given the manager's cache, the configuration, the client options and the kinds whose reads must
// bypass the cache.
using NewClientFunc = std::function<base::Result<std::unique_ptr<kube::Client>>(
    kube::Cache&, const kube::RestConfig&, const kube::ClientOptions&, const std::vector<kube::GroupVersionKind>&)>;
using MapperProvider = std::function<base::Result<std::shared_ptr<kube::RESTMapper>>(const kube::RestConfig&)>;

// A dynamic REST mapper that reads discovery once now, so an unreachable API server fails the
// manager's creation rather than its first reconcile.
base::Result<std::shared_ptr<kube::RESTMapper>> DefaultMapperProvider(const kube::RestConfig& config);
// The cache-backed client over a direct client of the configuration.
NewClientFunc DefaultNewClient();
// Informers over the API server's list and watch of each kind (the cluster cache).
NewCacheFunc DefaultNewCache();

struct Options {
  std::shared_ptr<const kube::Scheme> scheme;  // the built-in kinds when null
  MapperProvider mapper_provider;              // DefaultMapperProvider when null
  NewCacheFunc new_cache;                      // DefaultNewCache when null
  NewClientFunc new_client;                    // DefaultNewClient when null
  std::vector<kube::GroupVersionKind> client_disable_cache_for;
  base::Logger logger;

  std::optional<std::chrono::milliseconds> sync_period;
  std::string cache_namespace;

  // "host:port" (an empty host: every address; port 0: any free port); "0" turns it off.
  std::string metrics_bind_address = ":8080";
  // Empty or "0": no health probe server.
  std::string health_probe_bind_address;
  std::string readiness_endpoint_name = "/readyz";
  std::string liveness_endpoint_name = "/healthz";

  bool leader_election = false;
  std::string leader_election_id;         // the Lease's name
  std::string leader_election_namespace;  // the configuration's namespace when empty
  std::string leader_election_resource_lock = "leases";
  std::string leader_election_identity;   // hostname and a random suffix when empty
  std::chrono::milliseconds lease_duration{std::chrono::seconds(15)};
  std::chrono::milliseconds renew_deadline{std::chrono::seconds(10)};
  std::chrono::milliseconds retry_period{std::chrono::seconds(2)};

  // How long the runnables may take to stop; negative: no limit.
  std::chrono::milliseconds graceful_shutdown_timeout{std::chrono::seconds(30)};

  // Defaults for the controllers built on this manager.
  std::map<std::string, int> group_kind_concurrency;  // "Kind.group" -> workers
  std::optional<std::chrono::milliseconds> cache_sync_timeout;

  std::shared_ptr<workqueue::Clock> clock;  // leader election and work queues; real when null
};

class Runnable {
 public:
  virtual ~Runnable() = default;
  // Runs until ctx ends; an error stops the manager.
  virtual base::Status Start(const base::Context& ctx) = 0;
  // Runs only while the manager leads (when leader election is on).
  virtual bool NeedLeaderElection() const { return true; }
};

class RunnableFunc : public Runnable {
 public:
  explicit RunnableFunc(std::function<base::Status(const base::Context&)> fn, bool need_leader_election = true)
      : fn_(std::move(fn)), need_(need_leader_election) {}
  base::Status Start(const base::Context& ctx) override { return fn_(ctx); }
  bool NeedLeaderElection() const override { return need_; }

 private:
  std::function<base::Status(const base::Context&)> fn_;
  bool need_;
};

// A named health or readiness check; an error is a failing check.
using Checker = std::function<base::Status()>;
// Always healthy.
Checker Ping();

class Manager {
 public:
  static base::Result<std::unique_ptr<Manager>> New(const kube::RestConfig& config, Options options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Status Add(std::shared_ptr<Runnable> runnable);
  base::Status AddHealthzCheck(const std::string& name, Checker check);
  base::Status AddReadyzCheck(const std::string& name, Checker check);
  // Blocks until ctx ends (success, after an orderly stop) or the manager fails.
  base::Status Start(const base::Context& ctx);

  kube::Client& GetClient() { return *client_; }
  kube::Cache& GetCache() { return *cache_; }
  // A client that always asks the API server.
  kube::WithWatch& GetAPIReader() { return *api_reader_; }
  const kube::Scheme& GetScheme() const { return *options_.scheme; }
  std::shared_ptr<const kube::Scheme> GetSchemePtr() const { return options_.scheme; }
  kube::RESTMapper& GetRESTMapper() { return *mapper_; }
  const kube::RestConfig& GetConfig() const { return config_; }
  const base::Logger& GetLogger() const { return options_.logger; }
  const Options& GetOptions() const { return options_; }
  prometheus::Registry& GetMetricsRegistry() { return *registry_; }
  std::shared_ptr<controller::Metrics> GetControllerMetrics() { return controller_metrics_; }

  // "127.0.0.1:port" as bound; empty when off.
  std::string MetricsAddress() const;
  std::string HealthProbeAddress() const;
  // This candidate's identity in the Lease.
  const std::string& Identity() const { return options_.leader_election_identity; }
  // True once the runnables that need leader election run.
  bool IsLeader() const;
  // Waits (at most `limit`) to lead; false when the limit passed.
  bool WaitElected(std::chrono::milliseconds limit) const;

  // Controller names are unique within a manager.
  base::Status ClaimControllerName(const std::string& name);

 private:
  struct Servers;
  struct RunState;
  Manager() = default;
  base::Status AddCheck(std::map<std::string, Checker>& checks, const std::string& name, Checker check);

  kube::RestConfig config_;
  Options options_;
  std::shared_ptr<kube::RESTMapper> mapper_;
  // Shared with the tasks of the runnables: one that outstays the grace period may outlive the manager.
  std::shared_ptr<kube::WithWatch> api_reader_;
  std::shared_ptr<kube::Cache> cache_;
  std::shared_ptr<kube::Client> client_;
  std::shared_ptr<prometheus::Registry> registry_;
  std::shared_ptr<controller::Metrics> controller_metrics_;
  std::unique_ptr<Servers> servers_;

  mutable std::mutex mu_;
  mutable std::condition_variable elected_cv_;
  bool started_ = false;
  bool elected_ = false;
  std::vector<std::shared_ptr<Runnable>> runnables_;
  std::map<std::string, Checker> healthz_, readyz_;
  std::set<std::string> controller_names_;
};

}  // namespace yub::op::runtime::manager
