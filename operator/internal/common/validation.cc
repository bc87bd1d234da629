/*
 * Runs every configuration check over one copy of the spec and gathers the problems in one
 * condition list. ValidateConfig moves the spec into validateConfigSpec, which hands each check a
 * reference or pointer into that copy, so a check can also fill in fields. Encoded certificates
 * and keys pass through the same stages: blank test, Base64 decoding, PEM parsing, then a count of
 * what was found. A failure may end its own check early but does not stop the checks after it.
 * Conditions carry short texts, while details of failed outside calls go to the log.
 */
#include "operator/internal/common/validation.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <chrono>

#include <fmt/core.h>

#include "common/encoding/base64.h"
#include "operator/internal/common/certs.h"
#include "operator/internal/common/log.h"
#include "operator/internal/common/utils.h"
#include "operator/internal/common/validation_internal.h"

namespace yub::op::internal::common {

// Bad input gives nullopt, which stays distinct from valid input that decodes to an empty string.
// Line breaks are skipped so that wrapped Base64 is accepted.
std::optional<std::string> DecodeBase64(std::string_view text) {
  auto d = ::yub::common::encoding::Base64Decode(text, {.skip_line_breaks = true});
  if (!d) return std::nullopt;
  return *d;
}

// Status true means that the problem named by the type is present, not that the check passed.
void Add(Conditions* conds, const char* type, const char* reason, std::string message) {
  conds->push_back(NewCondition(type, ConditionTrue, reason, std::move(message)));
}

std::string InvalidBase64(std::string_view what) {
  return fmt::format("{} has invalid Base64 encoded data.", what);
}

// Reads an optional sign, digits with at most one point, then requires the whole remainder to be a
// known suffix or an exponent. Surrounding spaces are not trimmed, so " 2Gi" is refused.
bool IsQuantity(std::string_view s) {
  size_t pos = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  // Counts digits on both sides of the point together: ".5" and "5." pass, while "." and an empty
  // text fail.
  size_t digits = 0;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos, ++digits;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos, ++digits;
  }
  if (digits == 0) return false;
  std::string_view suffix = s.substr(pos);
  // The empty entry lets plain numbers through. Matching is case-sensitive: "1k" passes and "1K"
  // does not.
  static const char* const kSuffixes[] = {"",  "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "n",
                                          "u", "m",  "k",  "M",  "G",  "T",  "P",  "E"};
  for (const char* known : kSuffixes)
    if (suffix == known) return true;
  // A lone "E" was already taken as a suffix above, so an exponent needs at least one more
  // character; that also makes the read of suffix[1] valid. "1e3" leaves "e3" and passes, "1e+"
  // has no digit after the sign and fails.
  if (suffix.size() >= 2 && (suffix[0] == 'e' || suffix[0] == 'E')) {
    size_t i = 1;
    if (suffix[i] == '+' || suffix[i] == '-') ++i;
    if (i == suffix.size()) return false;
    for (; i < suffix.size(); ++i)
      if (!std::isdigit(static_cast<unsigned char>(suffix[i]))) return false;
    return true;
  }
  return false;
}

// The tests are independent, so one spec can add a condition for the replicas, the CPU limit and
// the memory limit together.
void validateReplicasAndResources(const v1alpha1::YUBConfigurationSpec& spec, Conditions* conds) {
  if (spec.s3Replicas <= 0)
    Add(conds, ReplicasInvalid, InvalidReplicas,
        fmt::format("Invalid replicas: {}. It should be integer and greater than zero.", spec.s3Replicas));
  const auto& limits = spec.resources.limits;
  // A blank limit counts as not set and adds no condition.
  if (!IsBlank(limits.cpu) && !IsQuantity(limits.cpu))
    Add(conds, ResourceInvalid, InvalidResource, fmt::format("Invalid CPU limit: {}.", limits.cpu));
  if (!IsBlank(limits.memory) && !IsQuantity(limits.memory))
    Add(conds, ResourceInvalid, InvalidResource, fmt::format("Invalid Memory limit: {}.", limits.memory));
}

