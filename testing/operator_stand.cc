/*
 * Wires a fake API server, a fake Pellory, a running manager and the app reconciler into one
 * object that a test can step by hand. AddApp puts an app into both fakes and waits for the
 * manager's cache, Reconcile then runs one pass on the caller's thread, and Settle holds the test
 * until the cache agrees with the API server again. The manager runs on its own thread until the
 * destructor stops it, and the requests its controller records are shared with the test under mu_.
 */
#include "testing/operator_stand.h"

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/kube/types.h"
#include "operator/runtime/manager/builder.h"

namespace yub::testsupport {

namespace nebrix = op::internal::controller::nebrix;
namespace v1alpha1 = op::api::nebrix::v1alpha1;
using nlohmann::json;
using op::runtime::controller::Request;

namespace {

kube::FakeApiServerOptions ServerOptions(const OperatorStandOptions& o) {
  kube::FakeApiServerOptions s;
  s.groups = {"cert-manager", "yubrel"};
  s.foreground_delay = o.foreground_delay;
  return s;
}

// The kinds whose cached copies Settle compares, with their namespaces.
const std::vector<std::pair<op::kube::GroupVersionKind, std::string>>& Watched() {
  // Each entry costs one list per client in Settle, so ConfigMap stands twice, once for each
  // namespace. Writes to a kind or namespace that is not listed here are not waited for.
  static const std::vector<std::pair<op::kube::GroupVersionKind, std::string>> kinds = {
      {v1alpha1::YUBAppGVK(), "plr-yub"},
      {op::kube::ConfigMap::Kind(), "plr-yub"},
      {op::kube::Secret::Kind(), "plr-yub"},
      {op::kube::Service::Kind(), "plr-yub"},
      {op::kube::ServiceAccount::Kind(), "plr-yub"},
      {op::kube::Deployment::Kind(), "plr-yub"},
      {op::kube::Ingress::Kind(), "plr-yub"},
      {{"cert-manager.io", "v1", "Issuer"}, "plr-yub"},
      {op::kube::ConfigMap::Kind(), "quova-system-dashboards"},
  };
  return kinds;
}

// Maps object names to resource versions, so a created, changed or deleted object makes two maps
// differ: {a: 7} against {a: 5}, or against {}. A failed list gives an entry under the empty name,
// which differs from the result of a successful list, even an empty one.
std::map<std::string, std::string> Versions(op::kube::Reader& reader, const op::kube::GroupVersionKind& gvk,
                                            const std::string& ns) {
  op::kube::UnstructuredList list;
  list.SetGroupVersionKind({gvk.group, gvk.version, gvk.kind + "List"});
  std::map<std::string, std::string> out;
  if (!reader.List({}, list, {.namespace_ = ns})) return {{"", "list failed"}};
  for (auto& item : list.items) out[item.Name()] = item.Meta().resource_version;
  return out;
}

}  // namespace

OperatorStand::OperatorStand(OperatorStandOptions o)
    : options(o), server(ServerOptions(o)), sink(std::make_shared<op::base::MemorySink>()), log(sink, 2) {
  pellory.SetVersions({{"38.0"}});
  // The user must exist before the login below, which passes the two halves of "admin@System"
  // separately.
  pellory.AddUser("admin@System", "pw");
  op::plrclient::Config cfg{.url = pellory.BaseUrl(), .insecure = true, .tokenExpiration = std::chrono::hours(1)};
  auto client = op::plrclient::Client::New(cfg);
  if (!client) throw std::runtime_error("operator stand: " + client.error().Text());
  auto s = client->Login({}, "admin", "pw", "System");
  if (!s) throw std::runtime_error("operator stand: " + s.error().Text());
  session = *s;

  auto sch = std::make_shared<op::kube::Scheme>();
  if (!op::kube::AddBuiltinTypes(*sch) || !v1alpha1::AddToScheme(*sch)) throw std::runtime_error("operator stand: scheme");
  scheme = sch;
  op::kube::RestConfig rest{.host = server.BaseUrl()};
  auto d = op::kube::NewClient(rest, {.scheme = scheme});
  if (!d) throw std::runtime_error("operator stand: " + d.error().Text());
  direct = std::move(*d);
  auto m = op::runtime::manager::Manager::New(
      rest, {.scheme = scheme, .logger = log.WithName("controller"), .metrics_bind_address = "0"});
  if (!m) throw std::runtime_error("operator stand: " + m.error().Text());
  mgr = std::move(*m);

  engine = std::make_unique<op::kube::ApplyEngine>(mgr->GetClient(), "yub-operator");
  v1alpha1::PLRConfig plr;
  plr.config.url = pellory.BaseUrl();
  rec = nebrix::NewYUBAppReconciler(mgr->GetClient(), scheme, "plr-yub", session, plr, o.reconciliation_interval,
                                    "cluster-a",
                                    nebrix::newResourceManager(mgr->GetClient(), *engine, o.deletion_check_delay),
                                    {.operatorVersion = o.operator_version, .plrCABundle = pellory.https().ca().cert_pem});
  // With fake_clock off the reconciler keeps the clock it was built with, and moving clock has no
  // effect on it.
  if (o.fake_clock) rec->SetClock(clock);
  auto recorder = std::make_shared<op::runtime::controller::ReconcileFunc>(
      [this](const op::base::Context&, const Request& r, const op::base::Logger&)
          -> op::base::Result<op::runtime::controller::Result> {
        // The controller calls this outside the test's thread, while Enqueued may be copying the
        // vector.
        std::lock_guard lock(mu_);
        enqueued_.push_back(r);
        return op::runtime::controller::Result{};
      });
  auto controller = op::runtime::manager::Builder(*mgr).For(v1alpha1::YUBApp::Kind()).Build(recorder);
  if (!controller) throw std::runtime_error("operator stand: " + controller.error().Text());
  // The controller exists only after Build, so it is handed over here, still before the manager
  // starts.
  rec->SetController(*controller, mgr->GetCache(), &mgr->GetAPIReader());

  auto [ctx, cancel] = op::base::WithCancel(op::base::Context::Background());
  ctx_ = ctx;
  stop_ = cancel;
  // The thread starts last: a throw further up leaves no joinable std::thread behind, whose
  // destruction would end the process, and the thread finds mgr and ctx_ already set.
  run_ = std::thread([this] { (void)mgr->Start(ctx_); });
}

// Cancelling the context lets Start return, and the join must come after it or it would wait
// forever. Both happen before the members are destroyed, so the manager's thread does not outlive
// what it uses.
OperatorStand::~OperatorStand() {
  stop_();
  run_.join();
}

// The entity goes in before the Kubernetes object, so whoever sees the app can already find its
// entity. The wait is 2000 tries of 10 ms, about 20 s, and then it throws.
Request OperatorStand::AddApp(const std::string& uuid, const json& body) {
  const std::string id = EntityId(uuid);
  entities.AddEntity({{"id", id}, {"entityType", kAppType}, {"name", "yub"}, {"entity", body}});
  // productInfo is always in the spec, as an empty object when the body has none, while
  // configuration appears only if the body has it.
  json spec = {{"productInfo", body.value("productInfo", json::object())}};
  if (body.contains("configuration")) spec["configuration"] = body["configuration"];
  json app = {{"apiVersion", "yubrel.halvek.io/v1alpha1"},
              {"kind", "YUBApp"},
              {"metadata", {{"name", "plr-yub-server-" + uuid}, {"namespace", "plr-yub"}, {"uid", id}}},
              {"spec", spec}};
  server.Seed("yubapps", app.dump());
  Request r{"plr-yub", "plr-yub-server-" + uuid};
  for (int i = 0; i < 2000; ++i) {
    v1alpha1::YUBApp cached;
    if (mgr->GetClient().Get(ctx_, {r.namespace_, r.name}, cached)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("operator stand: the app never reached the cache");
}

// An unknown uuid gives a null json, not an exception.
json OperatorStand::EntityBody(const std::string& uuid) const {
  auto e = entities.Entity(EntityId(uuid));
  return e ? (*e)["entity"] : json();
}

op::base::Result<op::runtime::controller::Result> OperatorStand::Reconcile(const Request& request) {
  return rec->Reconcile(ctx_, request, log.WithName("controller").WithValues({{"request", request.String()}}));
}

// Compares kind by kind and starts the whole comparison again after the first difference, so true
// means that one full round found every pair equal.
bool OperatorStand::Settle() {
  for (int i = 0; i < 2000; ++i) {
    bool same = true;
    for (const auto& [gvk, ns] : Watched()) {
      if (Versions(*direct, gvk, ns) != Versions(mgr->GetClient(), gvk, ns)) {
        same = false;
        break;
      }
    }
    if (same) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<Request> OperatorStand::Enqueued() const {
  std::lock_guard lock(mu_);
  return enqueued_;
}

std::vector<std::string> OperatorStand::KubeWrites() const {
  std::vector<std::string> out;
  for (const auto& e : server.Journal()) {
    // Watches are GET requests too, so this one test drops them together with plain reads.
    if (e.method == "GET" || e.query.find("dryRun") != std::string::npos) continue;
    out.push_back(e.method + " " + e.path);
  }
  return out;
}

std::vector<FakeRequest> OperatorStand::EntityPuts(const std::string& uuid) const {
  // The cast is there because this method is const and https() is reached through a non-const
  // reference.
  return const_cast<PelloryFake&>(pellory).https().Requests("PUT", "/cloudapi/1.0.0/entities/" + EntityId(uuid));
}

}  // namespace yub::testsupport
