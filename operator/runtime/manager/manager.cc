/*
 * Builds a manager from its options and carries one run of it from startup to an ordered stop. New
 * checks the options, then creates the mapper, direct reader, cache, client and bound listeners,
 * in an order where later parts use earlier ones. Start serves the listeners, starts the cache,
 * launches the runnables on detached threads, blocks until the run context ends and then unwinds.
 * The manager's mutex guards the checks, the runnable list and the started and elected flags; a
 * separate shared run state counts live runnables and keeps the first error.
 */
#include "operator/runtime/manager/manager.h"

#include <httplib.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "operator/kube/discovery.h"
#include "operator/kube/rest.h"
#include "operator/runtime/client/cached_client.h"
#include "operator/runtime/client/cluster_cache.h"
#include "operator/runtime/manager/leader_election.h"

namespace yub::op::runtime::manager {

using namespace std::chrono_literals;

Checker Ping() {
  return [] { return base::Status{}; };
}

base::Result<std::shared_ptr<kube::RESTMapper>> DefaultMapperProvider(const kube::RestConfig& config) {
  auto rest = kube::RestClient::New(config);
  if (!rest) return base::Fail(rest.error());
  std::shared_ptr<kube::RestClient> transport = *rest;
  auto first = kube::DiscoverResources(base::Context::Background(), *transport);
  if (!first) return base::Fail(first.error());
  // The first read is the one just made; later ones ask the server again.
  auto pending = std::make_shared<std::optional<std::vector<kube::APIResource>>>(std::move(*first));
  // Copies of the lambda share one pending list and one mutex, so the first discovery result is
  // handed out once. The lock is released before the server is asked again.
  auto mu = std::make_shared<std::mutex>();
  return std::make_shared<kube::DynamicRESTMapper>(
      [transport, pending, mu]() -> base::Result<std::vector<kube::APIResource>> {
        {
          std::lock_guard g(*mu);
          if (*pending) {
            auto r = std::move(**pending);
            // Moving the list out leaves the optional engaged; without the reset the next call
            // would return the moved-from list instead of asking the server.
            pending->reset();
            return r;
          }
        }
        return kube::DiscoverResources(base::Context::Background(), *transport);
      });
}

NewClientFunc DefaultNewClient() {
  return [](kube::Cache& cache, const kube::RestConfig& config, const kube::ClientOptions& opts,
            const std::vector<kube::GroupVersionKind>& uncached) -> base::Result<std::unique_ptr<kube::Client>> {
    auto direct = kube::NewClient(config, opts);
    if (!direct) return base::Fail(direct.error());
    // The cache is passed by reference and stays owned by the manager, while the direct client is
    // handed over.
    return std::make_unique<client::CachedClient>(cache, std::move(*direct), uncached);
  };
}

NewCacheFunc DefaultNewCache() {
  return [](const kube::RestConfig& config, const CacheOptions& o) {
    return client::NewClusterCache(config, {o.scheme, o.mapper, o.resync, o.namespace_, o.log, o.sync_timeout});
  };
}

namespace {

struct BindAddress {
  std::string host;
  int port = 0;
};

base::Result<BindAddress> ParseBindAddress(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Fail(base::Errorf("invalid bind address \"{}\": missing port", addr));
  BindAddress b;
  b.host = addr.substr(0, colon);
  if (b.host.size() >= 2 && b.host.front() == '[' && b.host.back() == ']') b.host = b.host.substr(1, b.host.size() - 2);
  if (b.host.empty()) b.host = "0.0.0.0";
  const std::string port = addr.substr(colon + 1);
  // The length and digit tests come before stoi, which would throw on empty, non-numeric or huge
  // text. "65536" passes them and is refused by the range test; "0" is accepted and means any free
  // port.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return base::Fail(base::Errorf("invalid bind address \"{}\": bad port", addr));
  }
  b.port = std::stoi(port);
  return b;
}

bool Off(const std::string& addr) { return addr.empty() || addr == "0"; }

// "/healthz": every check; "/healthz/<name>": that one.
void ServeChecks(httplib::Server& server, const std::string& path, std::function<std::map<std::string, Checker>()> checks) {
  // The checks are fetched on each request, so one added after the server started is included.
  // With no checks at all the answer is 200.
  server.Get(path, [checks, path](const httplib::Request&, httplib::Response& res) {
    std::string body;
    bool failed = false;
    for (const auto& [name, check] : checks()) {
      if (auto s = check(); !s) {
        failed = true;
        // The combined report names the failing check but not its error; the route for a single
        // check below does return the error text.
        body += "[-]" + name + " failed: reason withheld\n";
      } else {
        body += "[+]" + name + " ok\n";
      }
    }
    if (failed) {
      res.status = 500;
      // With "/healthz" the slash is dropped, so the last line reads "healthz check failed".
      res.set_content(body + path.substr(1) + " check failed", "text/plain; charset=utf-8");
    } else {
      res.status = 200;
      res.set_content("ok", "text/plain; charset=utf-8");
    }
  });
  // The capture group matches one path segment and becomes the name looked up in the map; an
  // unknown name gets 404.
  server.Get(path + "/([^/]+)", [checks](const httplib::Request& req, httplib::Response& res) {
    auto all = checks();
    auto it = all.find(req.matches[1].str());
    if (it == all.end()) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain; charset=utf-8");
      return;
    }
    if (auto s = it->second(); !s) {
      res.status = 500;
      res.set_content("internal server error: " + s.error().Text(), "text/plain; charset=utf-8");
      return;
    }
    res.status = 200;
    res.set_content("ok", "text/plain; charset=utf-8");
  });
}

}  // namespace

