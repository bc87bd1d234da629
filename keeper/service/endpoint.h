// The keeper's endpoint record: where a peer (database, Pellory, a storage platform) is reached.
#pragma once

#include <string>

namespace yub::keeper::service {

struct EndpointConfig {
  std::string url;
  std::string username;
  std::string password;
  std::string type;
  std::string region;
  std::string token;
};

}  // namespace yub::keeper::service