void validateYubEndpoint(v1alpha1::YUBEndpoint* endpoint, YubEndpointType type, Conditions* conds) {
  // The admin endpoint is accepted without any test, even when its URL is blank.
  if (type == YubEndpointType::YubAdminEndpoint) return;
  std::string_view label = Label(type);
  if (IsBlank(endpoint->url)) {
    Add(conds, YubEndpointInvalid, EmptyValue, fmt::format("Missing {} URL.", label));
  } else if (!ValidateUrl(endpoint->url)) {
    Add(conds, YubEndpointInvalid, InvalidUrl, fmt::format("{} URL is invalid.", label));
  } else if (!validateUrlHttps(endpoint->url)) {
    Add(conds, YubEndpointInvalid, InvalidUrl, fmt::format("{} URL is not HTTPS URL.", label));
  }
}

// Each step relies on the one before it: a URL must be present and well formed to be probed, and
// reachable before the token is tried. The first failure among these ends the check with a single
// condition.
void validatePlr(v1alpha1::PLR* plr, Conditions* conds) {
  base::Logger log = ValidationLog();
  std::string_view label = Label(YubEndpointType::PlrEndpoint);
  // A missing or undecodable bundle becomes empty here, leaving the probes to the system roots or
  // the signature. The bundle itself is judged further down, once both probes have passed.
  std::string ca = IsBlank(plr->tlsCABundle) ? "" : DecodeBase64(plr->tlsCABundle).value_or("");
  if (IsBlank(plr->endpoint)) {
    Add(conds, PlrInvalid, EmptyValue, fmt::format("Missing {} URL.", label));
    return;
  }
  if (!ValidateUrl(plr->endpoint)) {
    Add(conds, PlrInvalid, InvalidUrl, fmt::format("{} URL is invalid.", label));
    return;
  }
  // Done before the token probe so that a server that cannot be reached is not reported as a
  // refused token.
  if (auto s = CheckUrlReachability(plr->endpoint, ca, plr->tlsSignature); !s) {
    log.Info("PLR endpoint is unreachable", {{"Detail", s.error().Text()}});
    Add(conds, PlrInvalid, UnreachableUrl, fmt::format("{} URL is unreachable.", label));
    return;
  }
  if (auto s = verifyApiToken(plr->endpoint, plr->refreshToken, ca, plr->tlsSignature); !s) {
    log.Info("PLR refresh token is refused", {{"Detail", s.error().Text()}});
    Add(conds, PlrInvalid, InvalidAuthToken, "PLR refresh token is invalid.");
    return;
  }
  // These branches do not return: the certificate is still fetched below when the bundle is
  // missing or invalid.
  if (IsBlank(plr->tlsCABundle)) {
    Add(conds, PlrInvalid, EmptyValue,
        "Missing PLR endpoint CA bundle. Please contact system administrator.");
  } else if (auto decoded = DecodeBase64(plr->tlsCABundle); !decoded) {
    Add(conds, PlrInvalid, InvalidTlsCABundle, InvalidBase64("PLR endpoint CA bundle"));
  } else if (auto parsed = ParsePubPemData(*decoded); !parsed || parsed->certs.empty()) {
    Add(conds, PlrInvalid, InvalidTlsCABundle,
        "PLR endpoint CA bundle is invalid. Please contact system administrator.");
  }
  // A failed retrieval is only logged and adds no condition; tlsCert then keeps the value it came
  // with.
  auto tpc = RetrieveTPC(plr->endpoint, Leaf);
  if (!tpc) {
    log.Info("No TPC retrieved", {{"Detail", tpc.error().Text()}});
    return;
  }
  plr->tlsCert = tpc->PemCert;
}

