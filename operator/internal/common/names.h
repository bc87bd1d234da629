// Names the operand objects share: their namespaces, the names of the objects an app renders
// (made here and nowhere else, so an operand is renamed in names.cc alone), the marker keys
// under the operator key prefix that tie an object to its app and configuration, and the
// built-in Grafana dashboards (rendered into the dashboards namespace and recognised there
// again when links are made). Read-only; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operator/base/errors.h"
#include "operator/internal/common/entity.h"

namespace yub::op::internal::common {

// Every operand object of every app lives here.
extern const char OperandNamespace[];
// The dashboard ConfigMap, and the Contour HTTPProxy in front of Grafana.
extern const char DashboardNamespace[];

// An app's server: its Deployment and the YUBApp object that stands for the entity,
// plr-yub-server-<uuid>.
std::string ServerName(std::string_view entityUuid);
// Whether a Deployment bears the server's prefix (plr-yub-server, no hyphen after it): those
// are kept when legacy Deployments are cleaned up.
bool HasServerPrefix(std::string_view name);
// A configuration's settings ConfigMap and Secret, plr-yub-<uid>.
std::string SettingsName(std::string_view configUid);

// The objects every app renders alike, and the names inside them.
extern const char ServiceName[];          // the Service in front of the server
extern const char IngressName[];          // the S3 endpoint's Ingress
extern const char ServerContainerName[];  // the server's container in the Deployment
extern const char RegistrySecretName[];   // the image-pull Secret
extern const char ServiceAccountName[];   // the server's ServiceAccount
extern const char ServerAppLabel[];       // the value of the pods' "app" label
extern const char DbCaBundleName[];       // the database CA bundle's ConfigMap and volume

// The cert-manager issuer and the endpoint TLS Secret for a TLS source ("SELFSIGNED",
// "ISSUER" with the named cluster issuer, "IMPORT"); both empty for any other source, the
// issuer empty for "IMPORT".
std::pair<std::string, std::string> TlsIssuerAndSecretName(std::string_view tlsSource, const std::string& tlsIssuer);

inline constexpr char OperatorKeyPrefix[] = "yubrel.halvek.io";
// Label: the app entity's uuid.
inline constexpr char LabelEntityId[] = "yubrel.halvek.io/id";
// Annotation: the uid of the configuration the object was rendered from.
inline constexpr char AnnotationConfigUid[] = "yubrel.halvek.io/config-uid";
// Label "true" on the objects every app renders alike (registry Secret, ServiceAccount, Service).
inline constexpr char LabelInstallationManifest[] = "yubrel.halvek.io/installation-manifest";

// The operand names an app's values make (ServerName, SettingsName), checked as the API server
// checks them: the entity uuid in the server's name and as the value of the id label; each
// non-blank configuration uid in the settings' name. Blank values are left to the callers' own
// rules. The error names the value, the name and why.
base::Status CheckOperandNames(const std::string& entityUuid, const std::vector<std::string>& configUids);

// One dashboard: grafana-dashboard-yub-deployment-metrics, "YUB Deployment Metrics".
const std::vector<GrafanaDashboard>& GrafanaDashboards();

}  // namespace yub::op::internal::common
