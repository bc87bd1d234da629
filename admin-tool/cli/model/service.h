// Keeper operations of the service commands: each makes one call on the connection given.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "admin-tool/cli/model/errors.h"

namespace yub::admin::model {

class Server;

// The start parameters of the flags: the debug ones first, then the two without TLS.
std::vector<std::string> StartupParameters(bool debug, bool nossl);

// The source of a start request: its parameters, sent joined by the delimiter ";".
struct Service {
  std::vector<std::string> parameters;
  std::string delimiter = ";";

  // StartAPI; a refusal is kStart (the keeper's message alone).
  std::expected<std::string, Error> Start(Server& s) const;
};

// StartAPIProgress: "YUB service has started\n" or, on any failure, "YUB service isn't running\n".
std::expected<std::string, Error> CheckStartServiceProgress(Server& s);
std::expected<std::string, Error> StopService(Server& s);
std::expected<std::string, Error> StatusService(Server& s);

inline constexpr char kStartedText[] = "YUB service has started\n";

}  // namespace yub::admin::model
