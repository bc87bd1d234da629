// The storage-platform tests: the active platform, each entry's type, and the entries of the
// active type against the live platform (admin, S3, IAM and console endpoints, the Cloudian
// region, the Amazon services).
#include <cctype>
#include <chrono>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/aws/amazon_client.h"
#include "common/boundedjson/bounded_json.h"
#include "common/gourl/gourl.h"
#include "operator/internal/common/certs.h"
#include "operator/internal/common/log.h"
#include "operator/internal/common/utils.h"
#include "operator/internal/common/validation_internal.h"

namespace yub::op::internal::common {
namespace {

using v1alpha1::Platform;
using v1alpha1::PlatformEndpoint;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7F have where char is signed.
std::string LowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Chooses the condition type under which findings about this entry are filed. Only the entry's
// text is lower-cased, so the constants must be lower case themselves to match; "Amazon" and
// "AMAZON" both give AmazonInvalid. A type that matches none falls through to PlatformInvalid.
const char* TypeOf(const Platform& p) {
  std::string t = LowerCase(p.platform);
  if (t == Cloudian) return CloudianInvalid;
  if (t == ECS) return EcsInvalid;
  if (t == Amazon) return AmazonInvalid;
  if (t == RUVO) return RuvoInvalid;
  return PlatformInvalid;
}

// The CA bundle of an endpoint as its tests use it: the decoded text for the requests (when it
// decodes) and its certificates for the trust test (only when it parses with one at least).
struct EndpointTrust {
  // May be filled while cas is empty, when the text decodes but yields no certificate.
  std::string ca_pem;
  std::vector<Certificate> cas;
};

// A blank bundle gives an empty result and no condition, since the bundle is optional. A bad one
// adds a condition but does not stop the caller, which still sends its request with whatever was
// filled in, so one run can report both the bundle and the endpoint.
EndpointTrust CheckCaBundle(const Platform& p, const PlatformEndpoint& ep, const char* type,
                            std::string_view base64_what, Conditions* conds) {
  EndpointTrust trust;
  if (IsBlank(ep.tlsCABundle)) return trust;
  auto decoded = DecodeBase64(ep.tlsCABundle);
  if (!decoded) {
    Add(conds, type, InvalidTlsCABundle, InvalidBase64(base64_what));
    return trust;
  }
  // Set before the parse, so a bundle that decodes but holds no certificate still reaches
  // GetClient through the callers.
  trust.ca_pem = *decoded;
  auto parsed = ParsePubPemData(*decoded);
  if (!parsed || parsed->certs.empty()) {
    Add(conds, type, InvalidTlsCABundle,
        fmt::format("Platform {} endpoint {} CA bundle is invalid.", p.platform, ep.url));
    return trust;
  }
  trust.cas = parsed->certs;
  return trust;
}

// "404 Not Found": the answer's status line as the HTTP libraries write it.
std::string StatusLine(const httpclient::HttpResponse& r) {
  // An answer can come without a reason phrase, as in HTTP/2, so the standard text for the code
  // stands in. If there is none either, the bare number is returned.
  std::string reason = r.reason.empty() ? httpclient::StatusText(static_cast<int>(r.status)) : r.reason;
  return reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, reason);
}

// Any HTTP status counts as a response, even 500; error is meant for requests that got no answer.
// The callers decide which statuses are failures.
struct Reply {
  std::optional<httpclient::HttpResponse> response;
  std::string error;  // when there is no response
};

Reply Get(const std::string& url, const std::string& ca_pem, const std::string& signature,
          const PlatformEndpoint* basic_auth) {
  // Parsing first gives a malformed URL the parser's own message and returns before a client is
  // asked for.
  if (auto u = ::yub::gourl::Parse(url); !u) return {std::nullopt, u.error()};
  httpclient::HttpRequest request{.method = "GET", .url = url};
  // Null means an anonymous request, as the S3 and IAM tests send. The admin tests pass the
  // endpoint itself, whose username and password become the credentials.
  if (basic_auth) {
    request.basic_auth = std::pair{basic_auth->username, basic_auth->password};
    request.headers.push_back({"Cache-Control", "no-cache"});
  }
  auto r = GetClient(ca_pem, signature).Send(request);
  if (!r) return {std::nullopt, r.error().message};
  return {std::move(*r), ""};
}

// The trust test of an endpoint that answered.
void CheckTrust(const Platform& p, PlatformEndpoint* ep, const EndpointTrust& trust,
                const char* type, Conditions* conds) {
  base::Logger log = ValidationLog();
  // This looks at the certificate separately from the request that was just answered. If none can
  // be retrieved, the reason is only logged: no condition is added and tlsCert keeps its old
  // value.
  auto tpc = RetrieveTPC(ep->url, Leaf);
  if (!tpc) {
    log.Info("No TPC retrieved", {{"Detail", tpc.error().Text()}});
    return;
  }
  // The fetched certificate is stored in the caller's configuration before it is judged, so it is
  // there even when the tests below fail.
  ep->tlsCert = tpc->PemCert;
  bool chain = validateCertAndCaBundle(tpc->Certificates.front(), trust.cas);
  bool signature = validateCertSignature(tpc->Signature, ep->tlsSignature);
  auto not_chain = [&] {
    Add(conds, type, CertCABundleNotChain,
        fmt::format("Platform {} endpoint {} certificate and CA cannot constitute the certificate chain.",
                    p.platform, ep->url));
  };
  auto not_sig = [&] {
    Add(conds, type, CertSigNotMatch,
        fmt::format("Platform {} endpoint {} certificate signature doesn't match the one fetched on the fly.",
                    p.platform, ep->url));
  };
  // With both a CA bundle and a signature configured, one match is enough: a valid chain with a
  // wrong signature adds nothing. Only when both fail are conditions added, and then two of them.
  if (!trust.cas.empty() && !IsBlank(ep->tlsSignature)) {
    log.Info("Both certificate signature and CA bundle are provided");
    if (chain || signature) return;
    not_chain();
    not_sig();
    return;
  }
  // Here at least one of the two is not configured, so each failed test counts by itself. A blank
  // signature makes validateCertSignature return true as long as a certificate was fetched, which
  // leaves the chain test to decide.
  if (chain && signature) return;
  log.Info("One of certificate signature and CA bundle is not provided, and the other one is invalid");
  if (!chain) not_chain();
  if (!signature) not_sig();
}

// Works in stages, each needing the one before: the three fields are present, the URL is well
// formed, the API path answers the credentials, and the certificate is trusted. The first failed
// stage ends the test, except that a bad CA bundle is reported and the request is still made.
void validatePlatformAdmin(Platform* p, const std::string& api_path, Conditions* conds) {
  const char* type = TypeOf(*p);
  PlatformEndpoint* ep = &p->admin;
  bool missing = false;
  if (IsBlank(ep->url)) {
    Add(conds, type, EmptyValue, fmt::format("Missing {} Admin Url.", p->platform));
    missing = true;
  }
  if (IsBlank(ep->username)) {
    Add(conds, type, EmptyValue, fmt::format("Missing {} Admin username.", p->platform));
    missing = true;
  }
  if (IsBlank(ep->password)) {
    Add(conds, type, EmptyValue, fmt::format("Missing {} Admin password.", p->platform));
    missing = true;
  }
  // Checked only after all three fields, so a blank URL and a blank password are reported
  // together.
  if (missing) return;
  if (auto s = ValidateUrl(ep->url); !s) {
    Add(conds, type, InvalidUrl, fmt::format("Invalid {} Admin Url: {}.", p->platform, s.error().Text()));
    return;
  }
  EndpointTrust trust = CheckCaBundle(*p, *ep, type, "Platform admin endpoint CA bundle", conds);
  std::string url = ep->url + api_path;
  Reply r = Get(url, trust.ca_pem, ep->tlsSignature, ep);
  // Only 200 will do, because the request carries credentials and asks for a known path; a 401 for
  // a wrong password fails here with its status line.
  if (!r.response || r.response->status != 200) {
    Add(conds, type, AccessUrlFailure,
        fmt::format("Failed to access {} Admin URL {}: {}.", p->platform, url,
                    r.response ? StatusLine(*r.response) : r.error));
    return;
  }
  CheckTrust(*p, ep, trust, type, conds);
}

// The S3 and IAM endpoint tests.
void validateS3OrIam(Platform* p, PlatformEndpoint* ep, bool https_only, const char* name,
                     Conditions* conds) {
  const char* type = TypeOf(*p);
  if (IsBlank(ep->url)) {
    Add(conds, type, EmptyValue, fmt::format("Missing {} {} Url.", p->platform, name));
    return;
  }
  // https_only is set for S3 in each of the callers and unset for IAM, so an http URL can pass
  // this step for IAM only if ValidateUrl accepts it.
  if (auto s = https_only ? validateUrlHttps(ep->url) : ValidateUrl(ep->url); !s) {
    Add(conds, type, InvalidUrl, fmt::format("Invalid {} {} Url: {}.", p->platform, name, s.error().Text()));
    return;
  }
  EndpointTrust trust =
      CheckCaBundle(*p, *ep, type, fmt::format("Platform {} endpoint CA bundle", name), conds);
  Reply r = Get(ep->url, trust.ca_pem, ep->tlsSignature, nullptr);
  // The request is anonymous, so a refusal such as 403 still shows that a service is listening.
  // Only 404 or no answer at all counts as a failure.
  if (!r.response || r.response->status == 404) {
    Add(conds, type, AccessUrlFailure,
        fmt::format("Failed to access {} {} URL: {}.", p->platform, name,
                    r.response ? StatusLine(*r.response) : r.error));
    return;
  }
  CheckTrust(*p, ep, trust, type, conds);
}

// Tests the form of the URL only; no request is sent and no certificate is fetched.
void validatePlatformConsole(Platform* p, Conditions* conds) {
  const char* type = TypeOf(*p);
  if (IsBlank(p->console.url)) {
    Add(conds, type, EmptyValue, fmt::format("Missing {} console Url.", p->platform));
  } else if (auto s = ValidateUrl(p->console.url); !s) {
    Add(conds, type, InvalidUrl, fmt::format("Invalid {} console Url: {}.", p->platform, s.error().Text()));
  }
}

// Asks the admin endpoint for its regions and looks for the configured one. It repeats the admin
// URL checks because validatePlatform calls it even after validatePlatformAdmin has failed.
// Conditions about the region itself go under YubEndpointInvalid, since the region comes from the
// YUB endpoint configuration; failures to get the list go under CloudianInvalid.
void validateCloudianRegion(Platform* p, const std::string& region, Conditions* conds) {
  if (IsBlank(region)) {
    Add(conds, YubEndpointInvalid, EmptyValue, "Missing region in YUB endpoint configuration.");
    return;
  }
  const PlatformEndpoint& admin = p->admin;
  if (IsBlank(admin.url)) {
    Add(conds, CloudianInvalid, EmptyValue, fmt::format("Missing {} Admin Url.", p->platform));
    return;
  }
  if (auto s = ValidateUrl(admin.url); !s) {
    Add(conds, CloudianInvalid, InvalidUrl, fmt::format("Invalid {} Admin Url: {}.", p->platform, s.error().Text()));
    return;
  }
  // A bundle that does not decode becomes an empty one without a condition here; CheckCaBundle is
  // where that gets reported.
  std::string ca = IsBlank(admin.tlsCABundle) ? "" : DecodeBase64(admin.tlsCABundle).value_or("");
  std::string url = admin.url + "/system/regions";
  Reply r = Get(url, ca, admin.tlsSignature, &admin);
  if (!r.response || r.response->status != 200) {
    Add(conds, CloudianInvalid, AccessUrlFailure,
        fmt::format("Failed to access {} Admin URL {}: {}.", p->platform, url,
                    r.response ? StatusLine(*r.response) : r.error));
    return;
  }
  std::vector<std::string> regions;
  auto answer = ::yub::common::boundedjson::Parse(r.response->body);
  if (!answer) {
    Add(conds, CloudianInvalid, AccessUrlFailure, fmt::format("Failed to list Cloudian regions: {}.", answer.error().message));
    return;
  }
  try {
    // Valid JSON of another shape, such as an object or an array of numbers, makes get throw, so
    // it needs its own handler beside the parse error above.
    regions = answer->get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    Add(conds, CloudianInvalid, AccessUrlFailure, fmt::format("Failed to list Cloudian regions: {}.", e.what()));
    return;
  }
  // The comparison is made on the region as configured, without lower-casing it first.
  if (Contains(regions, region)) return;
  std::string list;
  // Regions "a" and "b" are shown as [a b]; an empty answer shows as [].
  for (const auto& r2 : regions) list += (list.empty() ? "" : " ") + r2;
  Add(conds, YubEndpointInvalid, InvalidRegion,
      fmt::format("Region {} doesn't match any {} region(s): [{}].", region, p->platform, list));
}

void validateAmazon(Platform* p, const std::string& region, Conditions* conds) {
  // Overwrites the entry's own region before any check, so the caller's configuration holds the
  // endpoint region even if the tests fail.
  p->region = region;
  bool missing = false;
  // Notes the gap and lets the next check run, so all blank fields are reported in one pass.
  auto empty = [&](const char* message) {
    Add(conds, AmazonInvalid, EmptyValue, message);
    missing = true;
  };
  if (IsBlank(p->accessKey)) empty("Missing Amazon access key ID.");
  if (IsBlank(p->secretKey)) empty("Missing Amazon secret access key.");
  if (IsBlank(region)) empty("Missing Amazon region.");
  if (missing) return;
  // The region becomes part of every service's host name: only a region name may.
  if (!::yub::aws::IsRegionName(region)) {
    Add(conds, AmazonInvalid, AmazonSessionFailure,
        fmt::format("Failed to get session for AWS: invalid region {}", region));
    return;
  }
  ::yub::aws::AmazonClient client(region, {p->accessKey, p->secretKey, ""},
                                  {.timeout = GetValidationLimits().amazon});
  auto fail = [&](const char* service, const ::yub::aws::AwsError& e) {
    Add(conds, AmazonInvalid, AccessApiFailure,
        fmt::format("Failed to access Amazon {} service: {}", service, e.Text()));
  };
  // The four calls are independent: a failure adds its condition and the next call is still made,
  // so one run names each service the keys cannot reach.
  if (auto r = client.ListBuckets(); !r) fail("S3", r.error());
  if (auto r = client.ListUsers(10); !r) fail("IAM", r.error());
  if (auto r = client.ListAccounts(1); !r) fail("Org", r.error());
  if (auto r = client.GetAccessKeyInfo(p->accessKey); !r) fail("STS", r.error());
}

}  // namespace

