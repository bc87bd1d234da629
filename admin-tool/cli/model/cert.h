// Keeper operations of the cert commands and the printed keystore summary.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "admin-tool/cli/model/errors.h"

namespace yub::admin::model {

class Server;

// One run of a cert command. rw is the open keystore file (import only), read whole once.
struct Cert {
  int rw = -1;
  std::string rw_path;  // for the read error
  std::string alias;
  std::string password;
  std::string commonName;
  bool withPassword = false;
};

using CertOption = std::function<void(Cert&)>;
Cert NewCert(const std::vector<CertOption>& options);
CertOption WithImportMode(int file, std::string path, std::string alias, std::string password);
CertOption WithGenMode(std::string common_name, std::string password);
CertOption WithShowMode(bool with_password);

std::expected<std::string, Error> Import(const Cert& c, Server& s);
std::expected<std::string, Error> Generate(const Cert& c, Server& s);
std::expected<std::string, Error> Show(const Cert& c, Server& s);

// Reads the keeper's summary document and prints it as a block (kDecode on a bad document).
std::expected<std::string, Error> FormatCert(const std::string& summary, bool with_password);
// One line 'Warning: the certificate "<common name>" expired on <not after>' (or 'is not valid
// before <not before>') for each certificate of the summary that is not valid at `now` (seconds
// since 1970); empty when all are, or when the summary cannot be read.
std::string CertValidityWarnings(const std::string& summary, long long now);

}  // namespace yub::admin::model
