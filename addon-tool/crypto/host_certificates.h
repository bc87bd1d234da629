// Reads the certificate chain that a TLS server presents.
#pragma once

#include <string>
#include <vector>

#include "addon-tool/crypto/certificate.h"
#include "addon-tool/crypto/result.h"

namespace yub::addon::crypto {

struct TlsSettings {
  // Off: the chain is taken as presented, trusted or not.
  bool InsecureSkipVerify = false;
  // Trusted roots; empty means the system's trust store.
  std::vector<Certificate> RootCAs;
  // The name the server's certificate must carry; empty means the host.
  std::string ServerName;
};

// Connects to "host:port" (port 0 means 443; an IPv6 address comes in brackets), completes a TLS
// handshake within 10 s, and returns the certificates as the server sent them, its own first.
Result<std::vector<Certificate>> GetHostCertificates(const std::string& host, int port,
                                                     const TlsSettings& settings);

}  // namespace yub::addon::crypto