std::string getConditionTypeForPlatform(const Platform& platform) { return TypeOf(platform); }

// The order of the two blank checks matters: nothing fetched is a failure even when nothing is
// configured, while a blank configured signature accepts whatever was fetched. Otherwise both
// sides are normalized and lower-cased, so a difference in letter case alone does not count.
bool validateCertSignature(std::string_view fetched, std::string_view configured) {
  base::Logger log = ValidationLog();
  if (IsBlank(fetched)) {
    log.Info("No certificate retrieved");
    return false;
  }
  if (IsBlank(configured)) {
    log.Info("No certificate signature to validate");
    return true;
  }
  std::string a = LowerCase(NormalizeCertSignature(fetched));
  std::string b = LowerCase(NormalizeCertSignature(configured));
  return a == b;
}

// Runs the set of tests that fits the type, and the order of the calls is the order in which
// findings are added. A failed test does not hold back the next one. A type that matches no branch
// adds nothing; validatePlatforms reports such types before it gets here.
void validatePlatform(Platform* p, const std::string& region, Conditions* conds) {
  std::string t = LowerCase(p->platform);
  if (t == Cloudian) {
    validatePlatformAdmin(p, "/system/version", conds);
    validateS3OrIam(p, &p->s3, true, "S3", conds);
    validateS3OrIam(p, &p->iam, false, "IAM", conds);
    validatePlatformConsole(p, conds);
    validateCloudianRegion(p, region, conds);
  } else if (t == ECS) {
    validatePlatformAdmin(p, "/login", conds);
    validateS3OrIam(p, &p->s3, true, "S3", conds);
    validatePlatformConsole(p, conds);
  } else if (t == RUVO) {
    validatePlatformAdmin(p, "/api/v1/s3capabilities", conds);
    validateS3OrIam(p, &p->s3, true, "S3", conds);
  } else if (t == Amazon) {
    validateAmazon(p, region, conds);
  }
}

