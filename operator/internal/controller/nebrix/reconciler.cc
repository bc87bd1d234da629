/*
 * Runs one pass per request around a Pass object: Reconcile fills it from the cluster and the
 * decrypted entity, reconcileOperands picks one route from its flags, and postReconcile closes the
 * pass. The conditions set on the way change just the app copy in the Pass; they reach the cluster
 * with the status update near the end. The route's status is carried into postReconcile instead of
 * being returned at once, so records are still committed after a failed deletion. Between passes,
 * the set of watched kinds is the state that grows, and SetupWithManager has to supply the
 * controller and cache before an owned manifest can be applied.
 */
#include "operator/internal/controller/nebrix/reconciler.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/encoding/base64.h"
#include "operator/internal/common/conditions.h"
#include "operator/internal/common/entity_json.h"
#include "operator/internal/common/names.h"
#include "operator/internal/controller/nebrix/manifests.h"
#include "operator/internal/common/operands.h"
#include "operator/internal/controller/nebrix/grafana.h"
#include "operator/internal/controller/nebrix/util/enqueue_owner.h"
#include "operator/internal/controller/nebrix/util/owner.h"
#include "operator/internal/controller/nebrix/status.h"
#include "operator/internal/crclient/meta/errors.h"
#include "operator/kube/decode.h"
#include "operator/kube/errors.h"
#include "operator/runtime/manager/builder.h"

namespace yub::op::internal::controller::nebrix {

using namespace std::chrono_literals;
using runtime::controller::Result;

namespace {

// The delay of a pass that ends without an error, unless postReconcile swaps in the configured
// interval. A missing app and a refused app get this delay too.
constexpr auto kDefaultRequeue = std::chrono::minutes(5);

// The uuid an entity id ends in (the id itself when it has no colon).
std::string LastSegment(const std::string& id) {
  // The last colon counts, so "a:b:42" gives "42" and "42" stays "42". An id that ends in a colon
  // gives an empty string.
  auto colon = id.rfind(':');
  return colon == std::string::npos ? id : id.substr(colon + 1);
}

// A set time that is not the zero time (0001-01-01T00:00:00Z).
bool IsNonZero(const v1alpha1::Time& t) {
  using namespace std::chrono;
  // IsSet comes first because the comparison dereferences the value. An unset time and the zero
  // time both mean that no deletion was requested.
  return t.IsSet() && *t.value != sys_seconds(sys_days(year(1) / January / 1));
}

// One error, or all of them as "[a, b]".
base::Error Aggregate(const std::vector<base::Error>& errs) {
  // With no errors the result is a default Error; both callers that may have none test for that
  // before they call.
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs[0];
  std::string text = "[";
  for (size_t i = 0; i < errs.size(); ++i) text += (i ? ", " : "") + errs[i].Text();
  // The first error becomes the wrapped cause and the others survive as text. Two errors "x" and
  // "y" read "[x, y]".
  return base::Error::Wrapping(text + "]", errs[0]);
}

// The kinds an app's labelled operands can have, for the sweep of a deletion.
const std::vector<kube::GroupVersionKind>& OperandKinds() {
  // Built once, on the first call, and shared by later sweeps. Issuer belongs to cert-manager,
  // which a cluster may lack; sweepOperands skips a kind that the API server does not know. A new
  // labelled operand kind has to be added here, or a sweep will report the app gone while such
  // objects remain.
  static const std::vector<kube::GroupVersionKind> kinds = {
      kube::ConfigMap::Kind(), kube::Secret::Kind(), kube::Service::Kind(), kube::Deployment::Kind(),
      kube::Ingress::Kind(), {"cert-manager.io", "v1", "Issuer"}};
  return kinds;
}

}  // namespace

// Everything one pass has learned, filled in by Reconcile and then handed by reference to the
// later steps. It lives on Reconcile's stack, so nothing in it carries over to the next request.
struct YUBAppReconciler::Pass {
  base::Logger log;
  v1alpha1::YUBApp app;
  common::TaskResultContent content;
  std::string entityUuid, validationUid, serviceUid;
  std::vector<kube::ConfigMap> configMaps;
  std::vector<kube::Secret> secrets;
  std::vector<kube::Deployment> deployments;
  std::vector<kube::Ingress> ingresses;
  // These pointers lead into the four vectors above. Once they are set, the vectors must not be
  // resized, reassigned or moved from while the pass still uses them.
  CurrentRcs current;
  std::optional<kube::Secret> tls;
  bool updateFromService = false, serverVersionChanged = false;
  // The third flag is derived from the first two: a valid configuration exists and its operands
  // are not all in place yet.
  bool hasValidConfig = false, validationApplied = false, validConfigNotApplied = false;

