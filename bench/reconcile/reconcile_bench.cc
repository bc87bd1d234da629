// The app reconciler against plain code doing the Kubernetes part of its work.
//
// One app whose configuration was validated already (apps share operand names, so one app per
// cluster), on the in-process fakes: the fake API server behind the manager's cache, the Pellory
// fake holding the entity. The first pass applies the rendered operands and the dashboard; each
// steady pass finds nothing to change (it still decrypts, reads and commits the entity). The
// reference is a loop making one GET and one server-side apply per rendered object on the same
// fake. "requests" counts what reached the API server in a pass (watches aside); "writes" is how
// far the API server's resourceVersion moved in the pass, so a write that changes nothing does
// not count. Items per second are passes per second.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "operator/internal/common/entity_json.h"
#include "operator/internal/controller/nebrix/manifests.h"
#include "operator/kube/decode.h"
#include "testing/operator_stand.h"

namespace {

namespace op = yub::op;
using nlohmann::json;
using yub::testsupport::OperatorStand;

constexpr char kUuid[] = "0b3e9d2c";
constexpr int kSteadyPasses = 200;

json Spec() {
  return {{"s3Replicas", 2},
          {"resources", {{"limits", {{"cpu", "500m"}, {"memory", "2Gi"}}}}},
          {"s3Endpoint", {{"url", "https://s3.yub.example"}, {"region", "us-west-2"}}},
          {"adminEndpoint", {{"url", ""}}},
          {"plr", {{"endpoint", "https://plr.example"}, {"clientName", "yub"}, {"refreshToken", "enc:dG9rZW4="},
                   {"tlsCABundle", ""}}},
          {"tls", {{"tlsSource", "SELFSIGNED"}}},
          {"database", {{"configType", "external"}, {"hostname", "db.example"}, {"port", 5432}, {"dbName", "yub"},
                        {"username", "yub"}, {"password", "enc:cGFzc3dvcmQ="}}},
          {"currentPlatform", "amazon"},
          {"platforms", {{{"platform", "amazon"}, {"s3", {{"url", ""}}}, {"iam", {{"url", ""}}},
                          {"admin", {{"url", ""}}}, {"console", {{"url", ""}}}, {"accessKey", "enc:YWs="},
                          {"secretKey", "enc:c2s="}, {"region", "us-west-2"}}}}};
}

// Validated: its validation record refers to the configuration and holds no condition.
json Body() {
  return {{"productInfo", {{"version", "3.0"}, {"operatorVersion", OperatorStand::kOperatorVersion},
                           {"operatorImageRepository", "registry.example/op"}, {"serverVersion", "3.0.1"},
                           {"serverImageRepository", "registry.example/yub"}, {"uiVersion", "1"}}},
          {"requestedDeletionDate", nullptr},
          {"configuration", {{"uid", "cfg-1"}, {"spec", Spec()}}},
          {"validation", {{"configurationReference", "cfg-1"}, {"spec", Spec()}, {"conditions", json::array()}}},
          {"service", json::object()},
          {"kubeOperator", json::object()}};
}

int Requests(const yub::testsupport::kube::FakeApiServer& server) {
  int n = 0;
  for (const auto& e : server.Journal()) {
    if (e.query.find("watch=true") == std::string::npos) ++n;
  }
  return n;
}

struct Ours {
  OperatorStand stand{{.fake_clock = false}};
  op::runtime::controller::Request req = stand.AddApp(kUuid, Body());
  void Pass() {
    auto r = stand.Reconcile(req);
    if (!r) {
      fprintf(stderr, "reconcile: %s\n", r.error().Text().c_str());
      std::abort();
    }
  }
  void Settle() {
    if (!stand.Settle()) std::abort();
  }
  yub::testsupport::kube::FakeApiServer& server() { return stand.server; }
};

// The documents the reconciler renders for the app, decrypted as the behavior gives them.
std::vector<op::kube::Unstructured> Rendered() {
  json decrypted = Body();
  decrypted["configuration"]["spec"] = Spec();
  op::internal::common::TaskResultContent content;
  content.entity = decrypted.get<op::internal::common::TaskResultContentEntity>();
  content.entityId = OperatorStand::EntityId(kUuid);
  op::api::nebrix::v1alpha1::YUBApp app;
  auto docs = op::internal::controller::nebrix::renderManifestsForOperandRcs({}, true, app, content, nullptr);
  auto dashboards = op::internal::controller::nebrix::renderManifestsForGrafanaDB();
  if (!docs || !dashboards) std::abort();
  std::vector<op::kube::Unstructured> out;
  for (const auto* list : {&*docs, &*dashboards}) {
    for (const auto& d : *list) out.push_back(*op::kube::DecodeUnstructured(d));
  }
  return out;
}

struct Loop {
  yub::testsupport::kube::FakeApiServer fake{{.groups = {"cert-manager"}}};
  std::unique_ptr<op::kube::WithWatch> client = std::move(*op::kube::NewClient({.host = fake.BaseUrl()}));
  std::vector<op::kube::Unstructured> objects = Rendered();
  void Pass() {
    const auto ctx = op::base::Context::Background();
    for (const auto& o : objects) {
      op::kube::Unstructured live(o.GetObjectKind());
      (void)client->Get(ctx, {o.Namespace(), o.Name()}, live);
      auto obj = o;
      if (!client->Patch(ctx, obj, {op::kube::PatchType::kApply, ""}, {.force = true, .field_manager = "bench"})) {
        std::abort();
      }
    }
  }
  void Settle() {}
  yub::testsupport::kube::FakeApiServer& server() { return fake; }
};

template <class Runner>
void FirstPass(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Runner r;
    r.server().ClearJournal();
    auto rv = r.server().ResourceVersion();
    state.ResumeTiming();
    r.Pass();
    state.PauseTiming();
    state.counters["requests"] = Requests(r.server());
    state.counters["writes"] = static_cast<double>(r.server().ResourceVersion() - rv);
    state.ResumeTiming();
  }
}

// Every pass after the first finds nothing to change; the second settles the app's condition
// ("Service configuration is up to date"), so that later passes write the same status.
template <class Runner>
void SteadyPass(benchmark::State& state) {
  Runner r;
  for (int i = 0; i < 2; ++i) {
    r.Pass();
    r.Settle();
  }
  r.server().ClearJournal();
  auto rv = r.server().ResourceVersion();
  for (auto _ : state) r.Pass();
  state.counters["requests"] = static_cast<double>(Requests(r.server())) / static_cast<double>(state.iterations());
  state.counters["writes"] = static_cast<double>(r.server().ResourceVersion() - rv);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(FirstPass<Ours>)->Name("BM_ReconcileAppFirstPass")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FirstPass<Loop>)->Name("BM_ReconcileAppFirstPassReference")->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(SteadyPass<Ours>)->Name("BM_ReconcileAppSteadyPass")->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(kSteadyPasses);
BENCHMARK(SteadyPass<Loop>)->Name("BM_ReconcileAppSteadyPassReference")->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(kSteadyPasses);

}  // namespace

BENCHMARK_MAIN();
