// yub-operator: runs the storage middleware on a Kubernetes cluster from the app entities held
// in Pellory (see startup.h).
#include <string>
#include <vector>

#include "operator/internal/controller/nebrix/reconciler.h"
#include "operator/kube/apply.h"
#include "operator/startup.h"

namespace {

using namespace yub::op;
namespace nebrix = internal::controller::nebrix;

// What the controller uses, kept until the manager has stopped. The reconciler and its
// controller hold each other; dropping the reconciler's hold then lets both go.
struct AppReconciler {
  AppReconciler(std::shared_ptr<kube::ApplyEngine> e, std::shared_ptr<nebrix::YUBAppReconciler> r, kube::Cache& c)
      : engine(std::move(e)), rec(std::move(r)), cache(c) {}
  AppReconciler(const AppReconciler&) = delete;
  AppReconciler& operator=(const AppReconciler&) = delete;
  ~AppReconciler() { rec->SetController(nullptr, cache, nullptr); }

  std::shared_ptr<kube::ApplyEngine> engine;  // the resource manager holds it by reference
  std::shared_ptr<nebrix::YUBAppReconciler> rec;
  kube::Cache& cache;
};

// The server-side apply engine (field manager "yub-operator"), the resource manager and the one
// app reconciler over the manager's client and scheme.
base::Result<std::shared_ptr<void>> SetupAppReconciler(const ReconcilerInputs& in) {
  auto& mgr = in.mgr;
  auto engine = std::make_shared<kube::ApplyEngine>(mgr.GetClient(), "yub-operator");
  auto rm = nebrix::newResourceManager(mgr.GetClient(), *engine, std::chrono::milliseconds(0));
  auto rec = nebrix::NewYUBAppReconciler(mgr.GetClient(), mgr.GetSchemePtr(), in.yubNamespace, in.session, in.plr,
                                         in.reconciliationInterval, in.clusterName, rm,
                                         {in.operatorVersion, in.plrSignature, in.plrCABundle});
  if (auto s = rec->SetupWithManager(mgr); !s) return base::Fail(s.error());
  return std::shared_ptr<void>(std::make_shared<AppReconciler>(engine, rec, mgr.GetCache()));
}

}  // namespace

int main(int argc, char** argv) {
  return yub::op::Run(std::vector<std::string>(argv + 1, argv + argc), SetupAppReconciler);
}
