/*
 * Builds an HTTPS client whose callback decides whether a server's leaf certificate is accepted on
 * the strength of the caller's list or a recorded fingerprint.
 */
#include "keeper/service/ssl_client.h"

#include <algorithm>

#include "keeper/service/config.h"
#include "keeper/service/tpc.h"

namespace yub::keeper::service {

httpclient::HttpClient GetSSLClient(ConfigService* config, std::vector<std::string> extra_der) {
  // The callback owns its copy of the extra certificates but holds config as a bare pointer, so
  // the configuration must outlive the client.
  auto accept = [config, extra = std::move(extra_der)](const httpclient::PeerCert& peer) {
    if (std::find(extra.begin(), extra.end(), peer.der) != extra.end()) return true;
    if (config == nullptr) return false;
    for (const auto& owner : FingerprintOwners()) {
      auto fingerprint = config->GetConfigValueWithCheck(owner.fingerprint_key);
      if (!fingerprint || *fingerprint != peer.sha256_hex) continue;  // "bypass-…" never matches
      // Only for the endpoint whose record it is.
      auto url = ParseURL(config->GetConfigValue(owner.url_key));
      // Host names compare without regard to case; with both ends given, std::equal also answers
      // false for different lengths.
      if (url && url->scheme == "https" && url->port == peer.port &&
          std::equal(url->host.begin(), url->host.end(), peer.host.begin(), peer.host.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return true;
    }
    return false;
  };
  return httpclient::HttpClient({.timeout = kSSLClientLimit, .accept_leaf = std::move(accept)});
}

}  // namespace yub::keeper::service
