/*
 * Runs managers against a fake Kubernetes API server and checks what they serve, reconcile, cache
 * and elect. A test gets a manager from ManagerTest::Make, adds what it needs, starts it on
 * another thread and changes objects through a client outside the manager. The Counting reconciler
 * records the requests that come back, and tests block on it rather than guess at delays. The
 * tests that hand a lease over or lose it step a fake clock by hand, so lease times cost no real
 * waiting.
 */
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "operator/kube/types.h"
#include "operator/runtime/client/cached_client.h"
#include "operator/runtime/manager/builder.h"
#include "operator/runtime/manager/manager.h"
#include "testing/kube_fake/api_server.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

namespace yub::op::runtime::manager {
namespace {

using namespace std::chrono_literals;
using controller::Request;
using controller::Result;

std::shared_ptr<kube::ConfigMap> Cm(const std::string& ns, const std::string& name) {
  auto cm = std::make_shared<kube::ConfigMap>();
  cm->Meta().namespace_ = ns;
  cm->Meta().name = name;
  return cm;
}

// Records requests in the order they are handled and wakes waiters after each. The mutex covers
// the list, since the controller's thread appends while the test's thread reads.
class Counting : public controller::Reconciler {
 public:
  kube::Client* read = nullptr;  // reads the request's ConfigMap when set
  std::atomic<int> read_errors{0};

  base::Result<Result> Reconcile(const base::Context& ctx, const Request& r, const base::Logger& log) override {
    log.Info("Reconciler saw");
    if (read) {
      kube::ConfigMap cm;
      // Counted before the request is recorded, so once a wait sees the request, its read error is
      // already in the count.
      if (!read->Get(ctx, {r.namespace_, r.name}, cm)) ++read_errors;
    }
    std::lock_guard g(mu_);
    seen_.push_back(r);
    cv_.notify_all();
    return Result{};
  }
  // Counts requests since construction, not since the call, so one that arrived earlier satisfies
  // it at once. Repeats of one object count too. False after 20 seconds.
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return seen_.size() >= n; });
  }
  // Waits until the requests seen so far satisfy done.
  bool WaitUntil(const std::function<bool(const std::vector<Request>&)>& done) {
    // done runs with mu_ held, so it must look only at the list it is given: calling Count or Seen
    // from it would lock mu_ twice.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return done(seen_); });
  }
  std::size_t Count() {
    std::lock_guard g(mu_);
    return seen_.size();
  }
  std::vector<Request> Seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> seen_;
};

// A manager running on its own task.
struct Running {
  std::unique_ptr<Manager> mgr;
  std::shared_ptr<Counting> reconciler = std::make_shared<Counting>();
  std::shared_ptr<controller::Controller> controller;
  std::function<void()> stop;
  // Holds the result of Manager::Start. Taking it with get, in Stop or in a test, leaves the
  // future invalid, which is how the destructor knows there is nothing left to stop.
  std::future<base::Status> done;

  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    // The task captures this, so a Running must stay at one address once started; the unique_ptr
    // from Make keeps it there.
    done = std::async(std::launch::async, [this, ctx = ctx] { return mgr->Start(ctx); });
  }
  base::Status Stop() {
    stop();
    return done.get();
  }
  ~Running() {
    // A test that leaves early through a failed ASSERT still has its manager running; it is
    // cancelled and waited for here, before mgr and the reconciler are destroyed.
    if (done.valid()) {
      stop();
      done.wait();
    }
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  kube::RestConfig Config() const { return kube::RestConfig{.host = server.BaseUrl(), .namespace_ = "default"}; }

  // A manager over the fake API server, with a ConfigMap controller.
  std::unique_ptr<Running> Make(Options opts = {}) {
    auto r = std::make_unique<Running>();
    opts.logger = base::Logger(sink, 1);
    auto m = Manager::New(Config(), std::move(opts));
    EXPECT_TRUE(m) << m.error().Text();
    if (!m) return nullptr;
    r->mgr = std::move(*m);
    auto c = Builder(*r->mgr).For(kube::ConfigMap()).Build(r->reconciler);
    EXPECT_TRUE(c) << c.error().Text();
    if (c) r->controller = *c;
    return r;
  }

  // Made on first use and shared by later calls in the test. Its requests go straight to the fake
  // server, apart from the client of the manager under test.
  kube::WithWatch& Direct() {
    if (!direct) direct = std::move(*kube::NewClient(Config()));
    return *direct;
  }
  void CreateCm(const std::string& ns, const std::string& name, std::map<std::string, std::string> labels = {}) {
    auto cm = Cm(ns, name);
    cm->Meta().labels = std::move(labels);
    auto s = Direct().Create(base::Context::Background(), *cm);
    ASSERT_TRUE(s) << s.error().Text();
  }

  std::string LeaseHolder(const std::string& name) {
    auto text = server.Object("leases", "default", name);
    if (!text) return "";
    return nlohmann::json::parse(*text)["spec"].value("holderIdentity", "");
  }

  testsupport::kube::FakeApiServer server{{.namespaces = {"ns", "other"}}};
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::unique_ptr<kube::WithWatch> direct;
};

