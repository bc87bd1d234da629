// Keeper operations of the config commands and show, and the grid table that validate prints.
// A Config record is made by one command for one run.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "admin-tool/cli/model/errors.h"

namespace messages {
class ConfigurationResponse;
class ValidateResponse;
}  // namespace messages

namespace yub::admin::model {

class Server;

struct Config {
  int rw = -1;           // the open local file of import (read) or export (written)
  std::string rw_path;   // for error texts
  std::string password;  // protects the document
  bool showSecret = false;
};

using ConfigOption = std::function<void(Config&)>;
Config NewConfig(const std::vector<ConfigOption>& options);
ConfigOption WithConfigIEMode(int file, std::string path, std::string password);
ConfigOption WithConfigShowMode(bool show_secret);

// Sends the file's bytes unchanged with the password.
std::expected<std::string, Error> Import(const Config& c, Server& s);
// Writes exactly the reply's body to the file (and syncs it).
std::expected<std::string, Error> Export(const Config& c, Server& s);
std::expected<std::string, Error> Show(const Config& c, Server& s);
std::expected<std::string, Error> Validate(Server& s);

// The text of show for a reply: endpoints in type order, the Amazon account, the ruvo
// endpoints, the platforms.
std::expected<std::string, Error> FormatConfiguration(const messages::ConfigurationResponse& rep,
                                                      bool show_secret);

// The validation header and table.
const std::vector<std::string>& iHeader();
std::string FormatValidation(const messages::ValidateResponse& rep);

// A grid table: "-" rules above the header, between rows and at the bottom, "=" under the
// header, "+" at joints, "|" around cells; cells centred; a cell longer than 50 bytes goes on
// over further lines of its row.
std::string RenderGrid(const std::vector<std::string>& header,
                       const std::vector<std::vector<std::string>>& rows);

}  // namespace yub::admin::model
