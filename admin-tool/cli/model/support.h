// The support bundle request of `yub support`: the keeper packs it on the appliance.
#pragma once

#include <expected>
#include <string>

#include "admin-tool/cli/model/errors.h"

namespace yub::admin::model {

class Server;

inline constexpr char kSupportOutDir[] = "/opt/halvek/zomi/support";

struct Support {
  std::string start;
  std::string end;
  std::string out = kSupportOutDir;

  // Calls Support with the long deadline; the text names the zip the keeper wrote.
  std::expected<std::string, Error> Do(Server& s) const;
};

// Both dates "YYYY-MM-DD" and real calendar days, the end not before the start.
std::expected<void, Error> CheckDate(const std::string& start, const std::string& end);

}  // namespace yub::admin::model
