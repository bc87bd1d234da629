#include "common/aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "common/encoding/percent.h"

namespace yub::aws {

using common::encoding::PercentEncode;

namespace {

std::string Hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing blanks removed, inner runs of blanks made one.
std::string TrimCollapse(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

const std::string* FindHeader(const SignedRequest& r, std::string_view lower_name) {
  for (const auto& [k, v] : r.headers)
    if (Lower(k) == lower_name) return &v;
  return nullptr;
}

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

}  // namespace

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> escaped;
  escaped.reserve(query.size());
  for (const auto& [k, v] : query) escaped.emplace_back(PercentEncode(k), PercentEncode(v));
  std::sort(escaped.begin(), escaped.end());
  std::string out;
  for (const auto& [k, v] : escaped) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

std::string AmzDate(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Canonical CanonicalRequest(const SignedRequest& request, std::string_view payload_hash) {
  // One entry per lower-case name; repeated headers are joined by commas in the order given.
  std::map<std::string, std::string> headers;
  headers["host"] = request.host;
  for (const auto& [k, v] : request.headers) {
    auto name = Lower(k);
    auto value = TrimCollapse(v);
    auto [it, fresh] = headers.emplace(name, value);
    if (!fresh) it->second += "," + value;
  }
  Canonical c;
  std::string lines;
  for (const auto& [k, v] : headers) {
    lines += k + ":" + v + "\n";
    if (!c.signed_headers.empty()) c.signed_headers += ';';
    c.signed_headers += k;
  }
  std::string path = request.path.empty() ? "/" : request.path;
  c.request = request.method + "\n" + PercentEncode(path, true) + "\n" + CanonicalQuery(request.query) + "\n" +
              lines + "\n" + c.signed_headers + "\n" + std::string(payload_hash);
  return c;
}

std::string SigningKey(std::string_view secret_key, std::string_view day, const Scope& scope) {
  std::string k = Hmac("AWS4" + std::string(secret_key), day);
  k = Hmac(k, scope.region);
  k = Hmac(k, scope.service);
  return Hmac(k, "aws4_request");
}

void Sign(SignedRequest& request, const Credentials& credentials, const Scope& scope,
          std::chrono::system_clock::time_point when, bool content_sha256_header) {
  std::string date;
  if (const auto* d = FindHeader(request, "x-amz-date")) {
    date = *d;
  } else {
    date = AmzDate(when);
    request.headers.emplace_back("X-Amz-Date", date);
  }
  if (!credentials.session_token.empty())
    request.headers.emplace_back("X-Amz-Security-Token", credentials.session_token);
  std::string payload_hash = Sha256Hex(request.payload);
  if (content_sha256_header) request.headers.emplace_back("x-amz-content-sha256", payload_hash);

  auto canonical = CanonicalRequest(request, payload_hash);
  std::string day = date.substr(0, 8);
  std::string credential_scope = day + "/" + scope.region + "/" + scope.service + "/aws4_request";
  std::string to_sign = std::string(kAlgorithm) + "\n" + date + "\n" + credential_scope + "\n" +
                        Sha256Hex(canonical.request);
  std::string key = SigningKey(credentials.secret_key, day, scope);
  std::string mac = Hmac(key, to_sign);
  std::string signature = Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  request.headers.emplace_back("Authorization", std::string(kAlgorithm) + " Credential=" +
                                                    credentials.access_key + "/" + credential_scope +
                                                    ", SignedHeaders=" + canonical.signed_headers +
                                                    ", Signature=" + signature);
}

}  // namespace yub::aws
