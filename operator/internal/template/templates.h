// The middleware's manifest templates: "basics" (registry Secret, ServiceAccount, Service, CA
// ConfigMap, settings ConfigMap and Secret, Deployment), "ingress" (the endpoint's TLS Secret or
// Issuer, and the Ingress) and "dashboard" (the Grafana dashboard ConfigMap). Each renders its
// values record into YAML text cut into one document per object, in apply order. Every value
// goes in as a double-quoted YAML scalar, so no value can change a document's structure.
//
// The templates are parsed when the program loads (a template that does not parse ends the
// process: only a faulty build can cause it) and are read-only afterwards; render from any thread.
#pragma once

#include <string>
#include <vector>

#include "operator/base/errors.h"
#include "operator/internal/common/entity.h"

namespace yub::op::internal::template_ {

struct BasicsTemplateVars {
  std::string Namespace, EntityUuid, ConfigUid, ServiceName, YubServerImage;
  std::string S3Replicas;  // decimal
  std::string CpuLimit, MemoryLimit;
  std::string InsensitiveData, SensitiveData;  // settings lines, each two blanks deep
  std::string CertChain, PrivateKey;           // Base64
  std::string DbCABundle;                      // PEM text
  std::string DbCABundleFolder, DbCABundleFile;
};

struct IngressTemplateVars {
  std::string Namespace, EntityUuid, ConfigUid, IngressName, ServiceName;
  std::string YubS3Tls;             // the endpoint TLS Secret
  std::string S3TlsCert, S3TlsKey;  // Base64, "IMPORT" only
  std::string S3Hostname, TlsSource, IssuerName;
};

struct DashboardTemplateVars {
  std::string Namespace, FolderPath, LabelDashboard;
  std::vector<common::GrafanaDashboard> Dashboards;  // the first is rendered
};

inline constexpr char ContainerName[] = "plr-yub-server";

// One YAML object per document. Errors: the template engine's execution error; for the
// dashboard also "no dashboard to render" when Dashboards is empty.
base::Result<std::vector<std::string>> BasicsTemplate(const BasicsTemplateVars& values);
base::Result<std::vector<std::string>> IngressTemplate(const IngressTemplateVars& values);
base::Result<std::vector<std::string>> DashboardTemplate(const DashboardTemplateVars& values);

}  // namespace yub::op::internal::template_
