// For tests of the platform endpoint tests: an HTTPS client that trusts exactly the leaf of one
// fake (by fingerprint), as the keeper trusts an accepted endpoint. Header-only.
#pragma once

#include "keeper/service/platform_http.h"
#include "testing/https_fake.h"

namespace yub::keeper::service {

inline HttpClientFactory TrustingClient(const testsupport::HttpsFake& fake) {
  std::string fp = testsupport::FingerprintHex(fake.leaf().cert_pem);
  return [fp] {
    return httpclient::HttpClient({.timeout = std::chrono::seconds(15),
                                   .accept_leaf = [fp](const httpclient::PeerCert& p) { return p.sha256_hex == fp; }});
  };
}

}  // namespace yub::keeper::service
