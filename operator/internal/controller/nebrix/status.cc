/*
 * Computes the records of a reconcile from the stored entity and the live Deployment, then writes
 * them back. The update functions work on specs whose secrets may be in clear and fill in the
 * endpoint TLS from its Secret. A commit reads the entity afresh, swaps the secrets for the ones
 * that read holds, and puts the same entity back. The retry wrapper repeats that whole sequence,
 * so a new attempt builds on the newly read entity. Small readers at the top turn missing records
 * and malformed JSON into empty values, which lets the later comparisons go without presence
 * checks.
 */
#include "operator/internal/controller/nebrix/status.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "common/encoding/base64.h"
#include "operator/internal/common/conditions.h"
#include "operator/internal/common/entity_json.h"
#include "operator/internal/common/validation.h"
#include "operator/internal/common/names.h"
#include "operator/internal/controller/nebrix/conditions.h"

namespace yub::op::internal::controller::nebrix {

using nlohmann::json;
namespace encoding = ::yub::common::encoding;

namespace {

// Returns a reference, so the absent case needs a string that outlives the call; hence the static.
const std::string& RefOf(const std::optional<YUBValidation>& v) {
  static const std::string none;
  return v ? v->configurationReference : none;
}
const std::string& RefOf(const std::optional<YubService>& s) {
  static const std::string none;
  return s ? s->configurationReference : none;
}

std::string SecretValue(const kube::Secret& s, const std::string& key) {
  auto it = s.data.find(key);
  return it == s.data.end() ? "" : it->second;
}

// Yields 0 when the key is absent or not an integer. Kubernetes leaves zero counts out of a
// Deployment's status, so absent and zero have to read the same.
std::int64_t Count(const json& j, const char* key) {
  auto it = j.is_object() ? j.find(key) : j.end();
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string Text(const json& j, const char* key) {
  auto it = j.is_object() ? j.find(key) : j.end();
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Walks spec.template.spec.containers and checks the type at each step, so a partial Deployment
// gives an empty array instead of an exception. The result refers into the Deployment, which must
// outlive it.
const json& Containers(const kube::Deployment& d) {
  static const json none = json::array();
  const json& spec = d.spec.get();
  if (!spec.is_object()) return none;
  auto t = spec.find("template");
  if (t == spec.end() || !t->is_object()) return none;
  auto ps = t->find("spec");
  if (ps == t->end() || !ps->is_object()) return none;
  auto cs = ps->find("containers");
  return cs != ps->end() && cs->is_array() ? *cs : none;
}

// The configuration that holds the entity's own (enciphered) secrets for a configuration uid.
const v1alpha1::YUBConfigurationSpec* SecretSource(const common::AppEntityRecord& read,
                                                   const std::string& uid) {
  // A blank uid must not match a record whose own reference is blank, so it ends here with no
  // source, and the secrets are then emptied.
  if (common::IsBlank(uid)) return nullptr;
  // The first match wins: the configuration comes before the validation and service records when
  // several carry the same uid. The pointer leads into `read` and is valid only as long as that
  // is.
  if (read.configuration && read.configuration->uid == uid) return &read.configuration->spec;
  if (read.validation && read.validation->configurationReference == uid) return &read.validation->spec;
  if (read.service && read.service->configurationReference == uid) return &read.service->spec;
  return nullptr;
}

}  // namespace

// Compares as unsigned char because std::tolower is undefined for negative values other than EOF.
// Strings of different length are unequal.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

void carrySecrets(v1alpha1::YUBConfigurationSpec& spec, const v1alpha1::YUBConfigurationSpec* source) {
  std::map<std::string, std::string> held;
  if (source) {
    // SecretFields hands out pointers to writable strings, so the const source is copied first.
    // The values are moved into `held` by place, since the pointers end with the copy.
    v1alpha1::YUBConfigurationSpec copy = *source;
    for (auto& [place, field] : v1alpha1::SecretFields(copy)) held[place] = *field;
  }
  // Overwrites even when the source has nothing at a place, so no clear value stays behind. With
  // two platforms in the source and three in spec, the third platform's secrets become empty.
  for (auto& [place, field] : v1alpha1::SecretFields(spec)) {
    auto it = held.find(place);
    *field = it == held.end() ? "" : it->second;
  }
}

YUBValidation updateValidation(const base::Logger& log, kube::Reader& cluster,
                               const TaskResultContent& content, const kube::Secret* tls) {
  const auto& e = content.entity;
  const std::string configUid = e.configuration ? e.configuration->uid : "";
  const std::string& v = RefOf(e.validation);
  const std::string& s = RefOf(e.service);
  // The configuration was validated before. With validation c1 and service c0 nothing is to be
  // written, as the result is blank; with c1 in both, the stored record is written again with the
  // current endpoint TLS and its old conditions.
  if (v == configUid) {
    if (v != s) return {};
    return {.configurationReference = v,
            .spec = populateEndpointTls(log, v, e.validation->spec, tls),
            .conditions = e.validation->conditions};
  }
  // Reached when the configuration's uid differs from the validated one, such as c2 against c1.
  // The rules run now and their result becomes the record.
  log.Info("Start validate configuration", {{"config uid", configUid}});
  return common::ValidateConfig(e.configuration.value_or(v1alpha1::YUBConfiguration{}), cluster);
}

// A failed read does not fail the call: it becomes a status, and the record is still returned for
// the commit. A Deployment without the uid annotation leaves status, reference and version at
// their defaults.
YubService updateService(const base::Context& ctx, const base::Logger& log, kube::Reader& cluster,
                         const v1alpha1::YUBApp& app, const TaskResultContent& content,
                         const kube::Secret* tls) {
  log.Info("Update service status");
  YubService out;
  std::vector<common::Condition> found;
  kube::Deployment d;
  if (auto got = cluster.Get(ctx, {app.Namespace(), app.Name()}, d); !got) {
    // Only a definite not-found means that nothing is installed. Other errors say nothing about
    // the Deployment and are reported as unknown.
    if (kube::IsNotFound(got.error())) {
      log.Info("YUB deployment not found");
      out.serviceStatus = common::ServiceNotInstalled;
    } else {
      log.Error(got.error(), "Unknown error when getting YUB deployment");
      out.serviceStatus = common::ServiceUnknown;
    }
  } else if (auto a = d.Meta().annotations.find(common::AnnotationConfigUid); a != d.Meta().annotations.end()) {
    log.Info("Found YUB deployment");
    // The annotation tells which configuration the Deployment was rendered from, which can lag
    // behind the one wanted now.
    out.configurationReference = a->second;
    std::tie(out.serviceStatus, found) = resolveServiceStatusAndConditions(log, d);
    out.version = resolveServerVersion(d);
  }
  // The app's own conditions come first and the Deployment's after them; the latter are present
  // only while it is not running.
  for (const auto& c : app.status.conditions) out.conditions.push_back({c.type, c.status, c.reason, c.message});
  out.conditions.insert(out.conditions.end(), found.begin(), found.end());
  if (!common::IsBlank(out.configurationReference)) {
    const auto& e = content.entity;
    const v1alpha1::YUBConfigurationSpec* spec = nullptr;
    // The validated spec is used when the Deployment runs that very configuration; otherwise the
    // stored service record supplies it. With the annotation at c0 and the validation at c1, the
    // service record's spec is taken.
    if (out.configurationReference == RefOf(e.validation)) spec = &e.validation->spec;
    else if (e.service) spec = &e.service->spec;
    if (spec) out.spec = populateEndpointTls(log, out.configurationReference, *spec, tls);
  }
  log.Info("Service to update", {{"service config uid", out.configurationReference},
                                 {"service status", out.serviceStatus}});
  return out;
}

std::pair<common::ServiceStatus, std::vector<common::Condition>> resolveServiceStatusAndConditions(
    const base::Logger& log, const kube::Deployment& deployment) {
  const json& st = deployment.status.get();
  std::int64_t updated = Count(st, "updatedReplicas"), total = Count(st, "replicas"),
               available = Count(st, "availableReplicas"), ready = Count(st, "readyReplicas");
  log.Info("Resolve service status", {{"updated replicas", updated}, {"total replicas", total},
                                      {"available replicas", available}, {"ready replicas", ready}});
  const json& spec = deployment.spec.get();
  // Kubernetes runs one replica when the field is left out, so absent means 1, while an explicit 0
  // stays 0 and is met by an empty status.
  std::int64_t wanted = spec.is_object() && spec.contains("replicas") ? Count(spec, "replicas") : 1;
  // Until the controller has seen the latest generation, the counts describe the previous spec.
  // With generation 2 and observed generation 1, four matching counts still do not mean running.
  bool observed = Count(st, "observedGeneration") >= deployment.Meta().generation;
  // The total must match too: during a rollout, old pods beside the new ones push it above the
  // wanted number.
  if (observed && updated == wanted && total == wanted && available == wanted && ready == wanted) {
    return {common::ServiceRunning, {}};
  }
  common::ServiceStatus state = common::ServiceInstalling;
  std::vector<common::Condition> conds;
  if (st.is_object() && st.contains("conditions") && st["conditions"].is_array()) {
    for (const auto& c : st["conditions"]) {
      std::string type = Text(c, "type"), status = Text(c, "status"), reason = Text(c, "reason");
      conds.push_back({type, status, reason, Text(c, "message") + " (Status = " + status + ")"});
      // Kubernetes sets this reason once a rollout exceeds its progress deadline. Other conditions
      // leave the state at installing, whatever their order in the list.
      if (type == "Progressing" && status == "False" && reason == "ProgressDeadlineExceeded") {
        state = common::ServiceFailed;
      }
    }
  }
  return {state, conds};
}

std::string resolveServerVersion(const kube::Deployment& deployment) {
  for (const auto& c : Containers(deployment)) {
    // The first container with the right name decides; later ones are not looked at.
    if (!EqualFold(Text(c, "name"), common::ServerContainerName)) continue;
    std::string image = Text(c, "image");
    auto colon = image.find(':');
    // Accepts exactly one colon. "yub:3.1.0" gives "3.1.0", while
    // "registry.example:5000/yub:3.1.0" has two and gives an empty version.
    if (colon == std::string::npos || image.find(':', colon + 1) != std::string::npos) return "";
    return image.substr(colon + 1);
  }
  return "";
}

// Takes the spec by value and returns the changed copy, so the stored record it came from stays as
// it was.
v1alpha1::YUBConfigurationSpec populateEndpointTls(const base::Logger& log, const std::string& configId,
                                                   v1alpha1::YUBConfigurationSpec spec,
                                                   const kube::Secret* tls) {
  // An imported certificate belongs to the configuration itself and must not be replaced by the
  // Secret's.
  if (spec.tls.tlsSource == common::Import) {
    log.Info("Skip populating YUB endpoint TLS as TLS source is IMPORT", {{"config uid", configId}});
    return spec;
  }
  log.Info("Resolve YUB endpoint TLS", {{"config uid", configId}});
  // Without the Secret the spec goes back as given, with whatever chain and key it held.
  if (!tls) {
    log.Info("Failed to get YUB endpoint TLS secret and YUB server won't start successfully");
    return spec;
  }
  spec.tls.tlsCABundle = encoding::Base64Encode(SecretValue(*tls, "tls.crt"));
  spec.tls.tlsPrivateKey = encoding::Base64Encode(SecretValue(*tls, "tls.key"));
  return spec;
}

bool updateFromService(const base::Logger& log, const TaskResultContent& content,
                       const kube::Deployment* deployment, const kube::ConfigMap* settings,
                       const kube::Secret* settingsSecret, const kube::Secret* tls) {
  // Missing operands matter only when a service record names a configuration, for otherwise there
  // is nothing to render from. This test precedes the TLS one, so a missing Deployment asks for a
  // render even before the TLS Secret exists.
  if (!common::IsBlank(RefOf(content.entity.service)) && (!deployment || !settings || !settingsSecret)) {
    log.Info("Operand resources haven't been applied");
    return true;
  }
  // With no chain and key to compare against, no difference can be claimed.
  if (!tls) {
    log.Info("YUB endpoint TLS is not ready in secret");
    return false;
  }
  log.Info("YUB endpoint TLS secret", {{"name", tls->Name()}});
  // Nothing runs that could be out of date.
  if (!deployment || Containers(*deployment).empty()) return false;
  // The running side holds Base64 text, so the Secret's values are encoded before the comparison.
  std::string cert = encoding::Base64Encode(SecretValue(*tls, "tls.crt"));
  std::string key = encoding::Base64Encode(SecretValue(*tls, "tls.key"));
  std::string runningCert;
  const json& first = Containers(*deployment)[0];
  if (first.contains("env") && first["env"].is_array()) {
    for (const auto& env : first["env"]) {
      if (Text(env, "name") == kEnvCertChain) runningCert = Text(env, "value");
    }
  }
  // The key is read from the settings Secret because the Deployment only refers to it and holds no
  // value. A missing Secret gives an empty string, which differs from a real key and leads to an
  // update.
  std::string runningKey = settingsSecret ? SecretValue(*settingsSecret, kEnvPrivateKey) : "";
  if (runningCert == cert && runningKey == key) {
    log.Info("YUB endpoint TLS in secret already aligns with server environment vars");
    return false;
  }
  log.Info("YUB endpoint TLS in secret should be updated to YUB server");
  return true;
}

// An empty condition list is what marks a validation as passed.
bool hasValidConfig(const YUBValidation* validation) {
  return validation && !common::IsBlank(validation->configurationReference) && validation->conditions.empty();
}

bool isNewValidConfig(const std::string& configUid, const std::string& validationConfigUid,
                      const YUBValidation& validation) {
  // The same uid means this configuration was validated earlier, so it is not new, whatever its
  // result was.
  if (configUid == validationConfigUid) return false;
  return common::IsBlank(validation.configurationReference) || validation.conditions.empty();
}

base::Result<common::KubeOperator> extractKubeOperator(const plrclient::DefinedEntity& entity) {
  const json& body = entity.Entity.get();
  auto it = body.is_object() ? body.find("kubeOperator") : body.end();
  if (it == body.end() || !it->is_object()) {
    return base::Fail(base::Error::New("kubeOperator from defined entity is not a map"));
  }
  // The JSON conversion throws when a field has the wrong type, for instance a number as version;
  // callers expect a Result, so the exception ends here.
  try {
    return it->get<common::KubeOperator>();
  } catch (const std::exception&) {
    return base::Fail(base::Error::New("failed to unmarshal kubeOperator raw bytes"));
  }
}

// The order matters: the read supplies both the entity that is put back and the enciphered
// secrets, so it comes before any record is built.
base::Status commitEntity(const base::Context& ctx, const Committer& c, const std::string& entityId,
                          const YUBValidation& validation, const YubService& service,
                          const Grafana& grafana) {
  const auto& log = c.log;
  log.Info("Try committing validation", {{"entity id", entityId},
                                         {"validation config uid", validation.configurationReference},
                                         {"service config uid", service.configurationReference}});
  auto de = c.session.GetDefinedEntity(ctx, entityId);
  if (!de) {
    log.Error(de.error(), "failed to get defined entity before committing validation");
    return base::Fail(de.error());
  }
  // The records as read hold the secrets enciphered. A body that does not decode is not written
  // back: its keys would go back as they are, beside records made without its secrets.
  auto read = common::ReadAppEntity(de->Entity.get());
  if (!read) {
    log.Error(read.error(), "defined entity does not decode, not committing");
    return base::Fail(read.error());
  }
  const common::AppEntityRecord& held = *read;

  common::AppEntityUpdate update;
  // An endpoint is listed only when both url and region are given; otherwise the update's list
  // stays empty.
  const auto& s3 = service.spec.s3Endpoint;
  if (!common::IsBlank(s3.url) && !common::IsBlank(s3.region)) update.endpoints.push_back({s3.url, s3.region});
  // The stored heartbeat is taken as the base, so fields not set below, such as the cluster
  // location, survive. A missing or malformed one leaves the update without a heartbeat but does
  // not stop the commit.
  if (auto hb = extractKubeOperator(*de); !hb) {
    log.Error(hb.error(), "heartbeat will be skipped");
  } else {
    hb->lastUpdateTimestamp =
        v1alpha1::Time{std::chrono::floor<std::chrono::seconds>(c.clock.Now())}.String();
    hb->clusterName = c.clusterName;
    hb->version = c.operatorVersion;
    update.kubeOperator = *hb;
  }
  if (!common::IsBlank(validation.configurationReference)) {
    log.Info("Has validation to update");
    update.validation = validation;
    // Works on the update's copy, since the caller's record must keep its clear secrets for the
    // next attempt. The source is looked up by uid in the entity just read.
    carrySecrets(update.validation->spec, SecretSource(held, validation.configurationReference));
  }
  log.Info("Has service to update");
  update.service = service;
  // Done without a condition, because the service record is written even when its reference is
  // blank; its secrets are then emptied.
  carrySecrets(update.service.spec, SecretSource(held, service.configurationReference));
  log.Info("Update Grafana", {{"dashboards", grafana.dashboards.size()}});
  update.grafana = grafana;

  // Changes the entity in place, so the keys that no record covers go back with it.
  common::WriteAppEntity(de->Entity.get(), update);
  if (auto put = c.session.UpdateDefinedEntity(ctx, *de); !put) {
    log.Error(put.error(), "failed to update defined entity");
    return base::Fail(put.error());
  }
  log.Info("Succeed committing");
  return {};
}

base::Status commitEntityWithRetry(const base::Context& ctx, const Committer& c,
                                   const std::string& entityId, const YUBValidation& validation,
                                   const YubService& service, const Grafana& grafana) {
  constexpr int kAttempts = 10;
  for (int i = 0; i < kAttempts; ++i) {
    // Reads the entity again on each round. Repeating only the write would send the same outdated
    // tag and meet 412 again.
    auto st = commitEntity(ctx, c, entityId, validation, service, grafana);
    if (st) return st;
    const auto* rec = st.error().As<plrclient::Error>();
    // 412 means that the entity changed between the read and the write, which a fresh read can
    // cure. Errors of another type or code are returned unchanged, so the caller can still inspect
    // them.
    if (!rec || rec->MajorErrorCode != 412) return st;
    c.clock.Sleep(std::chrono::seconds(3));
  }
  return base::Fail(base::Errorf("failed to update defined entity after {} times retried", kAttempts));
}

}  // namespace yub::op::internal::controller::nebrix
