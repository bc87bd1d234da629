// What configuration validation reports: the Condition record, its vocabulary of types and
// reasons, the enumerations it checks values against, and the certificate-chain test. A
// validation condition always has the status "True" (the named problem is present); conditions
// are kept in the order the tests ran, nothing merged. Everything here is fixed at start-up and
// read-only afterwards; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "operator/internal/common/certs.h"

namespace yub::op::internal::common {

struct Condition {
  std::string type, status, reason, message;
  friend bool operator==(const Condition&, const Condition&) = default;
};

Condition NewCondition(std::string type, std::string status, std::string reason,
                       std::string message);

inline constexpr char ConditionTrue[] = "True";

// Condition types: the area that failed.
inline constexpr char ReplicasInvalid[] = "ReplicasInvalid";
inline constexpr char ResourceInvalid[] = "ResourceInvalid";
inline constexpr char YubEndpointInvalid[] = "YubEndpointInvalid";
inline constexpr char PlrInvalid[] = "PlrInvalid";
inline constexpr char YubTlsInvalid[] = "YubTlsInvalid";
inline constexpr char DatabaseInvalid[] = "DatabaseInvalid";
inline constexpr char InvalidActivatedPlatform[] = "InvalidActivatedPlatform";
inline constexpr char PlatformInvalid[] = "PlatformInvalid";
inline constexpr char CloudianInvalid[] = "CloudianInvalid";
inline constexpr char EcsInvalid[] = "EcsInvalid";
inline constexpr char AmazonInvalid[] = "AmazonInvalid";
inline constexpr char RuvoInvalid[] = "RuvoInvalid";

// Reasons: the kind of problem.
inline constexpr char EmptyValue[] = "EmptyValue";
inline constexpr char InvalidReplicas[] = "InvalidReplicas";
inline constexpr char InvalidResource[] = "InvalidResource";
inline constexpr char InvalidUrl[] = "InvalidUrl";
inline constexpr char UnreachableUrl[] = "UnreachableUrl";
inline constexpr char InvalidAuthToken[] = "InvalidAuthToken";
inline constexpr char InvalidTlsSource[] = "InvalidTlsSource";
inline constexpr char InvalidIssuer[] = "InvalidIssuer";
inline constexpr char InvalidTlsCert[] = "InvalidTlsCert";
inline constexpr char InvalidTlsCABundle[] = "InvalidTlsCABundle";
inline constexpr char CertCABundleNotChain[] = "CertCABundleNotChain";
inline constexpr char InvalidTlsPrivateKey[] = "InvalidTlsPrivateKey";
inline constexpr char InvalidDbSslMode[] = "InvalidDbSslMode";
inline constexpr char OpenDbFailure[] = "OpenDbFailure";
inline constexpr char PingDbFailure[] = "PingDbFailure";
inline constexpr char InvalidPlatformType[] = "InvalidPlatformType";
inline constexpr char AccessUrlFailure[] = "AccessUrlFailure";
inline constexpr char InvalidRegion[] = "InvalidRegion";
inline constexpr char AmazonSessionFailure[] = "AmazonSessionFailure";
inline constexpr char AccessApiFailure[] = "AccessApiFailure";
inline constexpr char CertSigNotMatch[] = "CertSigNotMatch";

// TLS sources of the endpoint (`tlsSource`), compared case-sensitively.
inline constexpr char SelfSigned[] = "SELFSIGNED";
inline constexpr char Import[] = "IMPORT";
inline constexpr char Issuer[] = "ISSUER";
const std::vector<std::string>& TlsSources();

// Storage platform types, compared in lower case.
inline constexpr char Cloudian[] = "cloudian";
inline constexpr char ECS[] = "ecs";
inline constexpr char Amazon[] = "amazon";
inline constexpr char RUVO[] = "ruvo";
const std::vector<std::string>& Platforms();

// The endpoint an endpoint test is about, and the label its messages use.
enum class YubEndpointType { YubS3Endpoint = 6, YubAdminEndpoint = 7, PlrEndpoint = 8 };
std::string_view Label(YubEndpointType type);

// Blank: empty after trimming white space at both ends.
bool IsBlank(std::string_view text);
std::string_view TrimSpace(std::string_view text);
// Membership compares the value as configured, untrimmed.
bool Contains(const std::vector<std::string>& list, std::string_view value);

// True when `cert` and `cas` form a chain: the CAs complete the certificate's chain to the last
// of them, a self-issued CA, and every one of them takes part; or the certificate is a
// self-signed CA and `cas` is that certificate alone; or `cas` is empty. False without a
// certificate. Logs its reason.
bool validateCertAndCaBundle(const Certificate& cert, const std::vector<Certificate>& cas);

}  // namespace yub::op::internal::common
