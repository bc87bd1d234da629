// YUBAppReconciler, the operator's one controller. For each app request it reads the app,
// obtains the decrypted entity through the decrypt behavior, gates on the operator version, and
// deletes the operands (a deletion was requested), renders and applies them (something
// changed) or leaves them alone; then, on every way out once the entity is known, it removes
// stale operands, derives the validation and service records, commits them with a heartbeat
// and the Grafana links into the entity, chooses the requeue interval and writes the app's
// status. Applied operand kinds are watched, so that their changes bring the app back.
//
//   auto rec = NewYUBAppReconciler(mgr.GetClient(), mgr.GetSchemePtr(), cfg.yubNamespace, session,
//                                  cfg.plr, cfg.reconciliationInterval, cfg.clusterName, rm, settings);
//   if (auto st = rec->SetupWithManager(mgr); !st) ...
//
// Created once at start-up; the controller's single worker alone calls Reconcile (and through
// it watchResource), so the watched-kind set needs no lock.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "operator/api/nebrix/v1alpha1/operator_config.h"
#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/base/context.h"
#include "operator/base/log.h"
#include "operator/informer/pkg/sync/clock.h"
#include "operator/internal/common/entity.h"
#include "operator/internal/common/names.h"
#include "operator/internal/common/operands.h"
#include "operator/internal/controller/nebrix/conditions.h"
#include "operator/internal/controller/nebrix/resource_manager.h"
#include "operator/kube/client.h"
#include "operator/kube/types.h"
#include "operator/plrclient/client.h"
#include "operator/runtime/controller/controller.h"
#include "operator/runtime/controller/reconcile.h"
#include "operator/runtime/manager/manager.h"

namespace yub::op::internal::controller::nebrix {

namespace v1alpha1 = api::nebrix::v1alpha1;
using runtime::controller::Request;

inline constexpr char kDecryptBehavior[] =
    "urn:nebrix:behavior-interface:yub_decrypt_behavior:halvek:yub:1.1.0";

// What the reconciler takes from the process's start, read once there: the running operator's
// version (gated against the app's and written in the heartbeat) and the Pellory TLS signature
// and CA bundle that stand in for the app's own in every rendered configuration.
struct OperatorSettings {
  std::string operatorVersion;
  std::string plrSignature;
  std::string plrCABundle;  // PEM text
};

class YUBAppReconciler : public runtime::controller::Reconciler,
                         public std::enable_shared_from_this<YUBAppReconciler> {
 public:
  YUBAppReconciler(kube::Client& client, std::shared_ptr<const kube::Scheme> scheme, std::string yubNamespace,
                   std::shared_ptr<plrclient::Session> plrSess, v1alpha1::PLRConfig plrConfig,
                   std::chrono::nanoseconds reconciliationInterval, std::string clusterName,
                   std::shared_ptr<ResourceManager> rm, OperatorSettings settings);

  base::Result<runtime::controller::Result> Reconcile(const base::Context& ctx, const Request& request,
                                                      const base::Logger& log) override;
  // Registers the controller for YUBApp on the manager (whose cache serves the watches).
  base::Status SetupWithManager(runtime::manager::Manager& mgr);
  // The controller that watchResource adds watches to, the cache of their sources, and the
  // reader that reads the app's Deployment from the API server (so that the service record sees
  // a Deployment applied in the same pass; the client's cache when null). Set by
  // SetupWithManager; tests hand in a controller of their own.
  void SetController(std::shared_ptr<runtime::controller::Controller> controller, kube::Cache& cache,
                     kube::Reader* apiReader) {
    controller_ = std::move(controller);
    cache_ = &cache;
    apiReader_ = apiReader;
  }

  // Watches the object's kind (once per kind) for updates and deletes of operands the app
  // controls; waits at most 120 s for the kind's cache to sync.
  base::Status watchResource(const base::Context& ctx, const base::Logger& log, const kube::Object& obj);
  bool isServerVersionChanged(const base::Logger& log, const kube::Deployment* deployment,
                              const std::string& productServerVersion) const;

  // Test seam: the clock of the heartbeat and of the pauses between commit attempts.
  void SetClock(informer::sync::Clock& clock) { clock_ = &clock; }

  kube::Client& client() { return client_; }

 private:
  struct Pass;  // what one reconcile found

  base::Status reconcileOperands(const base::Context& ctx, Pass& p);
  base::Result<runtime::controller::Result> postReconcile(const base::Context& ctx, Pass& p,
                                                          base::Status outcome);
  base::Status applyManifests(const base::Context& ctx, const base::Logger& log,
                              const std::vector<std::string>& manifests, v1alpha1::YUBApp& app, bool owned);
  base::Status deleteOperands(const base::Context& ctx, Pass& p);
  // The app's labelled operands it controls, deleted (foreground); true once none is left.
  base::Result<bool> sweepOperands(const base::Context& ctx, Pass& p);
  void cleanup(const base::Context& ctx, const base::Logger& log, const std::string& entityUuid,
               const std::string& configUid, const common::OperandResource& kind);
  void cleanupLegacyDeployment(const base::Context& ctx, const base::Logger& log,
                               const std::vector<kube::Deployment>& deployments);

  kube::Client& client_;
  std::shared_ptr<const kube::Scheme> scheme_;
  std::string yubNamespace_;
  std::shared_ptr<plrclient::Session> plrSess_;
  v1alpha1::PLRConfig plrConfig_;
  std::chrono::nanoseconds reconciliationInterval_;
  std::string clusterName_;
  OperatorSettings settings_;
  std::set<kube::GroupVersionKind> watches_;
  std::shared_ptr<runtime::controller::Controller> controller_;
  kube::Cache* cache_ = nullptr;  // the manager's, for the watches
  kube::Reader* apiReader_ = nullptr;
  std::shared_ptr<ResourceManager> rm_;
  informer::sync::Clock* clock_;
};

std::shared_ptr<YUBAppReconciler> NewYUBAppReconciler(
    kube::Client& client, std::shared_ptr<const kube::Scheme> scheme, std::string yubNamespace,
    std::shared_ptr<plrclient::Session> plrSess, v1alpha1::PLRConfig plrConfig,
    std::chrono::nanoseconds reconciliationInterval, std::string clusterName, std::shared_ptr<ResourceManager> rm,
    OperatorSettings settings);

// The operand objects of an app picked for one configuration uid (each possibly none).
struct CurrentRcs {
  const kube::ConfigMap* configMap = nullptr;
  const kube::Secret* secret = nullptr;
  const kube::Ingress* ingress = nullptr;
  const kube::Deployment* deployment = nullptr;
};

// The first object with this name whose configuration annotation is `configUid` exactly.
template <class T>
const T* getElement(const std::vector<T>& objects, const std::string& configUid, const std::string& name) {
  for (const auto& o : objects) {
    auto a = o.Meta().annotations.find(common::AnnotationConfigUid);
    if (o.Name() == name && a != o.Meta().annotations.end() && a->second == configUid) return &o;
  }
  return nullptr;
}

CurrentRcs getCurrentRcs(const std::string& entityUuid, const std::string& configUid,
                         const std::vector<kube::ConfigMap>& configMaps, const std::vector<kube::Secret>& secrets,
                         const std::vector<kube::Deployment>& deployments, const std::vector<kube::Ingress>& ingresses);

}  // namespace yub::op::internal::controller::nebrix