// The result is false only when no response came, as on a refused connection; an HTTP 500 still
// gives a true result with its status.
httplib::Result Fetch(const std::string& addr, const std::string& path) {
  httplib::Client cli("http://" + addr);
  cli.set_connection_timeout(10s);
  cli.set_read_timeout(10s);
  return cli.Get(path);
}

TEST_F(ManagerTest, ServesHealthAndMetricsOnLoopbackAndStopsOnCancel) {
  // Port 0 lets the system pick free ports, so parallel runs do not collide; the chosen addresses
  // are asked of the manager below.
  auto r = Make({.metrics_bind_address = "127.0.0.1:0", .health_probe_bind_address = "127.0.0.1:0"});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->mgr->AddHealthzCheck("healthz", Ping()));
  ASSERT_TRUE(r->mgr->AddReadyzCheck("readyz", Ping()));
  EXPECT_FALSE(r->mgr->AddReadyzCheck("readyz", Ping()));
  r->Start();

  const std::string health = r->mgr->HealthProbeAddress();
  for (const char* path : {"/healthz", "/readyz", "/healthz/healthz", "/readyz/readyz"}) {
    auto res = Fetch(health, path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, "ok") << path;
  }
  ASSERT_TRUE(r->mgr->AddReadyzCheck("db", [] { return base::Status(base::Fail(base::Error::New("no db"))); }));
  auto ready = Fetch(health, "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 500);
  // The text of the error, "no db", must not reach the client. One failed check is enough to turn
  // the whole answer into a 500.
  EXPECT_EQ(ready->body, "[-]db failed: reason withheld\n[+]readyz ok\nreadyz check failed");
  auto one = Fetch(health, "/readyz/db");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 500);
  // A failing readiness check leaves the health endpoint at 200.
  EXPECT_EQ(Fetch(health, "/healthz")->status, 200);

  CreateCm("ns", "a");
  ASSERT_TRUE(r->reconciler->WaitFor(1));
  // Counted once the reconcile has returned (the object may come twice: listed and watched).
  const std::regex success(R"(controller_runtime_reconcile_total\{controller="configmap",result="success"\} [12]\n)");
  auto metrics = Fetch(r->mgr->MetricsAddress(), "/metrics");
  // WaitFor can return while Reconcile is still finishing, before its result is counted, so the
  // page is fetched again until the count shows: up to 2000 times with 5 ms between, about 10 s of
  // sleep.
  for (int i = 0; i < 2000 && metrics && !std::regex_search(metrics->body, success); ++i) {
    std::this_thread::sleep_for(5ms);
    metrics = Fetch(r->mgr->MetricsAddress(), "/metrics");
  }
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(std::regex_search(metrics->body, success)) << metrics->body;
  EXPECT_NE(metrics->body.find(R"(controller_runtime_reconcile_errors_total{controller="configmap"} 0)"),
            std::string::npos);
  EXPECT_NE(metrics->body.find(R"(workqueue_depth{name="configmap"} 0)"), std::string::npos);

  EXPECT_TRUE(r->Stop());
  EXPECT_FALSE(Fetch(health, "/healthz"));  // the servers stopped too
}

