/*
 * Turns the command line and the configuration file into a running manager. Run parses the flags,
 * loads the file, has CheckOperatorConfig refuse unusable values and MergeManagerSettings lay the
 * rest over the manager's options, then builds the manager and hands it to the setup callback,
 * which adds the controller. The check has to come before the later steps, because Run
 * dereferences optional fields that it has found present. A step that fails is printed or logged
 * and ends Run with a non-zero status.
 */
#include "operator/startup.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/goduration/goduration.h"
#include "operator/api/nebrix/v1alpha1/types_json.h"
#include "operator/base/flags.h"
#include "operator/base/log_options.h"
#include "operator/informer/pkg/cache/informer.h"
#include "operator/internal/common/log.h"
#include "operator/internal/common/names.h"
#include "operator/kube/scheme.h"
#include "operator/plr_wiring.h"
#include "operator/runtime/manager/signals.h"

#ifndef YUB_OPERATOR_VERSION
// Applies only when the build defines no version itself.
#define YUB_OPERATOR_VERSION "0.0.0-0"
#endif

namespace yub::op {

namespace v1alpha1 = api::nebrix::v1alpha1;
using namespace std::chrono_literals;

namespace {

// Kind lookups (discovery) and the one direct Secret read get a time limit; watches do not.
constexpr auto kLookupTimeout = 30s;

// Cuts toward zero: 1.9 ms becomes 1 ms. A positive value that has passed a floor of 100 ms or 1 s
// cannot become zero here.
std::chrono::milliseconds Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

const std::string& BuildVersion() {
  // Built on the first call and kept until the program exits, so the returned reference stays
  // valid for callers.
  static const std::string v = YUB_OPERATOR_VERSION;
  return v;
}

namespace {

// A duration of the file: how it may be set. Zero, where allowed, keeps the default.
struct DurationRule {
  // The setting's path in the file, used to begin the error text.
  std::string field;
  std::chrono::nanoseconds value;
  bool period;                     // zero is no value for it
  std::chrono::nanoseconds floor;  // a positive value below it is refused
};

// Tests the sign first, then zero, then the floor, so each bad value gets the message that fits
// it. With a floor of 100 ms and period false, 50 ms is refused, while 0 and 100 ms pass.
base::Status CheckDuration(const DurationRule& r) {
  if (r.value < 0ns) return base::Fail(base::Errorf("{} must not be negative", r.field));
  if (r.value == 0ns && r.period) return base::Fail(base::Errorf("{} must be a positive duration", r.field));
  if (r.value > 0ns && r.value < r.floor) {
    return base::Fail(base::Errorf("{} must be at least {}", r.field, goduration::Format(r.floor)));
  }
  return {};
}

}  // namespace

base::Status CheckOperatorConfig(const v1alpha1::OperatorConfig& config) {
  const auto& m = config.manager;
  // Asks for presence, not for true: an explicit false passes. Run later dereferences both the
  // block and the switch without another test, so this check must stay ahead of it.
  if (!m.leaderElection || !m.leaderElection->leaderElect) {
    return base::Fail(base::Error::New("leaderElection.leaderElect is required"));
  }
  // The rules below dereference this value, so its absence has to be refused first.
  if (!m.syncPeriod) return base::Fail(base::Error::New("syncPeriod is required"));
  if (config.yubNamespace != internal::common::OperandNamespace) {
    return base::Fail(base::Errorf("yubNamespace must be {}", internal::common::OperandNamespace));
  }
  if (config.plr.enabled) {
    // Needed only when the apps are polled through Pellory. A missing entry is refused here
    // because the loop over the intervals further down sees only the entries that exist.
    auto it = config.plr.watchIntervals.find("YUBApp");
    if (it == config.plr.watchIntervals.end() || it->second <= 0ns) {
      return base::Fail(base::Error::New("plr.watchIntervals.YUBApp must be a positive duration"));
    }
  }
  // Periods that would spin (a resync, a poll or a requeue every few nanoseconds) and negative
  // values are refused; the floors leave every sensible setting alone.
  const auto& le = *m.leaderElection;
  // An absent optional is entered as zero, which passes because its rule is not a period. A floor
  // of 0ns switches the floor test off and leaves only the refusal of negative values.
  std::vector<DurationRule> rules = {
      {"syncPeriod", *m.syncPeriod, true, 1s},
      {"leaderElection.leaseDuration", le.leaseDuration, false, 1s},
      {"leaderElection.renewDeadline", le.renewDeadline, false, 1s},
      {"leaderElection.retryPeriod", le.retryPeriod, false, 100ms},
      {"gracefulShutDown", m.gracefulShutDown.value_or(0ns), false, 0ns},
      {"controller.cacheSyncTimeout", m.controller ? m.controller->cacheSyncTimeout.value_or(0ns) : 0ns, false, 1s},
      {"reconciliationInterval", config.reconciliationInterval, false, 1s},
      {"plr.timeout", config.plr.config.timeout, false, 1s},
      {"plr.tokenExpiration", config.plr.config.tokenExpiration, false, 1s},
      {"plr.keepaliveInterval", config.plr.keepaliveInterval, false, 1s},
  };
  // Covers each configured kind, whether or not Pellory mode is enabled; the key completes the
  // name in the message, as in plr.watchIntervals.YUBApp.
  for (const auto& [kind, interval] : config.plr.watchIntervals) {
    rules.push_back({"plr.watchIntervals." + kind, interval, true, 100ms});
  }
  // Stops at the first broken rule, so the order of the list decides which error is reported when
  // several settings are wrong.
  for (const auto& r : rules) {
    if (auto st = CheckDuration(r); !st) return st;
  }
  return {};
}

// Overwrites an option only where the file supplies something: absent blocks and empty strings
// leave what the caller's options already hold. It reports no errors and relies on
// CheckOperatorConfig for the ranges.
void MergeManagerSettings(const v1alpha1::OperatorConfig& config, runtime::manager::Options& o) {
  const auto& m = config.manager;
  if (m.syncPeriod) o.sync_period = Millis(*m.syncPeriod);
  if (!m.cacheNamespace.empty()) o.cache_namespace = m.cacheNamespace;
  if (m.leaderElection) {
    const auto& le = *m.leaderElection;
    if (le.leaderElect) o.leader_election = *le.leaderElect;
    if (!le.resourceName.empty()) o.leader_election_id = le.resourceName;
    if (!le.resourceNamespace.empty()) o.leader_election_namespace = le.resourceNamespace;
    if (!le.resourceLock.empty()) o.leader_election_resource_lock = le.resourceLock;
    // Zero stands for "not set" in these three, so the option's own default stays.
    if (le.leaseDuration > 0ns) o.lease_duration = Millis(le.leaseDuration);
    if (le.renewDeadline > 0ns) o.renew_deadline = Millis(le.renewDeadline);
    if (le.retryPeriod > 0ns) o.retry_period = Millis(le.retryPeriod);
  }
  if (m.gracefulShutDown) o.graceful_shutdown_timeout = Millis(*m.gracefulShutDown);
  if (m.controller) {
    if (!m.controller->groupKindConcurrency.empty()) o.group_kind_concurrency = m.controller->groupKindConcurrency;
    if (m.controller->cacheSyncTimeout) o.cache_sync_timeout = Millis(*m.controller->cacheSyncTimeout);
  }
  if (!m.metrics.bindAddress.empty()) o.metrics_bind_address = m.metrics.bindAddress;
  if (!m.health.healthProbeBindAddress.empty()) o.health_probe_bind_address = m.health.healthProbeBindAddress;
  if (!m.health.readinessEndpointName.empty()) o.readiness_endpoint_name = m.health.readinessEndpointName;
  if (!m.health.livenessEndpointName.empty()) o.liveness_endpoint_name = m.health.livenessEndpointName;
}

// Runs the numbered steps in order on the calling thread and returns the exit status. Objects made
// in early steps, such as the session and the manager, are locals here, so they live until the run
// is over.
int Run(const std::vector<std::string>& args, const SetupReconciler& setup) {
  // SIGINT and SIGTERM are the handler's from the first moment: a signal during start-up ends
  // the start as one during the run does (the first an orderly stop, a second at once, 1).
  auto stop = runtime::manager::SetupSignalHandler();

  // 1. Flags and the scheme.
  base::FlagSet flags("yub-operator");
  std::string config_file, kubeconfig;
  flags.String("config", &config_file,
               "The controller will load its initial configuration from this file. Omit this flag to use the default "
               "configuration values. Command-line flags override configuration from this file.");
  flags.String("kubeconfig", &kubeconfig, "Paths to a kubeconfig. Only required if out-of-cluster.");
  auto scheme = std::make_shared<kube::Scheme>();
  // Errors up to the end of flag parsing go straight to stderr, because the logger can be built
  // only once its own flags are known.
  if (auto s = kube::AddBuiltinTypes(*scheme); !s) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return 1;
  }
  if (auto s = v1alpha1::AddToScheme(*scheme); !s) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return 1;
  }

