// Configuration validation: an app configuration tested against its own rules and against the
// services it names (Pellory, the cluster's cert-manager issuers, PostgreSQL, the active storage
// platform and Amazon). Every test runs, in a fixed order, and appends a condition for each
// problem; the list is the verdict (empty: valid). Nothing here fails as an operation. The
// tested copy gets the fetched certificates and the Amazon region filled in; the caller's
// configuration is never changed.
//
// Runs on the calling thread, one outside call after another; the database ping is the only
// task it starts. Nothing is shared between runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "operator/base/context.h"
#include "operator/internal/common/conditions.h"
#include "operator/internal/common/entity.h"
#include "operator/kube/client.h"

namespace yub::op::internal::common {

using Conditions = std::vector<Condition>;

// The reference is the configuration's uid; spec and conditions come from validateConfigSpec.
YUBValidation ValidateConfig(v1alpha1::YUBConfiguration config, kube::Reader& cluster);
std::pair<v1alpha1::YUBConfigurationSpec, Conditions> validateConfigSpec(
    v1alpha1::YUBConfigurationSpec spec, kube::Reader& cluster);

// The tests, each appending to the list.
void validateReplicasAndResources(const v1alpha1::YUBConfigurationSpec& spec, Conditions* conds);
void validateYubEndpoint(v1alpha1::YUBEndpoint* endpoint, YubEndpointType type, Conditions* conds);
void validatePlr(v1alpha1::PLR* plr, Conditions* conds);
void validateTls(v1alpha1::TLS* tls, kube::Reader& cluster, Conditions* conds);
void validateTlsIssuer(v1alpha1::TLS* tls, kube::Reader& cluster, Conditions* conds);
void validateImportCert(v1alpha1::TLS* tls, Conditions* conds);

// The cert-manager ClusterIssuer of that name; 15 s for the read.
base::Result<kube::Unstructured> getClusterIssuer(const base::Context& ctx, const std::string& name,
                                                  kube::Reader& cluster);

// True when the text parses as a Kubernetes resource quantity ("500m", "2Gi", "1e3").
bool IsQuantity(std::string_view text);

// --- database ---

inline constexpr char Disable[] = "DISABLE";
inline constexpr char Allow[] = "ALLOW";
inline constexpr char Prefer[] = "PREFER";
inline constexpr char Require[] = "REQUIRE";
inline constexpr char VerifyCa[] = "VERIFY-CA";
inline constexpr char VerifyFull[] = "VERIFY-FULL";
const std::vector<std::string>& DbSslModes();

enum PingStatus { StatusPingFailed = 1, StatusPingSucceeded = 2 };

void validateDatabase(v1alpha1::Database* db, Conditions* conds);
// At most one condition: the client refused the settings, or the server did not let us in
// (or did not answer) within the database limit (5 s, GetValidationLimits).
void validateDbConnection(const v1alpha1::Database& db, const std::string& rootCertPath,
                          Conditions* conds);

// --- storage platforms ---

void validatePlatforms(v1alpha1::YUBConfigurationSpec* spec, Conditions* conds);
void validatePlatform(v1alpha1::Platform* platform, const std::string& region, Conditions* conds);
std::string getConditionTypeForPlatform(const v1alpha1::Platform& platform);
bool validateCertSignature(std::string_view fetched, std::string_view configured);

}  // namespace yub::op::internal::common