base::Result<kube::Unstructured> getClusterIssuer(const base::Context& ctx, const std::string& name,
                                                  kube::Reader& cluster) {
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
  // Releases the timeout on both the error and the success return.
  base::CancelOnExit release(cancel);
  kube::Unstructured issuer({"cert-manager.io", "v1", "ClusterIssuer"});
  // The namespace is empty because a ClusterIssuer is a cluster-scoped resource.
  if (auto s = cluster.Get(bounded, {"", name}, issuer); !s) return base::Fail(s.error());
  return issuer;
}

void validateTlsIssuer(v1alpha1::TLS* tls, kube::Reader& cluster, Conditions* conds) {
  base::Logger log = ValidationLog();
  auto issuer = getClusterIssuer(base::Context::Background(), tls->tlsIssuer, cluster);
  if (!issuer) log.Error(issuer.error(), "failed to get cluster issuer", {{"key", tls->tlsIssuer}});
  // An object that comes back without a name is treated like a failed read. Only the failed read
  // has an error to log.
  if (!issuer || issuer->Name().empty()) {
    Add(conds, YubTlsInvalid, InvalidIssuer,
        fmt::format("Unable to obtain cert manager issuer {}.", tls->tlsIssuer));
    return;
  }
  // The bundle is optional for an issuer, unlike for an imported certificate, where a blank one is
  // a problem.
  if (IsBlank(tls->tlsCABundle)) {
    log.Info("No TLS CA bundle to validate");
    return;
  }
  auto decoded = DecodeBase64(tls->tlsCABundle);
  if (!decoded) {
    Add(conds, YubTlsInvalid, InvalidTlsCABundle, InvalidBase64("YUB endpoint CA bundle"));
    return;
  }
  auto parsed = ParsePubPemData(*decoded);
  // PEM that parses but holds no certificate, such as a lone key, is refused as well.
  if (!parsed || parsed->certs.empty()) {
    Add(conds, YubTlsInvalid, InvalidTlsCABundle, "YUB TLS CA bundle is invalid.");
    return;
  }
  log.Info("Valid TLS CA bundle");
}

namespace {

// The key's public part is the certificate's: an RSA key of the same modulus and exponent.
bool KeyMatches(const Certificate& cert, const PrivateKey& key) {
  // This is a borrowed pointer owned by the certificate and must not be freed. It is null when the
  // public key cannot be decoded.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  // EVP_PKEY_eq returns 0 for different keys and negative values for mismatched or unsupported
  // types, so only a result of exactly 1 is a match.
  return pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA && EVP_PKEY_eq(pub, key.get()) == 1;
}

}  // namespace