// One HTTP listener, bound at construction, served on a task of its own by Serve.
struct ManagerListener {
  httplib::Server server;
  std::string address;  // as bound
  std::thread thread;

  base::Status Bind(const std::string& addr, const char* what) {
    server.set_tcp_nodelay(true);  // scrapers keep their connections
    auto b = ParseBindAddress(addr);
    if (!b) return base::Fail(b.error());
    int port = b->port;
    if (port == 0) {
      port = server.bind_to_any_port(b->host);
      if (port < 0) return base::Fail(base::Errorf("{} server: listen tcp {}: bind failed", what, addr));
    } else if (!server.bind_to_port(b->host, port)) {
      return base::Fail(base::Errorf("{} server: listen tcp {}: bind: address already in use", what, addr));
    }
    address = (b->host == "0.0.0.0" ? std::string("127.0.0.1") : b->host) + ":" + std::to_string(port);
    return {};
  }
  void Serve() {
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  void Stop() {
    server.stop();
    // The joinable test covers a listener that was not served and a second Stop, since Start stops
    // the listeners and the destructor calls Stop again.
    if (thread.joinable()) thread.join();
  }
  ~ManagerListener() { Stop(); }
};

struct Manager::Servers {
  std::unique_ptr<ManagerListener> metrics, health;
};

base::Result<std::unique_ptr<Manager>> Manager::New(const kube::RestConfig& config, Options options) {
  // The constructor is private, so make_unique can't be used here. Each early return below
  // destroys whatever has been built so far.
  std::unique_ptr<Manager> m(new Manager());
  m->config_ = config;
  if (!options.scheme) {
    auto s = std::make_shared<kube::Scheme>();
    if (auto a = kube::AddBuiltinTypes(*s); !a) return base::Fail(a.error());
    options.scheme = s;
  }
  if (!options.mapper_provider) options.mapper_provider = DefaultMapperProvider;
  if (!options.new_client) options.new_client = DefaultNewClient();
  if (!options.clock) options.clock = workqueue::RealClock();
  if (options.leader_election) {
    if (options.leader_election_id.empty()) {
      return base::Fail(base::Error::New("LeaderElectionID must be configured"));
    }
    if (options.leader_election_resource_lock != "leases") {
      return base::Fail(base::Errorf("unsupported leader election resource lock \"{}\": only \"leases\"",
                                     options.leader_election_resource_lock));
    }
    // These checks enforce lease duration > renew deadline > retry period > 0. With the defaults
    // 15, 10 and 2 s, a leader gives up after 10 s without a renewal, before others may take over
    // at 15 s, and has several tries within that time.
    if (options.lease_duration <= options.renew_deadline) {
      return base::Fail(base::Error::New("leaseDuration must be greater than renewDeadline"));
    }
    if (options.renew_deadline <= options.retry_period) {
      return base::Fail(base::Error::New("renewDeadline must be greater than retryPeriod"));
    }
    if (options.retry_period <= std::chrono::milliseconds::zero()) {
      return base::Fail(base::Error::New("retryPeriod must be greater than zero"));
    }
    // An explicit namespace wins, then the configuration's; with neither there is nowhere to put
    // the Lease and creation fails.
    if (options.leader_election_namespace.empty()) options.leader_election_namespace = config.namespace_;
    if (options.leader_election_namespace.empty()) {
      return base::Fail(base::Error::New(
          "unable to find leader election namespace: not running in-cluster, please specify LeaderElectionNamespace"));
    }
    if (options.leader_election_identity.empty()) options.leader_election_identity = DefaultIdentity();
  }
  if (!options.new_cache) options.new_cache = DefaultNewCache();

  // The mapper comes first because the client options and the cache options below both carry it.
  auto mapper = options.mapper_provider(config);
  if (!mapper) return base::Fail(mapper.error());
  m->mapper_ = *mapper;
  kube::ClientOptions client_opts{options.scheme, m->mapper_, options.logger.WithName("client")};
  // A direct client that bypasses the cache; Start also uses it for the Lease.
  auto reader = kube::NewClient(config, client_opts);
  if (!reader) return base::Fail(reader.error());
  m->api_reader_ = std::move(*reader);

  auto cache = options.new_cache(config, CacheOptions{options.scheme, m->mapper_, options.sync_period,
                                                      options.cache_namespace, options.logger,
                                                      options.cache_sync_timeout});
  if (!cache) return base::Fail(cache.error());
  m->cache_ = std::move(*cache);
  auto client = options.new_client(*m->cache_, config, client_opts, options.client_disable_cache_for);
  if (!client) return base::Fail(client.error());
  m->client_ = std::move(*client);

  m->registry_ = std::make_shared<prometheus::Registry>();
  m->controller_metrics_ = std::make_shared<controller::Metrics>(*m->registry_);
  m->servers_ = std::make_unique<Servers>();
  if (!Off(options.metrics_bind_address)) {
    auto l = std::make_unique<ManagerListener>();
    // Binding here rather than in Start makes a bad or occupied address fail the creation, and
    // lets MetricsAddress report the real port before the run begins.
    if (auto s = l->Bind(options.metrics_bind_address, "metrics"); !s) return base::Fail(s.error());
    // The handler keeps its own reference to the registry and collects the values anew on each
    // scrape.
    l->server.Get("/metrics", [reg = m->registry_](const httplib::Request&, httplib::Response& res) {
      res.set_content(prometheus::TextSerializer().Serialize(reg->Collect()), "text/plain; version=0.0.4; charset=utf-8");
    });
    m->servers_->metrics = std::move(l);
  }
  if (!Off(options.health_probe_bind_address)) {
    auto l = std::make_unique<ManagerListener>();
    if (auto s = l->Bind(options.health_probe_bind_address, "health probe"); !s) return base::Fail(s.error());
    Manager* self = m.get();
    // The map is copied under the lock and the checks run after its release, so a slow check
    // doesn't hold up the manager and a check may call methods that take the same lock. The raw
    // pointer stays valid when the unique_ptr is moved to the caller.
    ServeChecks(l->server, options.liveness_endpoint_name, [self] {
      std::lock_guard g(self->mu_);
      return self->healthz_;
    });
    ServeChecks(l->server, options.readiness_endpoint_name, [self] {
      std::lock_guard g(self->mu_);
      return self->readyz_;
    });
    m->servers_->health = std::move(l);
  }
  // Moved last, since the steps above still read options.
  m->options_ = std::move(options);
  return m;
}

// Members are destroyed in reverse order of declaration, so without the explicit reset the check
// maps and the mutex would go while the health handlers could still use them.
Manager::~Manager() {
  // The servers go first: their handlers read the checks.
  servers_.reset();
}

std::string Manager::MetricsAddress() const { return servers_->metrics ? servers_->metrics->address : ""; }
std::string Manager::HealthProbeAddress() const { return servers_->health ? servers_->health->address : ""; }

bool Manager::IsLeader() const {
  std::lock_guard g(mu_);
  return elected_;
}

bool Manager::WaitElected(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // The wait releases the mutex and tests the flag again on each wakeup. Shutdown doesn't notify,
  // so a waiter that is not elected stays until the limit.
  return elected_cv_.wait_for(lk, limit, [this] { return elected_; });
}

base::Status Manager::ClaimControllerName(const std::string& name) {
  std::lock_guard g(mu_);
  if (!controller_names_.insert(name).second) {
    return base::Fail(base::Errorf("controller with name {} already exists. Controller names must be unique to avoid multiple controllers reporting to the same metric", name));
  }
  return {};
}

base::Status Manager::Add(std::shared_ptr<Runnable> runnable) {
  std::lock_guard g(mu_);
  // Start sets the flag and copies the list under this same lock, so a runnable is either in that
  // copy or refused here.
  if (started_) return base::Fail(base::Error::New("cannot add a runnable to a manager that has started"));
  runnables_.push_back(std::move(runnable));
  return {};
}

base::Status Manager::AddCheck(std::map<std::string, Checker>& checks, const std::string& name, Checker check) {
  std::lock_guard g(mu_);
  // A duplicate is refused and the first check stays in place. Unlike runnables, checks may be
  // added after the start.
  if (checks.count(name)) return base::Fail(base::Errorf("check {} already exists", name));
  checks[name] = std::move(check);
  return {};
}

base::Status Manager::AddHealthzCheck(const std::string& name, Checker check) {
  return AddCheck(healthz_, name, std::move(check));
}
base::Status Manager::AddReadyzCheck(const std::string& name, Checker check) {
  return AddCheck(readyz_, name, std::move(check));
}

// Shared by the manager and the tasks of its runnables, so that a runnable that outlives the
// grace period keeps what it touches: the state of the run and what the manager lends its
// runnables (a controller reads the cache and counts into the registry until its task ends).
struct Manager::RunState {
  std::shared_ptr<kube::WithWatch> api_reader;
  std::shared_ptr<kube::Cache> cache;
  std::shared_ptr<kube::Client> client;
  std::shared_ptr<prometheus::Registry> registry;
  std::shared_ptr<controller::Metrics> controller_metrics;
  std::shared_ptr<const kube::Scheme> scheme;
  std::shared_ptr<kube::RESTMapper> mapper;

