// Keys and certificates made at test time (in-process, with the OpenSSL library), as files.
#pragma once

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace yub::addon::crypto::fixture {

// The kinds of key, in the openssl program's -newkey form.
inline const std::vector<std::string> kRsa2048 = {"-newkey", "rsa:2048"};
inline const std::vector<std::string> kRsa4096 = {"-newkey", "rsa:4096"};
inline const std::vector<std::string> kEcP256 = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
inline const std::vector<std::string> kEd25519 = {"-newkey", "ed25519"};

struct Issued {
  std::string key;   // path of the private key (PEM)
  std::string cert;  // path of the certificate (PEM)
  std::string pem;   // the certificate's PEM text
};

class Pki {
 public:
  // A self-signed certificate; ca marks it as an authority.
  Issued SelfSigned(const std::string& cn, bool ca, const std::vector<std::string>& key = kRsa2048);
  // A certificate for cn signed by issuer; a leaf carries localhost and 127.0.0.1 as names.
  // days -1 makes one that has expired already.
  Issued Issue(const std::string& cn, const Issued& issuer, bool ca,
               const std::vector<std::string>& key = kRsa2048, int days = 2);
  // The public key of a private key file, as PEM text.
  std::string PublicKey(const Issued& who);
  std::string Path(const std::string& name) const { return dir_ / name; }

 private:
  Issued Make(const std::string& cn, const Issued* issuer, bool ca, const std::vector<std::string>& key,
              int days);
  yub::testsupport::TempDir dir_{"pki"};
};

// data signed with the signer's key over its SHA-256 digest, as `openssl dgst -sha256 -sign` does.
std::string Sign(const Issued& signer, const std::string& data);
// Lower-case hex SHA-256 of data.
std::string Sha256Hex(const std::string& data);

// Runs a command and fails the current test (returning its stdout) when it does not exit with 0.
std::string MustRun(const std::vector<std::string>& argv, const std::string& stdin_data = "");

}  // namespace yub::addon::crypto::fixture
