// The Amazon master account: region, access key and secret key (wyx.region,
// wyx.client.amazon.access-key, wyx.client.amazon.secret-key), and the tests that prove the
// account reaches IAM, S3, STS and Organizations. An Amazon record is a value owned by one
// caller; its session is the small Amazon client of common/aws.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/aws/amazon_client.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

class ConfigService;

inline constexpr char kAmazonRegionKey[] = "wyx.region";
inline constexpr char kAmazonAccessKeyKey[] = "wyx.client.amazon.access-key";
inline constexpr char kAmazonSecretKeyKey[] = "wyx.client.amazon.secret-key";

// Time limit of each Amazon call.
inline constexpr std::chrono::seconds kAmazonCallLimit{10};

// The text of a failed Amazon call: "<code> <message>" and a hint by code for a service
// error, the error's own text otherwise.
std::string formatAmazonErr(const std::string& service_name, const aws::AwsError& error);

struct Amazon {
  Amazon() = default;
  Amazon(std::string region, std::string access_key, std::string secret_key)
      : Region(std::move(region)), AccessKey(std::move(access_key)), SecretKey(std::move(secret_key)) {}

  std::string Region;
  std::string AccessKey;
  std::string SecretKey;

  // Makes the session (static credentials, no session token) and keeps its error.
  void NewSession(aws::AmazonClientOptions options = {});

  Status TestIAM() const;
  Status TestS3() const;
  Status TestSTS() const;
  Status TestORG() const;
  // Makes the session, then IAM, S3, STS, Organizations; the first failure, wrapped.
  Status TestALL(aws::AmazonClientOptions options = {});

  Status Set(ConfigService& config) const;  // writes the three keys and saves

 private:
  std::shared_ptr<const aws::AmazonClient> session_;
  std::optional<std::string> session_error_;
};

// All three must be given; region and access key must be storable plain values.
Result<Amazon> NewAmazon(std::string region, std::string access_key, std::string secret_key);
// The stored account (absent keys read as empty; nothing checked).
Amazon GetAmazon(ConfigService& config);

}  // namespace yub::keeper::service