  // Guards the running count and the first error.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  base::Error first_error;
  std::function<void()> cancel;

  void Fail(const base::Error& e) {
    {
      std::lock_guard g(mu);
      // Later errors are dropped, as they are often mere results of the cancellation that the
      // first one caused.
      if (!first_error) first_error = e;
    }
    cancel();
  }
  void Launch(std::shared_ptr<Runnable> r, const base::Context& ctx, std::shared_ptr<RunState> self) {
    {
      std::lock_guard g(mu);
      // Counted before the thread exists; otherwise the shutdown wait could see zero while a task
      // was about to begin.
      ++running;
    }
    std::thread([r = std::move(r), ctx, self = std::move(self)]() mutable {
      auto s = r->Start(ctx);
      r.reset();  // the manager may be gone once it has seen this task end
      // The error is stored before the count drops, so once Start sees zero it also sees this
      // error. A runnable that returns success early simply ends, and the manager runs on.
      if (!s) self->Fail(s.error());
      {
        std::lock_guard g(self->mu);
        --self->running;
      }
      self->cv.notify_all();
    }).detach();
  }
};

base::Status Manager::Start(const base::Context& ctx) {
  std::vector<std::shared_ptr<Runnable>> runnables;
  {
    std::lock_guard g(mu_);
    if (started_) return base::Fail(base::Error::New("manager already started"));
    // Not cleared when the run ends, so a manager can't be started twice.
    started_ = true;
    runnables = runnables_;
  }
  const base::Logger& log = options_.logger;
  auto [run_ctx, cancel_run] = base::WithCancel(ctx);
  // Derived from the background context and not from ctx, so the cache keeps running while the
  // runnables wind down; it ends only at cancel_cache below.
  auto [cache_ctx, cancel_cache] = base::WithCancel(base::Context::Background());
  auto st = std::make_shared<RunState>();
  st->api_reader = api_reader_;
  st->cache = cache_;
  st->client = client_;
  st->registry = registry_;
  st->controller_metrics = controller_metrics_;
  st->scheme = options_.scheme;
  st->mapper = mapper_;
  st->cancel = cancel_run;

  if (servers_->metrics) {
    log.Info("Starting metrics server", {{"bindAddress", servers_->metrics->address}});
    servers_->metrics->Serve();
  }
  if (servers_->health) {
    log.Info("starting server", {{"kind", "health probe"}, {"addr", servers_->health->address}});
    servers_->health->Serve();
  }

  std::thread cache_thread([this, cache_ctx = cache_ctx, st] {
    if (auto s = cache_->Start(cache_ctx); !s) st->Fail(s.error());
  });
  // A false result with the run context already ended comes from a stop or an earlier failure, so
  // no further error is recorded. Otherwise Fail cancels the run, and control still goes through
  // the ordinary shutdown.
  if (!cache_->WaitForCacheSync(run_ctx) && !run_ctx.Done()) st->Fail(base::Error::New("failed to wait for caches to sync"));

  for (auto& r : runnables) {
    if (!r->NeedLeaderElection()) st->Launch(r, run_ctx, st);
  }
  // Captures the local list by reference, which works because the elector thread is joined before
  // Start returns. The flag is set after the launches, so a waiter told of the election finds
  // their threads already created.
  auto lead = [this, &runnables, st, run_ctx = run_ctx] {
    for (auto& r : runnables) {
      if (r->NeedLeaderElection()) st->Launch(r, run_ctx, st);
    }
    {
      std::lock_guard g(mu_);
      elected_ = true;
    }
    elected_cv_.notify_all();
  };

  std::thread elector_thread;
  if (options_.leader_election) {
    // Filled by position, so the order must match the struct's fields. The three strings and the
    // three durations are neighbours of the same type, and a swap would still compile.
    LeaderElectionConfig lc{&*api_reader_,
                            options_.leader_election_namespace,
                            options_.leader_election_id,
                            options_.leader_election_identity,
                            options_.lease_duration,
                            options_.renew_deadline,
                            options_.retry_period,
                            options_.clock,
                            log.WithName("leaderelection")};
    elector_thread = std::thread([lc, lead, st, run_ctx = run_ctx] {
      LeaderElector elector(lc);
      // False means the context ended while waiting for the Lease, which is no error.
      if (!elector.Acquire(run_ctx)) return;
      lead();
      // Losing the Lease cancels the shared run context, so runnables that don't need election
      // stop too.
      if (auto s = elector.Renew(run_ctx); !s) st->Fail(s.error());
    });
  } else if (!run_ctx.Done()) {
    // Without election this process leads at once, unless the run has already been cancelled.
    lead();
  }

  // Returns when the caller's context ends or when Fail cancels the run.
  run_ctx.Wait();
  log.Info("Stopping and waiting for non leader election runnables");
  cancel_run();
  // Joined before the count is examined: the elector might just have won and be launching
  // runnables, which would raise the count after it was seen at zero.
  if (elector_thread.joinable()) elector_thread.join();

  base::Error err;
  {
    std::unique_lock lk(st->mu);
    auto all_done = [&] { return st->running == 0; };
    // A negative timeout waits without limit; zero tests the count once and goes on. A timeout of
    // 1500 ms is reported as 1.5s.
    if (options_.graceful_shutdown_timeout < 0ms) {
      st->cv.wait(lk, all_done);
    } else if (!st->cv.wait_for(lk, options_.graceful_shutdown_timeout, all_done)) {
      err = base::Errorf("failed waiting for all runnables to end within grace period of {}s: context deadline exceeded",
                         std::chrono::duration<double>(options_.graceful_shutdown_timeout).count());
    }
    // A runnable's or the cache's error takes precedence over the timeout, being the likelier
    // cause of the stop.
    if (st->first_error) err = st->first_error;
  }
  log.Info("Stopping and waiting for caches");
  // Only now, so that runnables could read the cache while stopping. One that outstays the grace
  // period finds it stopped, but the object lives on through the shared run state.
  cancel_cache();
  cache_thread.join();
  log.Info("Stopping and waiting for HTTP servers");
  // The servers stop last, so probes and metrics are still answered while the runnables and the
  // cache shut down.
  if (servers_->metrics) servers_->metrics->Stop();
  if (servers_->health) servers_->health->Stop();
  {
    std::lock_guard g(mu_);
    elected_ = false;
  }
  log.Info("Wait completed, proceeding to shutdown the manager");
  if (err) return base::Fail(err);
  return {};
}

}  // namespace yub::op::runtime::manager
