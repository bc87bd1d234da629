// The pellory-fake program started in a folder of its own, for end-to-end tests: its port and CA,
// the journal and usage reports it writes, and its control calls. Stopped when
// the object goes. One test thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/httpclient/http_client.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::testsupport {

class PelloryFakeProcess {
 public:
  PelloryFakeProcess();

  const std::string& port() const { return port_; }
  std::string ca() const { return dir_ / "ca.pem"; }
  std::string CollectorUrl() const;
  std::vector<nlohmann::json> Journal() const;
  std::vector<nlohmann::json> Reports() const;
  // A control call ("/_fake/state", "/_fake/seed", ...); the answer parsed (discarded when it is
  // no JSON).
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr);

 private:
  TempDir dir_{"pellory-fake"};
  Background process_;
  std::string port_;
  std::optional<httpclient::HttpClient> client_;
};

}  // namespace yub::testsupport