TEST_F(ManagerTest, AKubeconfigWhoseServerRefusesConnectionsFailsTheManagerAtOnce) {
  testsupport::TempDir dir;
  std::string host;
  {
    // Living only in this block, the server leaves behind a kubeconfig that names a port it no
    // longer listens on.
    testsupport::kube::FakeApiServer gone;
    gone.WriteKubeconfig(dir / "kubeconfig");
    host = gone.BaseUrl();
  }
  auto config = kube::LoadKubeconfig(dir / "kubeconfig");
  ASSERT_TRUE(config) << config.error().Text();
  auto m = Manager::New(*config, {});
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("Failed to connect to 127.0.0.1"), std::string::npos) << m.error().Text();
  EXPECT_NE(m.error().Text().find(host), std::string::npos) << m.error().Text();
}

TEST_F(ManagerTest, BadSettingsAreRefused) {
  struct Case {
    Options opts;
    std::string error;
  };
  // The two 10s cases pin down the default renew deadline: a lease duration of 10s is not greater
  // than it, and it is not greater than a retry period of 10s, so it is exactly 10s.
  std::vector<Case> cases = {
      {{.leader_election = true}, "LeaderElectionID must be configured"},
      {{.leader_election = true, .leader_election_id = "x", .leader_election_resource_lock = "configmaps"},
       "unsupported leader election resource lock \"configmaps\": only \"leases\""},
      {{.leader_election = true, .leader_election_id = "x", .lease_duration = 10s},
       "leaseDuration must be greater than renewDeadline"},
      {{.leader_election = true, .leader_election_id = "x", .retry_period = 10s},
       "renewDeadline must be greater than retryPeriod"},
      {{.metrics_bind_address = "localhost"}, "invalid bind address \"localhost\": missing port"},
      {{.health_probe_bind_address = "127.0.0.1:99999"}, "invalid bind address \"127.0.0.1:99999\": bad port"},
  };
  for (auto& c : cases) {
    auto m = Manager::New(Config(), std::move(c.opts));
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(m.error().Text(), c.error);
  }
}

TEST_F(ManagerTest, ARunnableErrorStopsTheManagerWithIt) {
  auto r = Make({.metrics_bind_address = "0"});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->mgr->Add(std::make_shared<RunnableFunc>(
      [](const base::Context&) { return base::Status(base::Fail(base::Error::New("runnable broke"))); }, false)));
  r->Start();
  // Start must return by itself here, so done is read directly; going through Stop would cancel
  // the manager first and hide whether the runnable's error ended it.
  auto s = r->done.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "runnable broke");
}

TEST_F(ManagerTest, ARunnableThatOutstaysTheGracePeriodIsAnError) {
  auto r = Make({.metrics_bind_address = "0", .graceful_shutdown_timeout = 100ms});
  ASSERT_TRUE(r);
  CreateCm("ns", "kept");
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto running = std::make_shared<std::promise<void>>();
  auto read = std::make_shared<std::promise<bool>>();
  kube::WithWatch* reader = &r->mgr->GetAPIReader();
  ASSERT_TRUE(r->mgr->Add(std::make_shared<RunnableFunc>([released, running, read, reader](const base::Context& ctx) {
    running->set_value();
    // Sees the cancel but then blocks on released, which the test sets only after Stop has
    // returned; that keeps it running past the 100ms grace period.
    ctx.Wait();
    released.wait();
    // The manager is gone by now; what it lends its runnables stays until they end.
    kube::ConfigMap cm;
    read->set_value(static_cast<bool>(reader->Get(base::Context::Background(), {"ns", "kept"}, cm)));
    return base::Status{};
  })));
  r->Start();
  // Without this wait the cancel could come before the runnable had started.
  running->get_future().wait();
  auto s = r->Stop();
  // The manager goes while this runnable, and perhaps the controller, still run.
  r.reset();
  // Only now can the runnable go on to its read, so the read is sure to come after the manager was
  // destroyed.
  release->set_value();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "failed waiting for all runnables to end within grace period of 0.1s: context deadline exceeded");
  auto got = read->get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(got.get());
}

