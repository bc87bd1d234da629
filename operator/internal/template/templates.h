// The middleware's manifest templates: "basics" (registry Secret, ServiceAccount, Service, CA
// ConfigMap, settings ConfigMap and Secret, Deployment), "ingress" (the endpoint's TLS Secret or
// Issuer, and the Ingress) and "dashboard" (the Grafana dashboard ConfigMap). Each renders its
// values record, with the operand names of common/names.h, into YAML text cut into one document
// per object, in apply order. Every value goes in as a double-quoted YAML scalar, so no value
// can change a document's structure (the fixed names go in as they are).
//
// The templates are parsed when the program loads (a template that does not parse ends the
// process: only a faulty build can cause it) and are read-only afterwards; render from any thread.
#pragma once

#include <string>
#include <vector>

#include "operator/base/errors.h"
#include "operator/internal/common/entity.h"

namespace yub::op::internal::template_ {

// Each template's text variables, named once: X(name) per field. The record's fields and the
// template's name-to-value map are both made from the list.
#define YUB_BASICS_TEMPLATE_VARS(X)                                                     \
  X(Namespace) X(EntityUuid) X(ConfigUid) X(ServiceName) X(YubServerImage)              \
  X(S3Replicas)                         /* decimal */                                   \
  X(CpuLimit) X(MemoryLimit)                                                            \
  X(InsensitiveData) X(SensitiveData)   /* settings lines, each two blanks deep */      \
  X(CertChain) X(PrivateKey)            /* Base64 */                                    \
  X(DbCABundle)                         /* PEM text */                                  \
  X(DbCABundleFolder) X(DbCABundleFile)

#define YUB_INGRESS_TEMPLATE_VARS(X)                                                    \
  X(Namespace) X(EntityUuid) X(ConfigUid) X(IngressName) X(ServiceName)                 \
  X(YubS3Tls)                           /* the endpoint TLS Secret */                   \
  X(S3TlsCert) X(S3TlsKey)              /* Base64, "IMPORT" only */                     \
  X(S3Hostname) X(TlsSource) X(IssuerName)

#define YUB_DASHBOARD_TEMPLATE_VARS(X) X(Namespace) X(FolderPath) X(LabelDashboard)

#define YUB_TEMPLATE_FIELD(name) std::string name;

struct BasicsTemplateVars {
  YUB_BASICS_TEMPLATE_VARS(YUB_TEMPLATE_FIELD)
};

struct IngressTemplateVars {
  YUB_INGRESS_TEMPLATE_VARS(YUB_TEMPLATE_FIELD)
};

struct DashboardTemplateVars {
  YUB_DASHBOARD_TEMPLATE_VARS(YUB_TEMPLATE_FIELD)
  std::vector<common::GrafanaDashboard> Dashboards;  // the first is rendered
};

#undef YUB_TEMPLATE_FIELD

// One YAML object per document. Errors: the template engine's execution error; for the
// dashboard also "no dashboard to render" when Dashboards is empty.
base::Result<std::vector<std::string>> BasicsTemplate(const BasicsTemplateVars& values);
base::Result<std::vector<std::string>> IngressTemplate(const IngressTemplateVars& values);
base::Result<std::vector<std::string>> DashboardTemplate(const DashboardTemplateVars& values);

}  // namespace yub::op::internal::template_
