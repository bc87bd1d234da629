/*
 * Builds operand names by joining fixed prefixes with an app's entity uuid or configuration uid,
 * and picks the issuer and Secret names for a TLS source. The builders do not check their input;
 * CheckOperandNames calls the same builders and tests what they return, so a changed prefix is
 * covered by the check at once.
 */
#include "operator/internal/common/names.h"

#include "operator/internal/common/conditions.h"
#include "operator/kube/names.h"

namespace yub::op::internal::common {

namespace {

// This prefix itself begins with kSettingsPrefix, so a test for "plr-yub-" would match server
// names as well as settings names.
constexpr std::string_view kServerPrefix = "plr-yub-server";
constexpr std::string_view kSettingsPrefix = "plr-yub-";

// The first reason, or none.
std::string Why(const std::vector<std::string>& problems) { return problems.empty() ? "" : problems.front(); }

}  // namespace

const char OperandNamespace[] = "plr-yub";
const char DashboardNamespace[] = "quova-system-dashboards";

std::string ServerName(std::string_view entityUuid) {
  std::string name(kServerPrefix);
  name += '-';
  name += entityUuid;
  return name;
}

// True for "plr-yub-server" alone as well as for "plr-yub-server-0b2c".
bool HasServerPrefix(std::string_view name) { return name.starts_with(kServerPrefix); }

std::string SettingsName(std::string_view configUid) {
  std::string name(kSettingsPrefix);
  name += configUid;
  return name;
}

const char ServiceName[] = "plr-yub-svc";
const char IngressName[] = "plr-yub-s3";
const char ServerContainerName[] = "plr-yub-server";
const char RegistrySecretName[] = "plr-yub-registry-creds";
const char ServiceAccountName[] = "plr-yub-server-manager";
const char ServerAppLabel[] = "plr-yub";
const char DbCaBundleName[] = "db-ca-bundle";

std::pair<std::string, std::string> TlsIssuerAndSecretName(std::string_view tlsSource, const std::string& tlsIssuer) {
  if (tlsSource == SelfSigned) return {"yub-selfsigned-cluster-issuer", "plr-yub-s3-tls-selfsigned"};
  // The issuer is part of the Secret's name, so changing the issuer also changes the Secret: "ca1"
  // gives "plr-yub-s3-tls-issuer-ca1".
  if (tlsSource == Issuer) return {tlsIssuer, "plr-yub-s3-tls-issuer-" + tlsIssuer};
  if (tlsSource == Import) return {"", "plr-yub-s3-tls-import"};
  return {"", ""};
}

// Stops at the first value that fails and reports only the first reason for it; the entity uuid is
// checked before the configurations.
base::Status CheckOperandNames(const std::string& entityUuid, const std::vector<std::string>& configUids) {
  if (!IsBlank(entityUuid)) {
    const std::string name = ServerName(entityUuid);
    if (auto why = Why(kube::IsDNS1123Subdomain(name)); !why.empty()) {
      return base::Fail(base::Errorf("entity uuid {:?} makes the invalid name {:?}: {}", entityUuid, name, why));
    }
    // Needed besides the name check because a label value may have at most 63 characters and a
    // subdomain 253. A uuid of 64 letters makes a valid name of 79 characters, yet cannot be a
    // label.
    if (auto why = Why(kube::IsValidLabelValue(entityUuid)); !why.empty()) {
      return base::Fail(base::Errorf("entity uuid {:?} is an invalid value of label {}: {}", entityUuid,
                                     LabelEntityId, why));
    }
  }
  for (const auto& uid : configUids) {
    if (IsBlank(uid)) continue;
    const std::string name = SettingsName(uid);
    if (auto why = Why(kube::IsDNS1123Subdomain(name)); !why.empty()) {
      return base::Fail(base::Errorf("configuration uid {:?} makes the invalid name {:?}: {}", uid, name, why));
    }
  }
  return {};
}

// Built once on the first call; the reference stays valid for the rest of the program, so callers
// need not copy the list.
const std::vector<GrafanaDashboard>& GrafanaDashboards() {
  static const std::vector<GrafanaDashboard> dashboards = {{
      .name = "grafana-dashboard-yub-deployment-metrics",
      .description = "Display cpu/memory/network for YUB Deployment.",
      .uid = "863b759a-1745-496c-b6fa-7833c26b09fb",
      .title = "YUB Deployment Metrics",
      .version = "1",
  }};
  return dashboards;
}

}  // namespace yub::op::internal::common
