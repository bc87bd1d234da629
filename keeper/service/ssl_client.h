// The keeper's outbound HTTPS client for every test of an outside endpoint and for the Pellory
// calls: a fresh client per call, 15 s for a whole exchange, a proxy from the environment.
// A server certificate is accepted when its chain verifies against the system's roots for the
// request's host, or when its leaf is one the administrator accepted for the endpoint being
// called (the fingerprint recorded for the endpoint whose stored URL has the request's scheme,
// host and port), or when it equals a certificate the caller hands in.
#pragma once

#include <string>
#include <vector>

#include "common/httpclient/http_client.h"

namespace yub::keeper::service {

class ConfigService;

inline constexpr std::chrono::seconds kSSLClientLimit{15};

// `config` may be null (nothing recorded is trusted then); `extra_der` are DER certificates
// trusted in addition. The recorded fingerprints are read at each handshake.
httpclient::HttpClient GetSSLClient(ConfigService* config, std::vector<std::string> extra_der = {});

}  // namespace yub::keeper::service
