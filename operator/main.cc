// yub-operator: runs the storage middleware on a Kubernetes cluster from the app entities held
// in Pellory (see startup.h).
#include <string>
#include <vector>

#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/runtime/manager/builder.h"
#include "operator/startup.h"

namespace {

using namespace yub::op;
namespace v1alpha1 = api::nebrix::v1alpha1;

// Until the app reconciler joins: reads each requested app through the manager's client and
// logs what it found.
base::Status SetupAppController(const ReconcilerInputs& in) {
  auto& mgr = in.mgr;
  auto reconciler = std::make_shared<runtime::controller::ReconcileFunc>(
      [&mgr](const base::Context& ctx, const runtime::controller::Request& req,
             const base::Logger& log) -> base::Result<runtime::controller::Result> {
        v1alpha1::YUBApp app;
        if (auto s = mgr.GetClient().Get(ctx, {req.namespace_, req.name}, app); !s) {
          if (kube::IsNotFound(s.error())) {
            log.Info("YUBApp not found");
            return runtime::controller::Result{};
          }
          return base::Fail(s.error());
        }
        log.Info("Reconciling YUBApp", {{"uid", app.Meta().uid}, {"configuration", app.spec.configuration.uid}});
        return runtime::controller::Result{false, std::chrono::minutes(5)};
      });
  return runtime::manager::Builder(mgr).For(v1alpha1::YUBAppGVK()).Named("yubapp").Complete(reconciler);
}

}  // namespace

int main(int argc, char** argv) {
  return yub::op::Run(std::vector<std::string>(argv + 1, argv + argc), SetupAppController);
}