void validatePlatforms(v1alpha1::YUBConfigurationSpec* spec, Conditions* conds) {
  if (IsBlank(spec->currentPlatform)) {
    Add(conds, InvalidActivatedPlatform, EmptyValue, "No platform is activated.");
  } else if (!Contains(Platforms(), LowerCase(spec->currentPlatform))) {
    Add(conds, InvalidActivatedPlatform, InvalidPlatformType,
        fmt::format("Platform activated is invalid: {}.", spec->currentPlatform));
  }
  // A blank or unknown active type does not end the run. The entries' types are still checked, but
  // no entry reaches validatePlatform, because a type equal to such a value is caught by the two
  // branches before it.
  std::string active = LowerCase(spec->currentPlatform);
  // Taken by reference because validatePlatform writes the fetched certificates and the Amazon
  // region into the entry. If two entries have the active type, both are tested.
  for (auto& p : spec->platforms) {
    if (IsBlank(p.platform)) {
      Add(conds, PlatformInvalid, EmptyValue, "Missing storage platform type.");
    } else if (!Contains(Platforms(), LowerCase(p.platform))) {
      Add(conds, PlatformInvalid, InvalidPlatformType, fmt::format("Platform type {} is invalid.", p.platform));
    } else if (LowerCase(p.platform) == active) {
      validatePlatform(&p, spec->s3Endpoint.region, conds);
    }
  }
}

}  // namespace yub::op::internal::common