TEST_F(ManagerTest, OnlyTheLeaseHolderReconcilesAndItsStopHandsOver) {
  auto clock = std::make_shared<informer::sync::FakeClock>();
  auto opts = [&](const std::string& id) {
    return Options{.metrics_bind_address = "0",
                   .leader_election = true,
                   .leader_election_id = "yub-lock",
                   .leader_election_identity = id,
                   .clock = clock};
  };
  auto a = Make(opts("a"));
  auto b = Make(opts("b"));
  ASSERT_TRUE(a && b);
  a->Start();
  ASSERT_TRUE(a->mgr->WaitElected(20s));
  ASSERT_TRUE(clock->WaitForSleepers(1));  // a renews on the clock
  // Read while a is asleep and the clock stands still, so the next sleep to begin is b's.
  const auto before_b = clock->SleepsStarted();
  b->Start();
  ASSERT_TRUE(clock->WaitForSleepsStarted(before_b + 1));  // b tried once and waits
  EXPECT_FALSE(b->mgr->IsLeader());
  EXPECT_EQ(LeaseHolder("yub-lock"), "a");

  for (const char* n : {"x", "y"}) CreateCm("ns", n);
  ASSERT_TRUE(a->reconciler->WaitFor(2));
  EXPECT_EQ(b->reconciler->Count(), 0u);

  ASSERT_TRUE(a->Stop());
  // The options leave both at their defaults. In steps of 2s the first moment past 15s is 16s; the
  // assertion below still lets a step begin at 16s, so b leads by 18s at the latest.
  const auto lease = 15s, retry = 2s;
  std::chrono::milliseconds stepped{0};
  while (!b->mgr->IsLeader()) {
    ASSERT_LT(stepped, lease + retry) << "no handover within the lease duration and a retry period";
    // Read before Advance: a count taken after it could already include b's new sleep, and the
    // wait would then ask for one too many.
    const auto n = clock->SleepsStarted();
    clock->Advance(retry);
    stepped += retry;
    ASSERT_TRUE(clock->WaitForSleepsStarted(n + 1));
  }
  EXPECT_GT(stepped, lease) << "taken over before the lease expired";
  EXPECT_EQ(LeaseHolder("yub-lock"), "b");
  // x and y existed before b led; b reconciles both again although a has already done so.
  ASSERT_TRUE(b->reconciler->WaitFor(2));
  auto lease_json = nlohmann::json::parse(*server.Object("leases", "default", "yub-lock"));
  EXPECT_EQ(lease_json["spec"]["leaseTransitions"], 1);
  EXPECT_EQ(lease_json["spec"]["leaseDurationSeconds"], 15);
  EXPECT_TRUE(b->Stop());
}

TEST_F(ManagerTest, ALostLeaseStopsTheManagerWithAnError) {
  auto clock = std::make_shared<informer::sync::FakeClock>();
  auto a = Make({.metrics_bind_address = "0",
                 .leader_election = true,
                 .leader_election_id = "lost-lock",
                 .leader_election_identity = "a",
                 .clock = clock});
  ASSERT_TRUE(a);
  a->Start();
  ASSERT_TRUE(a->mgr->WaitElected(20s));
  // a is asleep between renewals, so the write below cannot cross an attempt of its own.
  ASSERT_TRUE(clock->WaitForSleepers(1));

  // Someone else writes the Lease: a can no longer renew it.
  auto direct = kube::NewClient(Config());
  ASSERT_TRUE(direct);
  kube::Lease l;
  ASSERT_TRUE((*direct)->Get(base::Context::Background(), {"default", "lost-lock"}, l));
  l.spec.holder_identity = "intruder";
  ASSERT_TRUE((*direct)->Update(base::Context::Background(), l));

  std::chrono::milliseconds stepped{0};
  while (a->done.wait_for(0ms) != std::future_status::ready) {
    ASSERT_LE(stepped, 12s);
    const auto n = clock->SleepsStarted();
    clock->Advance(2s);
    stepped += 2s;
    // Either a sleeps again after its attempt, or it has given up.
    for (int i = 0; i < 20000 && clock->SleepsStarted() <= n && a->done.wait_for(0ms) != std::future_status::ready; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  }
  auto s = a->done.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "leader election lost");
  // Five steps of 2s: a keeps retrying until its 10s renew deadline is used up and does not stop
  // at the first failed renewal.
  EXPECT_EQ(stepped, 10s);
}