// Certificate, bundle and key are judged separately so that one run reports the problems of all
// three. Each local is filled only when its part is valid, and the two cross-checks run only when
// both of their parts are, so a broken part does not also cause a mismatch report.
void validateImportCert(v1alpha1::TLS* tls, Conditions* conds) {
  Certificate cert;
  std::vector<Certificate> cas;
  PrivateKey key;

  // Exactly one certificate is allowed here; two or more in this field make it invalid, since
  // issuing certificates are read from the bundle.
  if (IsBlank(tls->tlsCert)) {
    Add(conds, YubTlsInvalid, EmptyValue, "Missing YUB TLS certificate.");
  } else if (auto decoded = DecodeBase64(tls->tlsCert); !decoded) {
    Add(conds, YubTlsInvalid, InvalidTlsCert, InvalidBase64("YUB endpoint certificate"));
  } else if (auto parsed = ParsePubPemData(*decoded); !parsed || parsed->certs.size() != 1) {
    Add(conds, YubTlsInvalid, InvalidTlsCert, "YUB TLS certificate is invalid.");
  } else {
    cert = parsed->certs.front();
  }

  if (IsBlank(tls->tlsCABundle)) {
    Add(conds, YubTlsInvalid, EmptyValue, "Missing YUB TLS CA bundle.");
  } else if (auto decoded = DecodeBase64(tls->tlsCABundle); !decoded) {
    Add(conds, YubTlsInvalid, InvalidTlsCABundle, InvalidBase64("YUB endpoint CA bundle"));
  } else if (auto parsed = ParsePubPemData(*decoded); !parsed || parsed->certs.empty()) {
    Add(conds, YubTlsInvalid, InvalidTlsCABundle, "YUB TLS CA bundle is invalid.");
  } else {
    cas = parsed->certs;
  }

  // A missing or invalid certificate or bundle skips this test, having already added its own
  // condition.
  if (cert && !cas.empty() && !validateCertAndCaBundle(cert, cas))
    Add(conds, YubTlsInvalid, CertCABundleNotChain,
        "YUB endpoint certificate and CA bundle cannot constitute the certificate chain.");

  // Having no key and having several are told apart by their messages, and neither fills key, so
  // the match test below is skipped.
  if (IsBlank(tls->tlsPrivateKey)) {
    Add(conds, YubTlsInvalid, EmptyValue, "Missing YUB TLS private key.");
  } else if (auto decoded = DecodeBase64(tls->tlsPrivateKey); !decoded) {
    Add(conds, YubTlsInvalid, InvalidTlsPrivateKey, InvalidBase64("YUB endpoint private key"));
  } else if (auto parsed = ParsePubPemData(*decoded); !parsed || parsed->keys.empty()) {
    Add(conds, YubTlsInvalid, InvalidTlsPrivateKey, "YUB TLS private key is invalid.");
  } else if (parsed->keys.size() > 1) {
    Add(conds, YubTlsInvalid, InvalidTlsPrivateKey, "More than one YUB privates key are set.");
  } else {
    key = parsed->keys.front();
  }

  if (cert && key && !KeyMatches(cert, key))
    Add(conds, YubTlsInvalid, InvalidTlsPrivateKey, "YUB privates and certificate don't match.");
}

void validateTls(v1alpha1::TLS* tls, kube::Reader& cluster, Conditions* conds) {
  if (IsBlank(tls->tlsSource)) {
    Add(conds, YubTlsInvalid, EmptyValue, "Missing YUB TLS source.");
    return;
  }
  // Must come before the dispatch below: an unknown source equals neither name there and would
  // otherwise pass unnoticed.
  if (!Contains(TlsSources(), tls->tlsSource)) {
    Add(conds, YubTlsInvalid, InvalidTlsSource, fmt::format("YUB TLS source {} is invalid.", tls->tlsSource));
    return;
  }
  // An accepted source that is neither of these two needs no further test.
  if (tls->tlsSource == Issuer) validateTlsIssuer(tls, cluster, conds);
  if (tls->tlsSource == Import) validateImportCert(tls, conds);
}

// The call order is also the order of conditions in the result. The spec is taken by value, so
// what the checks write reaches the caller only through the returned pair.
std::pair<v1alpha1::YUBConfigurationSpec, Conditions> validateConfigSpec(
    v1alpha1::YUBConfigurationSpec spec, kube::Reader& cluster) {
  Conditions conds;
  validateReplicasAndResources(spec, &conds);
  validateYubEndpoint(&spec.s3Endpoint, YubEndpointType::YubS3Endpoint, &conds);
  validateYubEndpoint(&spec.adminEndpoint, YubEndpointType::YubAdminEndpoint, &conds);
  validatePlr(&spec.plr, &conds);
  validateTls(&spec.tls, cluster, &conds);
  validateDatabase(&spec.database, &conds);
  validatePlatforms(&spec, &conds);
  // Moving is sound here because the checks that held pointers into spec and conds have all
  // returned.
  return {std::move(spec), std::move(conds)};
}

YUBValidation ValidateConfig(v1alpha1::YUBConfiguration config, kube::Reader& cluster) {
  // Only the spec member is moved out of config, so config.uid is still intact for the result
  // below.
  auto [spec, conds] = validateConfigSpec(std::move(config.spec), cluster);
  return {config.uid, std::move(spec), std::move(conds)};
}

}  // namespace yub::op::internal::common