  // Null when no endpoint TLS secret was found; otherwise it points into this Pass and is valid as
  // long as the Pass is.
  const kube::Secret* Tls() const { return tls ? &*tls : nullptr; }
};

// The client is held by reference and must outlive the reconciler. Controller, cache and API
// reader stay null until SetController, and the clock is the real one until SetClock replaces it.
YUBAppReconciler::YUBAppReconciler(kube::Client& client, std::shared_ptr<const kube::Scheme> scheme,
                                   std::string yubNamespace, std::shared_ptr<plrclient::Session> plrSess,
                                   v1alpha1::PLRConfig plrConfig, std::chrono::nanoseconds reconciliationInterval,
                                   std::string clusterName, std::shared_ptr<ResourceManager> rm,
                                   OperatorSettings settings)
    : client_(client),
      scheme_(std::move(scheme)),
      yubNamespace_(std::move(yubNamespace)),
      plrSess_(std::move(plrSess)),
      plrConfig_(std::move(plrConfig)),
      reconciliationInterval_(reconciliationInterval),
      clusterName_(std::move(clusterName)),
      settings_(std::move(settings)),
      rm_(std::move(rm)),
      clock_(informer::sync::RealClock().get()) {}

std::shared_ptr<YUBAppReconciler> NewYUBAppReconciler(
    kube::Client& client, std::shared_ptr<const kube::Scheme> scheme, std::string yubNamespace,
    std::shared_ptr<plrclient::Session> plrSess, v1alpha1::PLRConfig plrConfig,
    std::chrono::nanoseconds reconciliationInterval, std::string clusterName, std::shared_ptr<ResourceManager> rm,
    OperatorSettings settings) {
  // Shared ownership is required, not just convenient: SetupWithManager calls shared_from_this,
  // which throws std::bad_weak_ptr on an object that no shared_ptr owns.
  return std::make_shared<YUBAppReconciler>(client, std::move(scheme), std::move(yubNamespace), std::move(plrSess),
                                            std::move(plrConfig), reconciliationInterval, std::move(clusterName),
                                            std::move(rm), std::move(settings));
}

// Each object must match by name and by configuration annotation. The settings names derive from
// the configuration uid, the Deployment's name from the entity and the Ingress's name is fixed, so
// a Deployment with the right name that still carries another configuration's uid comes back as
// null. The results point into the vectors passed in, which must therefore outlive them.
CurrentRcs getCurrentRcs(const std::string& entityUuid, const std::string& configUid,
                         const std::vector<kube::ConfigMap>& configMaps, const std::vector<kube::Secret>& secrets,
                         const std::vector<kube::Deployment>& deployments, const std::vector<kube::Ingress>& ingresses) {
  return {.configMap = getElement(configMaps, configUid, common::SettingsName(configUid)),
          .secret = getElement(secrets, configUid, common::SettingsName(configUid)),
          .ingress = getElement(ingresses, configUid, common::IngressName),
          .deployment = getElement(deployments, configUid, common::ServerName(entityUuid))};
}

// Gathers facts and changes no operand itself. The order matters: names are checked before they
// are used in list calls, the lists are loaded before pointers into them are taken, and all flags
// are set before reconcileOperands reads them.
base::Result<Result> YUBAppReconciler::Reconcile(const base::Context& ctx, const Request& request,
                                                 const base::Logger& log) {
  log.Info("Reconciling YUB App");
  Result result{.requeue = false, .requeue_after = kDefaultRequeue};
  Pass p{.log = log};
  if (auto got = client_.Get(ctx, {request.namespace_, request.name}, p.app); !got) {
    log.Error(got.error(), "unable to fetch YUBApp");
    // An app that no longer exists is a normal end, not a failure, so the request is not reported
    // as an error. Other read errors go back to the controller.
    if (kube::IsNotFound(got.error())) return result;
    return base::Fail(got.error());
  }
  // Values that cannot make valid operand names end the pass with the app's condition and one
  // log record: nothing is listed, applied or committed for them, and nothing is retried before
  // the usual requeue.
  auto refuse = [&](const base::Error& err) -> base::Result<Result> {
    log.Error(err, "invalid values for operand names, skipping YUB App");
    SetReconcileCondition(p.app, kStatusFalse, ReasonResourceError, "invalid values for operand names: " + err.Text());
    // This way out bypasses postReconcile, so the condition has to be written here or it would be
    // lost with the Pass.
    if (auto st = client_.Status().Update(ctx, p.app); !st) {
      return base::Fail(base::Error::Wrapping("failed to update status: " + st.error().Text(), st.error()));
    }
    return result;
  };
  // The app's own uid is checked before it is sent to the behavior. The configuration uids are not
  // known until the entity is decrypted, so they get a second check further down.
  if (auto st = common::CheckOperandNames(LastSegment(p.app.Meta().uid), {}); !st) return refuse(st.error());

  // The decrypted entity, through the behavior.
  base::Result<std::optional<plrclient::TaskResult>> task =
      base::Fail(base::Error::New("no Pellory session: in-cluster mode cannot decrypt YUB App"));
  // The task starts out as a failure, so a null session falls through to the same error path as a
  // failed call.
  if (plrSess_) task = plrSess_->InvokeDefinedEntityBehavior(ctx, p.app.Meta().uid, kDecryptBehavior, 5s, 30s);
  if (!task) {
    base::Error err = crclient::meta::FromPLRError(v1alpha1::kGroup, v1alpha1::YUBAppGVK().kind, "",
                                                   p.app.Name(), task.error());
    return base::Fail(base::Error::Wrapping("failed to invoke behavior on YUB defined entity: " + err.Text(), err));
  }
  // A call can succeed without a task result; the empty text stands in so that the optional is not
  // dereferenced.
  auto content = common::ParseTaskResultContent(*task ? (*task)->resultContent : "");
  if (!content) {
    return base::Fail(base::Errorf("failed to unmarshal task result content to model: {}", content.error().Text()));
  }
  p.content = std::move(*content);
  auto& entity = p.content.entity;
  // All three are dereferenced without another test from here on, in postReconcile as well, so an
  // entity that lacks one must stop here.
  if (!entity.configuration || !entity.validation || !entity.service) {
    return base::Fail(base::Error::New("YUB defined entity lacks configuration, validation or service"));
  }

  // The operator's own Pellory settings stand in for the entity's.
  auto& plr = entity.configuration->spec.plr;
  // The name plr refers into p.content, so these assignments change the entity that the manifests
  // are later rendered from. They have to come before reconcileOperands.
  plr.endpoint = plrConfig_.config.url;
  plr.tlsSignature = settings_.plrSignature;
  plr.tlsCABundle = ::yub::common::encoding::Base64Encode(settings_.plrCABundle);

  p.entityUuid = p.content.EntityUuid();
  // The two uids can differ while a new configuration is being rolled out: the validation record
  // may name "b2" while the service record still names "a1". The applied check uses the first; the
  // current operands and the cleanup use the second.
  p.validationUid = entity.validation->configurationReference;
  p.serviceUid = entity.service->configurationReference;
  if (auto st = common::CheckOperandNames(p.entityUuid, {entity.configuration->uid, p.validationUid, p.serviceUid});
      !st) {
    return refuse(st.error());
  }

  // The operands as applied.
  // A list that fails counts as empty.
  auto listed = [](auto got, auto& out) {
    if (got) out = std::move(*got);
  };
  listed(common::ListOperands<kube::ConfigMap>(client_, ctx, p.entityUuid), p.configMaps);
  listed(common::ListOperands<kube::Secret>(client_, ctx, p.entityUuid), p.secrets);
  listed(common::Deployments{}.List(client_, ctx, p.entityUuid), p.deployments);
  listed(common::Ingresses{}.List(client_, ctx, p.entityUuid), p.ingresses);
  // Looks up the operands of the configuration the service record names. It has to follow the four
  // lists, since it points into them.
  p.current = getCurrentRcs(p.entityUuid, p.serviceUid, p.configMaps, p.secrets, p.deployments, p.ingresses);
  std::vector<kube::Secret> all;
  listed(common::ListOperands<kube::Secret>(client_, ctx, ""), all);
  // The lookup takes the Ingress just found, which may be null, so it cannot move above
  // getCurrentRcs. The secret is kept by value in the Pass.
  if (auto tls = common::GetYubEndpointTlsSecret(all, p.current.ingress)) p.tls = std::move(*tls);
  log.Info("TLS resources", {{"appliedIngress found", p.current.ingress != nullptr},
                             {"endpointTlsSecret found", p.tls.has_value()}});

  p.updateFromService = updateFromService(log, p.content, p.current.deployment, p.current.configMap,
                                          p.current.secret, p.Tls());
  p.serverVersionChanged = isServerVersionChanged(log, p.current.deployment, entity.productInfo.serverVersion);
  const std::string& v = p.validationUid;
  // ConfigMap, Secret and Deployment must all carry the validated uid; the Ingress is not counted.
  // If the ConfigMap and Secret for "b2" exist but the Deployment is still annotated "a1", this is
  // false, and a valid "b2" is then applied in this pass.
  p.validationApplied = getElement(p.configMaps, v, common::SettingsName(v)) &&
                        getElement(p.secrets, v, common::SettingsName(v)) &&
                        getElement(p.deployments, v, common::ServerName(p.entityUuid));
  p.hasValidConfig = hasValidConfig(&*entity.validation);
  p.validConfigNotApplied = p.hasValidConfig && !p.validationApplied;

  // The status is kept, not returned, so that postReconcile runs whatever happened here. That step
  // hands the error on once the app's status is written.
  base::Status outcome = reconcileOperands(ctx, p);
  return postReconcile(ctx, p, std::move(outcome));
}

// The tests run from the strongest gate down: operator version, then deletion, then whether
// anything changed. Each route ends the function, so at most one of them acts in a pass.
base::Status YUBAppReconciler::reconcileOperands(const base::Context& ctx, Pass& p) {
  const auto& log = p.log;
  const std::string& running = settings_.operatorVersion;
  const std::string& wanted = p.content.entity.productInfo.operatorVersion;
  log.Info("Operator versions", {{"running operator version", running}, {"product operator version", wanted}});
  // This is a test for equality, not for order, so an operator newer than the wanted version is
  // held back just like an older one. It stands before the deletion test, which means that a
  // requested deletion also waits until the versions match.
  if (!EqualFold(running, wanted)) {
    log.Info("Skip applying due to incompatible operator versions");
    SetReconcileCondition(p.app, kStatusFalse, kReasonIncompatibleVersion,
                          fmt::format("pending for applying new configuration due to current operator version {} "
                                      "doesn't match version {} from add-on instance; please upgrade or rollback "
                                      "the operator",
                                      running, wanted));
    return {};
  }
  if (IsNonZero(p.content.entity.requestedDeletionDate)) return deleteOperands(ctx, p);

  log.Info("Deciding whether to apply resources",
           {{"config uid", p.validationUid}, {"updateFromService", p.updateFromService},
            {"serverVersionChanged", p.serverVersionChanged}, {"hasValidConfig", p.hasValidConfig},
            {"validationApplied", p.validationApplied}});
  // One true flag is enough to apply. With a valid configuration already in place and the other
  // two flags false, nothing is rendered; the same holds when there is no valid configuration at
  // all. Both cases report the app as up to date.
  if (!p.updateFromService && !p.serverVersionChanged && !p.validConfigNotApplied) {
    log.Info("Skip applying resources as no valid configuration to apply, latest valid configuration already "
             "applied or YUB endpoint TLS already pushed");
    SetReconcileCondition(p.app, kStatusTrue, kReasonUpToDate, kMsgUpToDate);
    return {};
  }
  // Failures here end the pass without an error: the condition they set tells the cause.
  auto manifests = renderManifestsForOperandRcs(log, p.validConfigNotApplied, p.app, p.content, p.Tls());
  if (!manifests) {
    log.Error(manifests.error(), "failed to render manifests for operand resources");
    return {};
  }
  // The final true marks the manifests as owned: they get a controller reference to the app and
  // their kinds are watched.
  if (auto st = applyManifests(ctx, log, *manifests, p.app, true); !st) {
    log.Error(st.error(), "failed to apply manifests for operand resources");
    return {};
  }
  // Dashboards are applied unowned, so they get no controller reference and no watch. A failure is
  // logged and does not stop the pass.
  if (auto dashboards = renderManifestsForGrafanaDB(); !dashboards) {
    log.Error(dashboards.error(), "failed to render manifests for Grafana dashboard");
  } else if (auto st = applyManifests(ctx, log, *dashboards, p.app, false); !st) {
    log.Error(st.error(), "failed to apply manifests for Grafana dashboard");
  }
  // Set last, so it also replaces a condition that the dashboard step may have left: the app's
  // state reflects its operands, not its dashboards.
  SetReconcileCondition(p.app, kStatusTrue, kReasonUpToDate, kMsgReconciled);
  return {};
}

// Runs after each route of reconcileOperands, failed or not. Stale objects go first, then the
// records are derived and committed, and the status write comes after everything that may still
// alter the app's conditions.
base::Result<Result> YUBAppReconciler::postReconcile(const base::Context& ctx, Pass& p, base::Status outcome) {
  const auto& log = p.log;
  Result result{.requeue = false, .requeue_after = kDefaultRequeue};
  log.Info("Start post reconciling");
  cleanupLegacyDeployment(ctx, log, p.deployments);
  // A blank uid would match no real annotation, so cleanup would take the settings of every
  // configuration for stale and delete them.
  if (!common::IsBlank(p.serviceUid)) {
    cleanup(ctx, log, p.entityUuid, p.serviceUid, common::ConfigMaps{});
    cleanup(ctx, log, p.entityUuid, p.serviceUid, common::Secrets{});
  }
  YUBValidation validation = updateValidation(log, client_, p.content, p.Tls());
  YubService service = updateService(ctx, log, apiReader_ ? *apiReader_ : client_, p.app, p.content, p.Tls());
  const auto* cond = ReconcileCondition(p.app);
  // Matches what deleteOperands leaves while objects remain. A finished deletion has the same
  // reason but status True, so it does not ask for the configured interval.
  bool deletionInProgress = cond && cond->status == kStatusFalse && cond->reason == kReasonDeleteResource &&
                            cond->message == kMsgDeleting;
  bool serviceInstalling = service.serviceStatus == common::ServiceInstalling;
  bool newValidConfig = isNewValidConfig(p.content.entity.configuration->uid, p.validationUid, validation);
  log.Info("Deciding requeue or not", {{"newValidConfig", newValidConfig}, {"serviceInstalling", serviceInstalling},
                                       {"deletionInProgress", deletionInProgress}});
  Grafana grafana = discoverGrafana(ctx, log, client_, p.app, common::DashboardNamespace);
  if (plrSess_) {
    Committer c{*plrSess_, clusterName_, settings_.operatorVersion, *clock_, log};
    // A failed commit is logged and does not fail the pass; the delay then stays at five minutes,
    // even if one of the three flags is set.
    if (auto st = commitEntityWithRetry(ctx, c, p.content.entityId, validation, service, grafana); !st) {
      log.Error(st.error(), "fail to commit defined entity");
    } else if (newValidConfig || serviceInstalling || deletionInProgress) {
      log.Info("Requeue due to new configuration passes validation, service is being installed or deleted");
      // The cast truncates to whole milliseconds: 30,000,000,000 ns become 30,000 ms, and an
      // interval below one millisecond would become zero.
      result.requeue_after = std::chrono::duration_cast<std::chrono::milliseconds>(reconciliationInterval_);
    }
  }
  // Written before the outcome is examined, so the condition that explains a failed deletion
  // reaches the cluster. If this write fails as well, its error is the one returned.
  if (auto st = client_.Status().Update(ctx, p.app); !st) {
    return base::Fail(base::Error::Wrapping("failed to update status: " + st.error().Text(), st.error()));
  }
  if (!outcome) return base::Fail(outcome.error());
  return result;
}

// Works through the manifests in order and stops at the first failure, after setting a condition
// that names the cause. Objects applied before that point stay in place; there is no rollback. If
// the third of five fails, two are applied and the last two are not tried.
base::Status YUBAppReconciler::applyManifests(const base::Context& ctx, const base::Logger& log,
                                              const std::vector<std::string>& manifests, v1alpha1::YUBApp& app,
                                              bool owned) {
  for (const auto& doc : manifests) {
    log.Info("Process resource manifest");
    auto obj = kube::DecodeUnstructured(doc);
    if (!obj) {
      log.Error(obj.error(), "failed to parse resource and skip the remaining ones", {{"kind", ""}, {"name", ""}});
      SetReconcileCondition(app, kStatusFalse, ReasonResourceError,
                            fmt::format("failed to decode manifest template: {}", obj.error().Text()));
      return base::Fail(obj.error());
    }
    const std::vector<base::Field> id = {{"kind", obj->GetObjectKind().kind}, {"name", obj->Name()}};
    if (owned) {
      // Has to precede the apply so that the reference is part of what is sent. It is also what
      // leads from a changed operand back to its app when a watch fires.
      if (auto st = util::SetControllerReference(app, *obj, *scheme_); !st) {
        log.Error(st.error(), "failed to set owner reference for the resource and skip the remaining ones", id);
        SetReconcileCondition(app, kStatusFalse, ReasonResourceError,
                              fmt::format("failed to set owner reference: {}", st.error().Text()));
        return st;
      }
    }
    log.Info("Ready to apply", id);
    auto entry = rm_->apply(ctx, *obj);
    if (!entry) {
      log.Error(entry.error(), "failed to apply resource", id);
      SetReconcileCondition(app, kStatusFalse, kReasonApplyResource, "failed to apply resource: " + entry.error().Text());
      return base::Fail(entry.error());
    }
    // An unchanged object is not logged as applied, which keeps repeated passes quiet.
    if (entry->action != kube::kUnchanged) log.Info("Applied resource", {{"change set", entry->String()}});
    if (owned) {
      // Called for each owned object but cheap after the first of its kind, since watchResource
      // returns early for kinds it already watches. An error here ends the run even though the
      // object itself was applied.
      if (auto st = watchResource(ctx, log, *obj); !st) {
        log.Error(st.error(), "failed to watch resource", {{"gvk", obj->GetObjectKind().String()}});
        SetReconcileCondition(app, kStatusFalse, kReasonWatchResource, "failed to watch resource: " + st.error().Text());
        return st;
      }
    }
  }
  return {};
}

// Deletion spreads over several passes. While all four current operands exist, the manifests are
// rendered again and each named object is deleted; once one of the four is missing, the label
// sweep takes over and decides when nothing is left.
base::Status YUBAppReconciler::deleteOperands(const base::Context& ctx, Pass& p) {
  const auto& log = p.log;
  log.Info("Try deleting operand resources.");
  const CurrentRcs& c = p.current;
  if (!c.configMap || !c.secret || !c.ingress || !c.deployment) {
    // Nothing to render the deletion from: take away whatever else of the app is left.
    auto gone = sweepOperands(ctx, p);
    // Both tests are needed: the first says that the sweep ran without error, the second that it
    // found nothing remaining.
    if (gone && *gone) SetReconcileCondition(p.app, kStatusTrue, kReasonDeleteResource, kMsgOperandsGone);
    else SetReconcileCondition(p.app, kStatusFalse, kReasonDeleteResource, kMsgDeleting);
    if (!gone) return base::Fail(gone.error());
    return {};
  }
  auto manifests = renderManifestsForOperandRcs(log, false, p.app, p.content, p.Tls());
  if (!manifests) return base::Fail(manifests.error());
  std::vector<base::Error> errs;
  // Starts true and is cleared by any object that fails to delete or still exists. One such object
  // among six is enough to leave the deletion in progress.
  bool allGone = true;
  for (const auto& doc : *manifests) {
    auto obj = kube::DecodeUnstructured(doc);
    if (!obj) {
      errs.push_back(obj.error());
      log.Error(obj.error(), "failed to parse resource and skip the remaining ones");
      SetReconcileCondition(p.app, kStatusFalse, ReasonResourceError,
                            fmt::format("failed to decode manifest template: {}", obj.error().Text()));
      // Unlike a failed delete, a manifest that cannot be decoded ends the loop at once; errors
      // gathered from earlier objects are returned with this one.
      return base::Fail(Aggregate(errs));
    }
    const std::vector<base::Field> id = {{"kind", obj->GetObjectKind().kind}, {"name", obj->Name()}};
    log.Info("Process resource manifest", id);
    // With foreground propagation Kubernetes keeps the object until its dependents are gone, so an
    // accepted delete can still leave it visible for a while.
    auto entry = rm_->delete_(ctx, *obj, &p.app, "Foreground");
    if (!entry) {
      errs.push_back(entry.error());
      allGone = false;  // a failed delete leaves the object, as far as we know
      log.Error(entry.error(), "fail to delete resource", id);
      SetReconcileCondition(p.app, kStatusFalse, kReasonDeleteResource,
                            fmt::format("failed to delete additional resource {}: {}", kube::Subject(*obj),
                                        entry.error().Text()));
    } else if (entry->action == kube::kConfigured) {
      // The delete was accepted but the object is still there. It is not added to errs, so waiting
      // alone does not make the pass fail; a later pass looks again.
      log.Error(base::Error::New("resource still exists"), "resource still exists", id);
      allGone = false;
    } else {
      log.Info("Deleted additional resource", {{"change set", entry->String()}});
    }
  }
  if (allGone) {
    log.Info("Succeed to delete YUB App");
    SetReconcileCondition(p.app, kStatusTrue, kReasonDeleteResource, kMsgDeleted);
  } else {
    log.Info("Deletion is in progress");
    SetReconcileCondition(p.app, kStatusFalse, kReasonDeleteResource, kMsgDeleting);
  }
  if (!errs.empty()) return base::Fail(Aggregate(errs));
  return {};
}

// Finds operands by label instead of by rendered manifests, so it works when the current ones are
// partly gone. It keeps going after an error to remove as much as it can, then returns the errors
// together.
base::Result<bool> YUBAppReconciler::sweepOperands(const base::Context& ctx, Pass& p) {
  if (common::IsBlank(p.entityUuid)) return true;  // nothing can carry a blank id as its own
  std::vector<base::Error> errs;
  bool gone = true;
  for (const auto& kind : OperandKinds()) {
    kube::UnstructuredList list;
    // Kubernetes names a list type after its item kind, so Deployment is listed as DeploymentList.
    list.SetGroupVersionKind({kind.group, kind.version, kind.kind + "List"});
    // The uuid is matched here, not in the selector, so that no text of it can widen the list.
    kube::ListOptions opts{.namespace_ = common::OperandNamespace, .label_selector = common::LabelEntityId};
    if (auto st = client_.List(ctx, list, opts); !st) {
      // A kind that the cluster does not serve can have no objects left, so gone keeps its value.
      // Any other list error clears it, because what remains is then unknown.
      if (isNoMatchError(st.error())) continue;  // a kind this cluster does not have
      p.log.Error(st.error(), "failed to list operand resources", {{"kind", kind.kind}});
      errs.push_back(st.error());
      gone = false;
      continue;
    }
    for (auto& obj : list.items) {
      auto id = obj.Meta().labels.find(common::LabelEntityId);
      // The selector asks just for the label's presence, so operands of other apps are in the list
      // too and are passed over here.
      if (id == obj.Meta().labels.end() || id->second != p.entityUuid) continue;
      auto entry = rm_->delete_(ctx, obj, &p.app, "Foreground");
      if (!entry) {
        p.log.Error(entry.error(), "fail to delete resource", {{"kind", kind.kind}, {"name", obj.Name()}});
        errs.push_back(entry.error());
        gone = false;
      } else if (entry->action == kube::kConfigured) {
        // Still present after the delete call, most likely waiting for its dependents, so the app
        // cannot be reported as gone yet.
        gone = false;
      } else {
        p.log.Info("Deleted additional resource", {{"change set", entry->String()}});
      }
    }
  }
  // An error takes the place of the boolean, so a caller cannot mistake an incomplete sweep for a
  // finished one.
  if (!errs.empty()) return base::Fail(Aggregate(errs));
  return gone;
}

// Deletes the entity's objects of one kind that do not belong to configUid. Failures are logged
// and not returned; since the objects are listed anew on each call, a later pass tries the
// leftovers again.
void YUBAppReconciler::cleanup(const base::Context& ctx, const base::Logger& log, const std::string& entityUuid,
                               const std::string& configUid, const common::OperandResource& kind) {
  const std::string name = kind.Kind();
  log.Info("Clean operand resources", {{"entity id", entityUuid}, {"config uid", configUid}, {"kind", name}});
  auto objects = kind.List(client_, ctx, entityUuid);
  if (!objects) return;  // a failed list counts as empty
  for (auto& o : *objects) {
    auto a = o->Meta().annotations.find(common::AnnotationConfigUid);
    // An object without the annotation counts as stale too: with configUid "a1", one marked "a1"
    // stays, while one marked "b2" and one without a mark are deleted.
    if (a != o->Meta().annotations.end() && a->second == configUid) continue;
    log.Info("Delete operand resource", {{"name", o->Name()}, {"kind", name}});
    // NotFound means that the object went away after it was listed, which is the wanted result, so
    // it is not logged.
    if (auto st = client_.Delete(ctx, *o); !st && !kube::IsNotFound(st.error())) {
      log.Error(st.error(), "failed to delete operand resource", {{"name", o->Name()}, {"kind", name}});
    }
  }
}

void YUBAppReconciler::cleanupLegacyDeployment(const base::Context& ctx, const base::Logger& log,
                                               const std::vector<kube::Deployment>& deployments) {
  // The loop works on copies, so nothing done here reaches the pass's own list, which p.current
  // points into. That list dates from before the apply step.
  for (auto d : deployments) {
    log.Info("Check deployment", {{"name", d.Name()}});
    // The name prefix alone decides: Deployments that carry it are kept, and the entity's others
    // are deleted.
    if (common::HasServerPrefix(d.Name())) continue;
    log.Info("Try deleting deployment", {{"name", d.Name()}});
    if (auto st = client_.Delete(ctx, d); !st && !kube::IsNotFound(st.error())) {
      log.Error(st.error(), "failed to delete deployment", {{"name", d.Name()}});
    }
  }
}

bool YUBAppReconciler::isServerVersionChanged(const base::Logger& log, const kube::Deployment* deployment,
                                              const std::string& productServerVersion) const {
  // Without a Deployment there is no running version to compare. A first installation has to be
  // triggered by one of the other two flags.
  if (!deployment) {
    log.Info("YUB server hasn't been deployed");
    return false;
  }
  std::string running = resolveServerVersion(*deployment);
  log.Info("Dump YUB server versions", {{"running version", running}, {"product version", productServerVersion}});
  // A blank product version states no wish. Without this test it would differ from any running
  // version and cause a new apply on each pass. Running "2.1.0" against "2.2.0" gives true,
  // against a blank gives false.
  if (common::IsBlank(productServerVersion)) return false;
  return !EqualFold(running, productServerVersion);
}

// Must succeed before the first owned manifest is applied, because watchResource fails without a
// controller and cache. The manager's cache and API reader are kept as plain pointers, so the
// manager has to outlive this object.
base::Status YUBAppReconciler::SetupWithManager(runtime::manager::Manager& mgr) {
  auto built = runtime::manager::Builder(mgr).For(v1alpha1::YUBApp::Kind()).Build(shared_from_this());
  if (!built) return base::Fail(built.error());
  SetController(*built, mgr.GetCache(), &mgr.GetAPIReader());
  return {};
}

base::Status YUBAppReconciler::watchResource(const base::Context& ctx, const base::Logger& log,
                                             const kube::Object& obj) {
  const kube::GroupVersionKind gvk = obj.GetObjectKind();
  // One watch serves all objects of a kind, whichever app they belong to, so the second Deployment
  // returns here.
  if (watches_.contains(gvk)) return {};
  const std::string subject = kube::Subject(obj);
  if (!controller_ || !cache_) {
    return base::Fail(base::Errorf("{} watch failed, error: the controller is not set up", subject));
  }
  auto source = std::make_shared<runtime::controller::Kind>(*cache_, gvk);
  auto handler = std::make_shared<util::EnqueueRequestForOwner>(std::make_shared<v1alpha1::YUBApp>(), true, true);
  // The scheme is injected before Watch, so that the handler has it when the first event arrives.
  if (auto st = handler->InjectScheme(scheme_); !st) {
    return base::Fail(base::Error::Wrapping(subject + " watch failed, error: " + st.error().Text(), st.error()));
  }
  auto updatesAndDeletes = std::make_shared<runtime::controller::PredicateFuncs>();
  // Creates are dropped because a new watch reports existing objects as creates, and new operands
  // come from this reconciler's own apply. Letting them through would queue the app again for its
  // own work.
  updatesAndDeletes->create = [](const auto&) { return false; };
  updatesAndDeletes->generic = [](const auto&) { return false; };
  if (auto st = controller_->Watch(source, handler, {updatesAndDeletes}); !st) {
    return base::Fail(base::Error::Wrapping(subject + " watch failed, error: " + st.error().Text(), st.error()));
  }
  // Recorded as soon as Watch succeeds and before the wait for sync. If the wait fails, the watch
  // is still registered, and a second one for the same kind would deliver each event twice. The
  // next call for this kind returns at once without waiting.
  watches_.insert(gvk);
  log.Info("Setup new watch", {{"gvk", gvk.String()}});
  auto [wait, cancel] = base::WithTimeout(ctx, std::chrono::seconds(120));
  // Cancels the timeout context on every return below, so its timer does not linger after an early
  // sync.
  base::CancelOnExit release(cancel);
  // Blocks the calling pass until the kind's cache is filled or the timeout ends. On failure
  // applyManifests stops and reports it in the app's condition.
  if (auto st = source->WaitForSync(wait); !st) {
    return base::Fail(base::Error::Wrapping(subject + " watch for sync failed, error: " + st.error().Text(), st.error()));
  }
  return {};
}

}  // namespace yub::op::internal::controller::nebrix
