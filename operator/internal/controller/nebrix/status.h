// What a reconcile reports back into the app's defined entity: the validation record, the
// service record derived from the app's Deployment, the S3 endpoint, the heartbeat and the
// Grafana links, committed with the entity's tag as If-Match and retried while Pellory answers
// 412. Also the predicates the reconciler decides with (apply from the service record? a new
// valid configuration?).
//
// No secret leaves in clear: every secret field of a committed configuration is written as the
// entity itself held it, in the read of the same commit, for the same configuration uid (its
// `configuration`, else its stored `validation` or `service` of that uid; empty when none matches).
// The decrypt behavior deciphers them again, so rendering from either record works.
//
// Runs on the reconcile worker; nothing is kept between calls.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/base/context.h"
#include "operator/base/log.h"
#include "operator/informer/pkg/sync/clock.h"
#include "operator/internal/common/entity.h"
#include "operator/kube/client.h"
#include "operator/kube/types.h"
#include "operator/plrclient/client.h"

namespace yub::op::internal::controller::nebrix {

namespace v1alpha1 = api::nebrix::v1alpha1;
using common::Grafana;
using common::TaskResultContent;
using common::YubService;
using common::YUBValidation;

// The settings entry of the endpoint TLS key (a Secret key reference in the Deployment).
inline constexpr char kEnvCertChain[] = "wyx.server.ssl.cert-chain";
inline constexpr char kEnvPrivateKey[] = "wyx.server.ssl.private-key";

// The validation record to commit; an empty reference means nothing is written. A
// configuration not validated yet is validated here (`cluster` serves the issuer reads).
YUBValidation updateValidation(const base::Logger& log, kube::Reader& cluster,
                               const TaskResultContent& content, const kube::Secret* tls);

// The service record to commit, from the app's Deployment (the app's namespace and name).
YubService updateService(const base::Context& ctx, const base::Logger& log, kube::Reader& cluster,
                         const v1alpha1::YUBApp& app, const TaskResultContent& content,
                         const kube::Secret* tls);

// "RUNNING" once the Deployment has observed its generation and the updated, total, available
// and ready counts all equal its replicas; else "INSTALLING" (or "FAILED" past the progress
// deadline) with the Deployment's conditions.
std::pair<common::ServiceStatus, std::vector<common::Condition>> resolveServiceStatusAndConditions(
    const base::Logger& log, const kube::Deployment& deployment);

// The tag of the first server container's (common::ServerContainerName) image ("repo:tag"); empty otherwise.
std::string resolveServerVersion(const kube::Deployment& deployment);

// For a source other than "IMPORT", the endpoint TLS Secret's chain and key (Base64) as the
// configuration's tlsCABundle and tlsPrivateKey.
v1alpha1::YUBConfigurationSpec populateEndpointTls(const base::Logger& log, const std::string& configId,
                                                   v1alpha1::YUBConfigurationSpec spec,
                                                   const kube::Secret* tls);

// True when the operands must be rendered again from the service record: one of them is
// missing, or the endpoint TLS Secret no longer matches what the Deployment runs with (the
// chain in its environment, the key in the applied settings Secret).
bool updateFromService(const base::Logger& log, const TaskResultContent& content,
                       const kube::Deployment* deployment, const kube::ConfigMap* settings,
                       const kube::Secret* settingsSecret, const kube::Secret* tls);

bool hasValidConfig(const YUBValidation* validation);
bool isNewValidConfig(const std::string& configUid, const std::string& validationConfigUid,
                      const YUBValidation& validation);

base::Result<common::KubeOperator> extractKubeOperator(const plrclient::DefinedEntity& entity);

// What a commit needs besides its records.
struct Committer {
  plrclient::Session& session;
  std::string clusterName;
  std::string operatorVersion;           // written into the heartbeat
  informer::sync::Clock& clock;          // the heartbeat time and the pauses between attempts
  base::Logger log;
};

base::Status commitEntity(const base::Context& ctx, const Committer& c, const std::string& entityId,
                          const YUBValidation& validation, const YubService& service,
                          const Grafana& grafana);
// Up to 10 attempts, 3 s apart while Pellory answers 412; any other error at once.
base::Status commitEntityWithRetry(const base::Context& ctx, const Committer& c,
                                   const std::string& entityId, const YUBValidation& validation,
                                   const YubService& service, const Grafana& grafana);

// Equal without regard to letter case (ASCII), as versions and container names are compared.
bool EqualFold(std::string_view a, std::string_view b);

// Every secret field of the configuration as the source holds it at the same place; empty without a
// source.
void carrySecrets(v1alpha1::YUBConfigurationSpec& spec, const v1alpha1::YUBConfigurationSpec* source);

}  // namespace yub::op::internal::controller::nebrix
