// The operand manifests of an app and the dashboard manifests: template values computed from the
// app's decrypted entity (its validation record while a valid configuration waits to be applied,
// else its service record) and from the endpoint TLS Secret, rendered through the templates.
// Stateless; runs on the reconcile worker.
#pragma once

#include <string>
#include <vector>

#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/base/log.h"
#include "operator/internal/common/entity.h"
#include "operator/internal/template/templates.h"
#include "operator/kube/types.h"

namespace yub::op::internal::controller::nebrix {

namespace v1alpha1 = api::nebrix::v1alpha1;

struct TmplVars {
  template_::BasicsTemplateVars basics;
  template_::IngressTemplateVars ingress;
};

// The basics documents (7) followed by the ingress documents (1 or 2). A failure also sets the
// app's condition "ReconcileSucceeded"/"False"/"ResourceError" ("failed to render basics
// manifests: %s", "failed to render ingress manifests: %s").
base::Result<std::vector<std::string>> renderManifestsForOperandRcs(
    const base::Logger& log, bool validConfigNotApplied, v1alpha1::YUBApp& app,
    const common::TaskResultContent& content, const kube::Secret* endpointTlsSecret);

// The dashboard ConfigMap for the built-in dashboards, in quova-system-dashboards.
base::Result<std::vector<std::string>> renderManifestsForGrafanaDB();

// From the validation record when varFromValidation, else from the service record; an entity
// without that record is an error.
base::Result<TmplVars> generateTmplVars(const base::Logger& log, bool varFromValidation,
                                        const common::TaskResultContent& content,
                                        const kube::Secret* endpointTlsSecret);
// The service record's values; a given endpoint TLS Secret supplies CertChain and PrivateKey
// (the Base64 of its tls.crt and tls.key).
base::Result<TmplVars> tmplVarsFromService(const base::Logger& log,
                                           const common::TaskResultContent& content,
                                           const kube::Secret* endpointTlsSecret);
base::Result<TmplVars> tmplVarsFromValidation(const base::Logger& log,
                                              const common::TaskResultContent& content);
TmplVars getTmplVars(const base::Logger& log, const std::string& entityUuid,
                     const std::string& configUid, const v1alpha1::YUBProductInfo& productInfo,
                     const v1alpha1::YUBConfigurationSpec& spec);

}  // namespace yub::op::internal::controller::nebrix