TEST_F(ManagerTest, ReconcilesEachClusterChangeOnceWithTheRequestInItsLogger) {
  auto r = Make({.metrics_bind_address = "0"});
  ASSERT_TRUE(r);
  r->Start();
  // Once the sentinel is reconciled the informer watches: every later change is one event. The
  // sentinel itself may come twice (from the list and from the watch), so it is left out.
  CreateCm("ns", "sentinel");
  ASSERT_TRUE(r->reconciler->WaitFor(1));
  const Request sentinel{"ns", "sentinel"};
  auto others = [&](std::vector<Request> seen) {
    std::erase(seen, sentinel);
    return seen;
  };
  auto at_least = [&](std::size_t n) {
    return r->reconciler->WaitUntil([&](const std::vector<Request>& s) { return others(s).size() >= n; });
  };
  for (const char* n : {"a", "b", "c"}) CreateCm("ns", n);
  // The first request for b must be handled before b changes: the queue holds an item once, so an
  // update arriving while b still waits would merge with its creation and leave three requests,
  // not four.
  ASSERT_TRUE(at_least(3));
  auto b = Cm("ns", "b");
  ASSERT_TRUE(Direct().Get(base::Context::Background(), {"ns", "b"}, *b));
  b->data["v"] = "2";
  ASSERT_TRUE(Direct().Update(base::Context::Background(), *b));
  ASSERT_TRUE(at_least(4));
  EXPECT_EQ(others(r->reconciler->Seen()),
            (std::vector<Request>{{"ns", "a"}, {"ns", "b"}, {"ns", "c"}, {"ns", "b"}}));
  std::vector<std::string> logged;
  // Reconcile logs before it records, so the log entries are there once the requests have been
  // seen.
  for (auto& rec : sink->WithMessage("Reconciler saw")) {
    if (rec.Value("request") != "ns/sentinel") logged.push_back(rec.Value("request"));
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"ns/a", "ns/b", "ns/c", "ns/b"}));
}

TEST_F(ManagerTest, AfterSyncReadsComeFromTheCacheAndWritesGoToTheServer) {
  auto r = Make({.client_disable_cache_for = {kube::Secret::Kind()}, .metrics_bind_address = "0"});
  ASSERT_TRUE(r);
  CreateCm("ns", "one", {{"app", "x"}});
  CreateCm("ns", "two", {{"app", "y"}});
  CreateCm("other", "three", {{"app", "x"}});
  r->Start();
  ASSERT_TRUE(r->reconciler->WaitFor(3));
  // Drops the creates and the cache's first lists, so apart from watches the journal now shows
  // only what the calls below cause.
  server.ClearJournal();
  auto& c = r->mgr->GetClient();
  const auto ctx = base::Context::Background();

  kube::ConfigMap cm;
  ASSERT_TRUE(c.Get(ctx, {"ns", "one"}, cm));
  EXPECT_EQ(cm.Meta().labels.at("app"), "x");
  kube::Unstructured u(kube::ConfigMap::Kind());
  ASSERT_TRUE(c.Get(ctx, {"ns", "two"}, u));
  EXPECT_EQ(u.Meta().labels.at("app"), "y");
  kube::ConfigMapList in_ns;
  ASSERT_TRUE(c.List(ctx, in_ns, {.namespace_ = "ns"}));
  EXPECT_EQ(in_ns.items.size(), 2u);
  kube::UnstructuredList labelled;
  labelled.SetGroupVersionKind({"", "v1", "ConfigMapList"});
  ASSERT_TRUE(c.List(ctx, labelled, {.label_selector = "app=x"}));
  // Matches one and three: with no namespace given, the list spans them all.
  EXPECT_EQ(labelled.items.size(), 2u);
  kube::ConfigMap missing;
  EXPECT_TRUE(kube::IsNotFound(c.Get(ctx, {"ns", "none"}, missing).error()));
  auto sent = [&] {
    std::vector<std::string> out;
    for (auto& e : server.Journal()) {
      // Watches belong to the cache and may be opened again at any moment, so they are left out.
      if (e.query.find("watch=true") == std::string::npos) out.push_back(e.method + " " + e.path);
    }
    return out;
  };
  // The five reads above, the miss included, must not have caused a single request.
  EXPECT_EQ(sent(), std::vector<std::string>{});

  kube::Secret s;
  EXPECT_TRUE(kube::IsNotFound(c.Get(ctx, {"ns", "uncached"}, s).error()));
  auto fresh = Cm("ns", "written");
  ASSERT_TRUE(c.Create(ctx, *fresh));
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/v1/namespaces/ns/secrets/uncached",
                                              "POST /api/v1/namespaces/ns/configmaps"}));
}

