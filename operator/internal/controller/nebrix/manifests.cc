/*
 * Turns an app's entity into rendered YAML documents. renderManifestsForOperandRcs has
 * generateTmplVars pick the validation or the service record; both ways end in getTmplVars, which
 * fills the basics and ingress values from one configuration spec. On the service path the
 * endpoint TLS Secret is laid over the basics values afterwards, so it wins over what the spec
 * gave. Basics are rendered before ingress and the two lists are joined in that order. The
 * dashboard manifests take a separate path that needs no entity.
 */
#include "operator/internal/controller/nebrix/manifests.h"

#include <fmt/core.h>

#include "common/encoding/base64.h"
#include "operator/internal/common/certs.h"
#include "operator/internal/common/conditions.h"
#include "operator/internal/common/names.h"
#include "operator/internal/common/settings.h"
#include "operator/internal/common/utils.h"
#include "operator/internal/controller/nebrix/app_condition.h"

namespace yub::op::internal::controller::nebrix {

namespace encoding = ::yub::common::encoding;

namespace {

// Points into the Secret's own map, so it is valid only while the Secret lives unchanged. Null
// means the key is missing; a key with an empty value still gives a pointer.
const std::string* SecretKey(const kube::Secret& secret, const char* key) {
  auto it = secret.data.find(key);
  return it == secret.data.end() ? nullptr : &it->second;
}

}  // namespace

base::Result<std::vector<std::string>> renderManifestsForOperandRcs(
    const base::Logger& log, bool validConfigNotApplied, v1alpha1::YUBApp& app,
    const common::TaskResultContent& content, const kube::Secret* endpointTlsSecret) {
  // Records the failure on the app and hands the same error back, so the condition carries the
  // prefixed message and the caller gets the bare one.
  auto fail = [&](const char* what, const base::Error& err) {
    SetReconcileCondition(app, "False", ReasonResourceError,
                          fmt::format("failed to render {} manifests: {}", what, err.Text()));
    return base::Fail(err);
  };
  auto vars = generateTmplVars(log, validConfigNotApplied, content, endpointTlsSecret);
  // Reported as "basics" because the values for both templates are computed here, before either is
  // rendered.
  if (!vars) return fail("basics", vars.error());
  auto basics = template_::BasicsTemplate(vars->basics);
  if (!basics) return fail("basics", basics.error());
  auto ingress = template_::IngressTemplate(vars->ingress);
  // Nothing has been returned yet, so a failing ingress template yields no documents at all rather
  // than the basics alone.
  if (!ingress) return fail("ingress", ingress.error());
  std::vector<std::string> docs = std::move(*basics);
  docs.insert(docs.end(), std::make_move_iterator(ingress->begin()),
              std::make_move_iterator(ingress->end()));
  return docs;
}

base::Result<std::vector<std::string>> renderManifestsForGrafanaDB() {
  // LabelDashboard becomes the key of the ConfigMap's label, and FolderPath the value of its
  // target directory annotation.
  return template_::DashboardTemplate({.Namespace = common::DashboardNamespace,
                                       .FolderPath = "PLR Yubrel",
                                       .LabelDashboard = "grafana-dashboard",
                                       .Dashboards = common::GrafanaDashboards()});
}

base::Result<TmplVars> generateTmplVars(const base::Logger& log, bool varFromValidation,
                                        const common::TaskResultContent& content,
                                        const kube::Secret* endpointTlsSecret) {
  if (varFromValidation) {
    log.Info("The valid configuration hasn't been applied. Load configuration from validation");
    // The endpoint TLS Secret is not passed on here, so it has no effect on a configuration taken
    // from validation.
    return tmplVarsFromValidation(log, content);
  }
  log.Info("Load configuration from service");
  return tmplVarsFromService(log, content, endpointTlsSecret);
}

base::Result<TmplVars> tmplVarsFromValidation(const base::Logger& log,
                                              const common::TaskResultContent& content) {
  const auto& validation = content.entity.validation;
  if (!validation) return base::Fail(base::Error::New("the app entity has no validation record"));
  return getTmplVars(log, content.EntityUuid(), validation->configurationReference,
                     content.entity.productInfo, validation->spec);
}

base::Result<TmplVars> tmplVarsFromService(const base::Logger& log,
                                           const common::TaskResultContent& content,
                                           const kube::Secret* endpointTlsSecret) {
  const auto& service = content.entity.service;
  if (!service) return base::Fail(base::Error::New("the app entity has no service record"));
  TmplVars vars = getTmplVars(log, content.EntityUuid(), service->configurationReference,
                              content.entity.productInfo, service->spec);
  // Replaces the basics values only. getTmplVars has already copied an imported pair into the
  // ingress values, and that copy stays as it was.
  if (endpointTlsSecret) {
    const std::string* crt = SecretKey(*endpointTlsSecret, "tls.crt");
    const std::string* key = SecretKey(*endpointTlsSecret, "tls.key");
    // The Secret holds raw bytes while the spec's TLS fields are Base64, hence the encoding:
    // "CHAIN" becomes "Q0hBSU4=". A missing key clears the value, even one that came from the
    // spec.
    vars.basics.CertChain = crt ? encoding::Base64Encode(*crt) : "";
    vars.basics.PrivateKey = key ? encoding::Base64Encode(*key) : "";
  }
  return vars;
}

TmplVars getTmplVars(const base::Logger& log, const std::string& entityUuid,
                     const std::string& configUid, const v1alpha1::YUBProductInfo& productInfo,
                     const v1alpha1::YUBConfigurationSpec& spec) {
  const v1alpha1::TLS& tls = spec.tls;
  TmplVars vars;
  template_::BasicsTemplateVars& b = vars.basics;
  // For the other sources CertChain and PrivateKey stay empty here; only an endpoint TLS Secret
  // can fill them later.
  if (tls.tlsSource == common::Import) {
    if (auto chain = common::CombineCertAndCABundle(tls.tlsCert, tls.tlsCABundle)) {
      b.CertChain = std::move(*chain);
    } else {
      log.Error(chain.error(),
                "failed to combine certificate and CA bundle for the complete certificate "
                "chain; use certificate instead");
      // tlsCert is already Base64, the same form the combined chain has, so the fallback needs no
      // conversion.
      b.CertChain = tls.tlsCert;
    }
    b.PrivateKey = tls.tlsPrivateKey;
  }
  auto [insensitive, sensitive] = common::ConfigSpecToEnvVarStr(spec);
  b.Namespace = common::OperandNamespace;
  b.EntityUuid = entityUuid;
  b.ConfigUid = configUid;
  b.ServiceName = common::ServiceName;
  b.YubServerImage = productInfo.serverImageRepository + ":" + productInfo.serverVersion;
  b.S3Replicas = std::to_string(spec.s3Replicas);
  b.CpuLimit = spec.resources.limits.cpu;
  b.MemoryLimit = spec.resources.limits.memory;
  b.InsensitiveData = std::move(insensitive);
  b.SensitiveData = std::move(sensitive);
  b.DbCABundleFolder = common::kDbCaMountPath;
  b.DbCABundleFile = common::kDbCaFileName;
  // Go's standard decoding, which passes over line breaks.
  if (auto pem = encoding::Base64Decode(spec.database.tlsCABundle, {.skip_line_breaks = true})) {
    b.DbCABundle = std::move(*pem);
  } else {
    // A bundle that does not decode is logged and DbCABundle stays empty; rendering goes on.
    log.Error(base::Errorf("illegal base64 data at input byte {}", pem.error()),
              "failed to decode database CA bundle");
  }

  auto [issuer, secretName] = common::GetTlsIssuerAndSecretName(tls);
  template_::IngressTemplateVars& i = vars.ingress;
  i.Namespace = common::OperandNamespace;
  i.EntityUuid = entityUuid;
  i.ConfigUid = configUid;
  i.IngressName = common::IngressName;
  i.ServiceName = common::ServiceName;
  i.YubS3Tls = std::move(secretName);
  i.S3Hostname = common::ExtractHostname(spec.s3Endpoint.url);
  i.TlsSource = tls.tlsSource;
  i.IssuerName = std::move(issuer);
  // Has to come after the basics TLS values are set, since it copies them, including the
  // certificate-only fallback.
  if (tls.tlsSource == common::Import) {
    i.S3TlsCert = b.CertChain;
    i.S3TlsKey = b.PrivateKey;
  }
  return vars;
}

}  // namespace yub::op::internal::controller::nebrix