  // 2. Logger options with development mode on, then the command line.
  base::LogOptions log_opts;
  // The logger's flags must be registered before Parse, or the parser would not know them and they
  // would be missing from the usage text.
  log_opts.BindFlags(flags);
  std::string bad;
  switch (flags.Parse(args, &bad)) {
    case base::FlagSet::Outcome::kHelp:
      std::fputs(flags.Usage().c_str(), stderr);
      return 0;
    case base::FlagSet::Outcome::kBad:
      std::fprintf(stderr, "%s\n%s", bad.c_str(), flags.Usage().c_str());
      return 2;
    case base::FlagSet::Outcome::kParsed:
      break;
  }

  // 3. The root logger; the Pellory client and the informers log below it.
  const base::Logger root = log_opts.Build();
  const base::Logger log = root.WithName("main");
  // Set before the session and the manager are created, so that what they log from the start goes
  // below the root logger.
  plrclient::SetLogger(root.WithName("plrclient"));
  informer::cache::SetDefaultLogger(root.WithName("informer"));
  internal::common::SetLogger(root);

  // 4, 5. The version reaches the reconciler through its inputs; no peer reads it from the
  // environment.
  log.Info("Build info", {{"version", BuildVersion()}});
  const std::string plr_signature = ProcessEnv("PLR_SIGNATURE");
  const std::string plr_ca_bundle = ProcessEnv("PLR_CA_BUNDLE");

