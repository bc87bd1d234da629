// Amazon Signature Version 4 for the small Amazon client. A request is described by
// its parts (decoded path, decoded query pairs, headers, payload); the signer builds the
// canonical request from them with RFC 3986 escapes and a sorted query, and adds the date,
// the payload hash and the Authorization header. Pure functions: any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yub::aws {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty: none
};

struct SignedRequest {
  std::string method = "GET";
  std::string host;  // as in the Host header ("name" or "name:port")
  std::string path = "/";  // decoded; '/' separates segments
  std::vector<std::pair<std::string, std::string>> query;  // decoded, any order
  std::vector<std::pair<std::string, std::string>> headers;  // besides Host
  std::string payload;
};

struct Scope {
  std::string region;
  std::string service;
};

// "k1=v1&k2=v2": escaped pairs sorted by key, then value; a bare key is written "k=".
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

std::string Sha256Hex(std::string_view data);

// "20150830T123600Z" for a point in time (UTC).
std::string AmzDate(std::chrono::system_clock::time_point when);

// The canonical request and the list of signed headers for `request` as it stands.
struct Canonical {
  std::string request;
  std::string signed_headers;
};
Canonical CanonicalRequest(const SignedRequest& request, std::string_view payload_hash);

// The derived signing key for a day ("20150830") and scope.
std::string SigningKey(std::string_view secret_key, std::string_view day, const Scope& scope);

// Adds X-Amz-Date (unless the request carries one), X-Amz-Security-Token when there is a
// session token, x-amz-content-sha256 when `content_sha256_header`, then Authorization.
void Sign(SignedRequest& request, const Credentials& credentials, const Scope& scope,
          std::chrono::system_clock::time_point when, bool content_sha256_header);

}  // namespace yub::aws
