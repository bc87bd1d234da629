/*
 * Performs one REST call in the calling process and turns the outcome into an answer or a failure.
 * The URL is parsed first, then the certificates of the call's keystore are gathered, and the HTTP
 * client gets a check that compares the peer's DER bytes with them. Keystore contents are cached
 * under path and password for the life of the process, so a file changed later is not read again.
 */
#include <curl/curl.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "admin-tool/https/rest.h"
#include "common/httpclient/http_client.h"

namespace yub::admin::https {
namespace {

// Why a URL cannot be requested, or empty when it can.
std::string UrlProblem(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) return "";
  return "parse \"" + url + "\": " + curl_url_strerror(rc);
}

}  // namespace

// Gives the certificates as DER, the leaf first and then the chain. A file that can't be opened or
// parsed, or a wrong password, gives an empty list.
std::vector<std::string> KeystoreCertificates(const std::string& path, const std::string& password) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())),
                                                      PKCS12_free);
  if (!p12) return {};
  EVP_PKEY* key = nullptr;
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;
  if (PKCS12_parse(p12.get(), password.c_str(), &key, &leaf, &chain) != 1) return {};
  std::vector<std::string> out;
  auto add = [&out](X509* x) {
    unsigned char* der = nullptr;
    // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
    int n = i2d_X509(x, &der);
    if (n > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  };
  if (leaf != nullptr) add(leaf);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) add(sk_X509_value(chain, i));
  // PKCS12_parse hands key, leaf and chain over to the caller, so all three are freed here.
  EVP_PKEY_free(key);
  X509_free(leaf);
  sk_X509_pop_free(chain, X509_free);
  return out;
}

namespace {

// Read once per process: a polling command calls with the same keystore every half second.
std::vector<std::string> TrustedOf(const std::string& path, const std::string& password) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::vector<std::string>> read;
  // Held during the read too, so two threads can't load the same keystore twice.
  std::lock_guard lock(mu);
  auto key = std::make_pair(path, password);
  auto it = read.find(key);
  if (it == read.end()) it = read.emplace(key, KeystoreCertificates(path, password)).first;
  return it->second;
}

}  // namespace

std::expected<RestAnswer, RestFailure> DirectRest(const RestCall& call) {
  // The flag true marks a request that was never sent; failures of the client below carry false.
  if (auto bad = UrlProblem(call.url); !bad.empty()) return std::unexpected(RestFailure{true, bad});
  std::vector<std::string> trusted;
  if (!call.keystore_path.empty()) trusted = TrustedOf(call.keystore_path, call.keystore_password);
  // With no keystore the list is empty and the check refuses every peer.
  httpclient::HttpClient client({.timeout = call.timeout, .accept_leaf = [trusted](const httpclient::PeerCert& peer) {
                                   return std::find(trusted.begin(), trusted.end(), peer.der) != trusted.end();
                                 }});
  httpclient::HttpRequest req;
  req.method = call.method;
  req.url = call.url;
  if (!call.header_name.empty()) req.headers.push_back({call.header_name, call.header_value});
  auto rep = client.Do(req);
  if (!rep) return std::unexpected(RestFailure{false, rep.error()});
  return RestAnswer{rep->status, std::move(rep->body)};
}

}  // namespace yub::admin::https
