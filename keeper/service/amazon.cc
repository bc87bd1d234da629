/*
 * Holds an Amazon account's region and key pair, proves that they work by making one call to each
 * of four services, and moves them to and from the configuration store. A session must be made
 * before a single test can succeed; the combined test makes it itself. Making one returns nothing:
 * a refused region is kept in the record and reported by the next test. Errors from the services
 * get a readable hint before they reach the caller.
 */
#include "keeper/service/amazon.h"

#include <set>

#include "keeper/service/config.h"
#include "keeper/service/log.h"
#include "keeper/service/ruvo.h"

namespace yub::keeper::service {

std::string formatAmazonErr(const std::string& service_name, const aws::AwsError& error) {
  if (!error.IsServiceError()) return error.message;
  static const std::set<std::string> denied{"AccessDenied", "AllAccessDisabled", "AccessDeniedException"};
  static const std::set<std::string> unreachable{"InvalidRequest", "RequestCanceled"};
  static const std::set<std::string> bad_keys{"InvalidAccessKeyId", "IncompleteSignature", "InvalidClientTokenId",
                                              "SignatureDoesNotMatch"};
  std::string text = error.code + " " + error.message;
  // Codes are compared whole, so AccessDenied and AccessDeniedException are both listed. No code
  // is in two sets, and an unlisted one keeps just code and message.
  if (denied.contains(error.code))
    text += fmt::format("\nThe given credential does not have the permission to access {} Service.", service_name);
  else if (unreachable.contains(error.code))
    text += "\nAWS services' endpoints cannot be reached. Have you set a wrong region name or does the machine "
            "have internet access to AWS?";
  else if (bad_keys.contains(error.code))
    text += "\nThe access key or secret key is not right.";
  return text;
}

Result<Amazon> NewAmazon(std::string region, std::string access_key, std::string secret_key) {
  // Only presence is checked for the secret key; the region and access key must also pass the
  // plain-value checks below.
  if (region.empty() || access_key.empty() || secret_key.empty())
    return Fail("Amazon account's region, accesskey and secretkey must be all set properly");
  if (auto c = CheckPlainValue("Amazon account's region", region); !c) return std::unexpected(c.error());
  if (auto c = CheckPlainValue("Amazon account's accesskey", access_key); !c) return std::unexpected(c.error());
  return Amazon{std::move(region), std::move(access_key), std::move(secret_key)};
}

// Fills the record directly, without NewAmazon's checks, so fields may be empty. It has no session
// yet.
Amazon GetAmazon(ConfigService& config) {
  return Amazon{config.GetConfigValue(kAmazonRegionKey), config.GetConfigValue(kAmazonAccessKeyKey),
                config.GetConfigValue(kAmazonSecretKeyKey)};
}

void Amazon::NewSession(aws::AmazonClientOptions options) {
  // Replaces whatever timeout the caller put in the options.
  options.timeout = kAmazonCallLimit;
  // Both are cleared first, so a repeated call leaves neither an old error nor a client for the
  // former region.
  session_error_.reset();
  session_.reset();
  if (!aws::IsRegionName(Region)) {
    session_error_ = fmt::format("the region name {} is not valid", Region);
    return;
  }
  // Copies of this record share the one client, which is const.
  session_ = std::make_shared<aws::AmazonClient>(Region, aws::Credentials{AccessKey, SecretKey, ""}, std::move(options));
}

namespace {

template <class Call>
Status Run(const std::shared_ptr<const aws::AmazonClient>& session, const std::optional<std::string>& session_error,
           const std::string& service_name, Call call) {
  // The kept error goes first: after a refused region the session is null too, and the general
  // message below would hide the cause.
  if (session_error) return Fail(*session_error);
  if (!session) return Fail("the Amazon session has not been made");
  auto r = call(*session);
  if (!r) return Fail(formatAmazonErr(service_name, r.error()));
  return {};
}

}  // namespace

Status Amazon::TestIAM() const {
  return Run(session_, session_error_, "IAM", [](const aws::AmazonClient& c) { return c.ListUsers(10); });
}
Status Amazon::TestS3() const {
  return Run(session_, session_error_, "S3", [](const aws::AmazonClient& c) { return c.ListBuckets(); });
}
Status Amazon::TestSTS() const {
  // Capturing this is sound because Run makes the call before TestSTS returns.
  return Run(session_, session_error_, "STS",
             [this](const aws::AmazonClient& c) { return c.GetAccessKeyInfo(AccessKey); });
}
Status Amazon::TestORG() const {
  return Run(session_, session_error_, "Organizations", [](const aws::AmazonClient& c) { return c.ListAccounts(1); });
}

Status Amazon::TestALL(aws::AmazonClientOptions options) {
  // A refused region surfaces through the first test, as "access IAM service, Err: the region name
  // ... is not valid". Each failure returns at once, so the services after it are not called.
  NewSession(std::move(options));
  if (auto r = TestIAM(); !r) {
    KLOG("[TestALL] Failed to access amazon IAM service, ERROR: {}", r.error());
    return Fail(fmt::format("access IAM service, Err: {}", r.error()));
  }
  if (auto r = TestS3(); !r) {
    KLOG("[TestALL] Failed to access amazon S3 service, ERROR: {}", r.error());
    return Fail(fmt::format("access S3 service, Err: {}", r.error()));
  }
  if (auto r = TestSTS(); !r) {
    KLOG("[TestALL] Failed to access amazon STS service, ERROR: {}", r.error());
    return Fail(fmt::format("access STS service, Err: {}", r.error()));
  }
  if (auto r = TestORG(); !r) {
    KLOG("[TestALL] Failed to access amazon Organizations service, ERROR: {}", r.error());
    return Fail(fmt::format("access Organiztions service, Err: {}", r.error()));
  }
  return {};
}

Status Amazon::Set(ConfigService& config) const {
  // All checked before any is set, so a refused value changes nothing.
  if (auto r = FileSystemStore::CheckEntries(
          {{kAmazonRegionKey, Region}, {kAmazonAccessKeyKey, AccessKey}, {kAmazonSecretKeyKey, SecretKey}});
      !r)
    return r;
  // This list must match the one checked above; a key added only here would be set without the
  // advance check. Save runs only once the values are set, and its error becomes the result.
  if (auto r = config.SetConfigValues(
          {{kAmazonRegionKey, Region}, {kAmazonAccessKeyKey, AccessKey}, {kAmazonSecretKeyKey, SecretKey}});
      !r)
    return r;
  return config.Save();
}

}  // namespace yub::keeper::service
