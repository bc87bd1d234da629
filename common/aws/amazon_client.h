// A small Amazon client shared by the keeper and the operator: the four read calls that test
// a master account (IAM ListUsers, S3 ListBuckets, STS GetAccessKeyInfo, Organizations
// ListAccounts), signed with Signature Version 4, each one exchange without retries under a
// time limit. Endpoints are Amazon's own unless the environment overrides them
// (AWS_ENDPOINT_URL_<SERVICE>, then AWS_ENDPOINT_URL), which is how tests point the client at a
// local server.
// A client is immutable after construction; any thread may use it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/aws/sigv4.h"

namespace yub::aws {

// A failed call. A service error carries Amazon's code and message; any other failure (no
// answer, a URL that cannot be used) has an empty code and only `message`.
struct AwsError {
  std::string code;
  std::string message;
  long status = 0;  // HTTP status of a service error

  bool IsServiceError() const { return !code.empty(); }
  std::string Text() const { return code.empty() ? message : code + ": " + message; }
};

template <class T>
using AwsResult = std::expected<T, AwsError>;

// The code a call gets when it runs into its time limit.
inline constexpr char kRequestCanceled[] = "RequestCanceled";

// Reads an error reply: the XML forms (<ErrorResponse><Error>, <Error>) and the JSON form
// ("__type" with "message" or "Message"), with the x-amzn-ErrorType header as a fallback and
// the status as the last resort.
AwsError ParseErrorReply(long status, const std::optional<std::string>& error_type_header,
                         const std::string& body);

struct AmazonClientOptions {
  std::chrono::milliseconds timeout{10000};
  // Environment lookup for the endpoint overrides; defaults to getenv.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

// The four services the client calls.
enum class AwsService { kIAM, kS3, kSTS, kOrganizations };

class AmazonClient {
 public:
  AmazonClient(std::string region, Credentials credentials, AmazonClientOptions options = {});

  AwsResult<void> ListUsers(int max_items) const;
  AwsResult<void> ListBuckets() const;
  AwsResult<std::string> GetAccessKeyInfo(const std::string& access_key_id) const;  // the account
  AwsResult<void> ListAccounts(int max_results) const;

  // Base URL ("scheme://host[:port]") and signing region of a service.
  struct Endpoint {
    std::string base_url;
    std::string signing_region;
  };
  Endpoint EndpointOf(AwsService service) const;

  // Lower level calls, each answering the reply body: a Query-protocol POST (IAM, STS), a JSON
  // 1.1 POST (Organizations), a REST GET (S3).
  AwsResult<std::string> QueryCall(AwsService service, std::vector<std::pair<std::string, std::string>> params) const;
  AwsResult<std::string> JsonCall(AwsService service, const std::string& target, const std::string& body) const;
  AwsResult<std::string> RestGet(AwsService service, const std::string& path,
                                 std::vector<std::pair<std::string, std::string>> query) const;

 private:
  AwsResult<std::string> Send(AwsService service, SignedRequest request, bool content_sha256) const;

  std::string region_;
  Credentials credentials_;
  AmazonClientOptions options_;
};

// True for names Amazon uses for regions: lower-case letters, digits and '-', not empty.
bool IsRegionName(const std::string& region);

}  // namespace yub::aws