  // 6, 7. The configuration file.
  runtime::manager::Options options;
  options.scheme = scheme;
  // Works on a copy, so the limit holds for the lookups alone. Setting it on the shared cluster
  // configuration would put a time limit on the watches too.
  options.mapper_provider = [](const kube::RestConfig& cluster) {
    kube::RestConfig limited = cluster;
    limited.timeout = kLookupTimeout;
    return runtime::manager::DefaultMapperProvider(limited);
  };
  // Declared outside the block because the session, the cache and client factories and the
  // reconciler's inputs read it later.
  v1alpha1::OperatorConfig config;
  {
    // Gathers three kinds of failure, a missing flag, an unreadable file and a refused value, so
    // that they share one log line and one exit. The merge below is reached only with a checked
    // configuration.
    base::Status loaded;
    if (config_file.empty()) {
      loaded = base::Fail(base::Error::New("the config flag is required: no configuration file given"));
    } else if (auto c = v1alpha1::LoadOperatorConfig(config_file); !c) {
      loaded = base::Fail(c.error());
    } else {
      config = std::move(*c);
      loaded = CheckOperatorConfig(config);
    }
    if (!loaded) {
      log.Error(loaded.error(), "unable to load the config file");
      return 1;
    }
    MergeManagerSettings(config, options);
    log.Info("Loaded config from file", {{"file", config_file}, {"config", config.ToJson().dump()}});
  }

  // 8. The cluster.
  auto cluster = kube::GetConfig(kubeconfig);
  if (!cluster) {
    log.Error(cluster.error(), kube::kUnableToGetKubeconfig);
    return 1;
  }

  // 9. Pellory or in-cluster mode.
  std::shared_ptr<plrclient::Session> session;
  // The session stays null when the block is disabled, and that null is passed on to the factories
  // and to the reconciler's inputs.
  if (config.plr.enabled) {
    // Another limited copy: the manager below still gets the cluster configuration without this
    // timeout.
    kube::RestConfig limited = *cluster;
    limited.timeout = kLookupTimeout;
    auto s = createPLRSession({limited, options, config.plr, log});
    if (!s) {
      log.Error(s.error(), "unable to create plr session");
      return 1;
    }
    session = *s;
  } else {
    log.Info("PLR RDE based CR reconciling is not enabled, fallback to CR In-Cluster mode");
  }

  // 10, 11.
  auto factories = newCacheAndClientFunc(config, session, root);
  options.new_cache = factories.cache;
  options.new_client = factories.client;
  options.logger = root.WithName("controller");
  const auto& m = config.manager;
  if (!m.metrics.bindAddress.empty()) options.metrics_bind_address = m.metrics.bindAddress;
  // Assigned without the emptiness test the merge makes, so an empty address or election name in
  // the file reaches the manager as empty.
  options.health_probe_bind_address = m.health.healthProbeBindAddress;
  options.leader_election_id = m.leaderElection->resourceName;
  // Both dereferences rely on CheckOperatorConfig having refused a file without the switch.
  options.leader_election = *m.leaderElection->leaderElect;

  // 12.
  auto mgr = runtime::manager::Manager::New(*cluster, std::move(options));
  if (!mgr) {
    log.Error(mgr.error(), "unable to start manager");
    return 1;
  }

  // 13, 14.
  auto reconciler = setup({**mgr, config.yubNamespace, session, config.plr, config.reconciliationInterval,
                           config.clusterName, BuildVersion(), plr_signature, plr_ca_bundle});
  if (!reconciler) {
    log.Error(reconciler.error(), "unable to create controller", {{"controller", "YUBApp"}});
    return 1;
  }

  // 15.
  if (auto s = (*mgr)->AddHealthzCheck("healthz", runtime::manager::Ping()); !s) {
    log.Error(s.error(), "unable to set up health check");
    return 1;
  }
  if (auto s = (*mgr)->AddReadyzCheck("readyz", runtime::manager::Ping()); !s) {
    log.Error(s.error(), "unable to set up ready check");
    return 1;
  }

  // 16.
  log.Info("starting manager");
  // Blocks for the whole run; the stop handle from the signal handler ends it, and an orderly end
  // falls through to 0.
  if (auto s = (*mgr)->Start(stop); !s) {
    log.Error(s.error(), "problem running manager");
    return 1;
  }
  return 0;
}

}  // namespace yub::op