TEST_F(ManagerTest, RunTimeWatchPassesUpdatesAndDeletesOfMappedObjects) {
  auto r = Make({.metrics_bind_address = "0"});
  ASSERT_TRUE(r);
  r->Start();
  ASSERT_TRUE(r->mgr->WaitElected(20s));
  auto secrets = std::make_shared<controller::Kind>(r->mgr->GetCache(), kube::Secret::Kind());
  auto preds = std::make_shared<controller::PredicateFuncs>();
  // Only create and generic events are refused; the update and delete predicates stay unset, and
  // those events pass.
  preds->create = [](const controller::CreateEvent&) { return false; };
  preds->generic = [](const controller::GenericEvent&) { return false; };
  auto mapped = controller::EnqueueRequestsFromMapFunc([](const kube::Object& o) {
    // A Secret in ns labelled owner=app-1 becomes the request ns/app-1; one without the label
    // yields no request.
    auto it = o.Meta().labels.find("owner");
    if (it == o.Meta().labels.end()) return std::vector<Request>{};
    return std::vector<Request>{{o.Namespace(), it->second}};
  });
  ASSERT_TRUE(r->controller->Watch(secrets, mapped, {preds}));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  base::CancelOnExit release(cancel);
  // Creating the Secret only after the sync keeps it out of the watch's first list, so its changes
  // come as separate events.
  ASSERT_TRUE(secrets->WaitForSync(ctx));

  kube::Secret s;
  s.Meta().namespace_ = "ns";
  s.Meta().name = "creds";
  s.Meta().labels["owner"] = "app-1";
  ASSERT_TRUE(Direct().Create(base::Context::Background(), s));  // dropped
  s.data["k"] = "v";
  ASSERT_TRUE(Direct().Update(base::Context::Background(), s));
  // Waits for the update's request before deleting: both map to ns/app-1, and the queue would
  // merge them if the first still waited.
  ASSERT_TRUE(r->reconciler->WaitFor(1));
  ASSERT_TRUE(Direct().Delete(base::Context::Background(), s));
  ASSERT_TRUE(r->reconciler->WaitFor(2));
  EXPECT_EQ(r->reconciler->Seen(), (std::vector<Request>{{"ns", "app-1"}, {"ns", "app-1"}}));
}

TEST_F(ManagerTest, AWatchWhoseListsAreRefusedFailsItsSyncWaitAndTheControllerGoesOn) {
  auto r = Make({.metrics_bind_address = "0"});
  ASSERT_TRUE(r);
  // The reconciler reads its object through the cache: a stuck watch must not hold that up.
  r->reconciler->read = &r->mgr->GetClient();
  r->Start();
  CreateCm("ns", "before");
  ASSERT_TRUE(r->reconciler->WaitFor(1));
  // Queues 200 refusals so that repeated lists of Secrets fail too, not only the first.
  for (int i = 0; i < 200; ++i) server.FailNext("GET", "/api/v1/secrets", 403);

  auto secrets = std::make_shared<controller::Kind>(r->mgr->GetCache(), kube::Secret::Kind());
  ASSERT_TRUE(r->controller->Watch(secrets, std::make_shared<controller::EnqueueRequestForObject>()));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
  base::CancelOnExit release(cancel);
  auto synced = secrets->WaitForSync(ctx);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().Text(), "timed out waiting for cache to be synced for Kind /v1, Kind=Secret");

  // "before" may be seen twice (from the list and from the watch): wait for "after" itself.
  CreateCm("ns", "after");
  ASSERT_TRUE(r->reconciler->WaitUntil(
      [](const std::vector<Request>& s) { return !s.empty() && s.back() == Request{"ns", "after"}; }));
  // Zero shows that ConfigMap reads through the manager's client worked while the Secrets stayed
  // unsynced.
  EXPECT_EQ(r->reconciler->read_errors, 0);
  EXPECT_TRUE(r->Stop());
}

}  // namespace
}  // namespace yub::op::runtime::manager
