// Small stateless helpers that validation, the manifests, Grafana discovery and the reconciler
// share: URL checks, the HTTP client of every validation call and the probes made with it, the
// PostgreSQL connection text, the Ingress's TLS issuer and Secret names, and dashboard slugs.
// Each validation call makes its own client; everything may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/httpclient/http_client.h"
#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/base/errors.h"

namespace yub::op::internal::common {

namespace v1alpha1 = api::nebrix::v1alpha1;

// The URL parses as a request URI and its scheme is http or https in any letter case: the
// parser's error, or "%s is not a valid URL".
base::Status ValidateUrl(std::string_view url);
// The same with scheme https only: "%s is not a HTTPS URL".
base::Status validateUrlHttps(std::string_view url);
// The host name of a request URI, without port or IPv6 brackets; empty when it does not parse.
std::string ExtractHostname(std::string_view url);

struct ParsedEndpoint {
  std::string scheme;    // lower case
  std::string endpoint;  // host ":" port, "443" when the URL names none; IPv6 hosts in brackets
};
// "the URL %v is not valid" when the URL reference does not parse.
Result<ParsedEndpoint> parseURL(std::string_view url);

// The time limits of validation's outside calls, read at each call. The defaults are the
// product's; a test on a loaded machine lengthens them, a test of a limit shortens them.
struct ValidationLimits {
  std::chrono::milliseconds request{std::chrono::seconds(15)};  // each HTTP check, a whole request
  std::chrono::milliseconds amazon{std::chrono::seconds(10)};   // each Amazon service call
  std::chrono::milliseconds database{std::chrono::seconds(5)};  // the database connection
};
ValidationLimits GetValidationLimits();
// Process-wide; calls already under way keep the limits they started with.
void SetValidationLimits(const ValidationLimits& limits);

// The client of one validation call: the request limit (15 s) for the whole request, the environment's proxy, the
// server verified for the request's host against the system's roots plus `caBundle` (PEM), or,
// failing that, accepted when the signature of its certificate equals the normalized
// `signature` in any letter case.
httpclient::HttpClient GetClient(const std::string& caBundle, std::string_view signature);

// GET of the URL, up to 10 redirects: "the URL is not reachable with status code %d" unless the
// last answer is 200; a transport error as it came.
base::Status CheckUrlReachability(const std::string& url, const std::string& caBundle,
                                  std::string_view signature);

// POST of the refresh-token grant to plrUrl + "/oauth/provider/token": status 200 means the
// token is valid, else "failed to get API token for PLR %s with refresh token".
base::Status verifyApiToken(const std::string& plrUrl, const std::string& refreshToken,
                            const std::string& caBundle, std::string_view signature);

// The PostgreSQL key/value connection text; the password as "********" when maskSensitive.
std::string GetDbConnInfo(std::string_view hostname, std::int32_t port, std::string_view dbName,
                          std::string_view username, std::string_view password,
                          std::string_view sslRootCert, std::string_view mode,
                          bool maskSensitive);

// The cert-manager issuer and the TLS Secret name of the middleware's Ingress for a TLS record.
std::pair<std::string, std::string> GetTlsIssuerAndSecretName(const v1alpha1::TLS& tls);

// The URL slug of a dashboard title; the unpadded URL-safe Base64 of the title when the slug
// comes out empty.
std::string SlugifyTitle(std::string_view title);

}  // namespace yub::op::internal::common
