// PostgreSQL access (registry "DB"). The configuration store asks it for the rows of the
// middleware database when it upgrades an old configuration and in LoadFromExternalDB.
// Until database access lands every operation answers kDBNotAvailable.
#pragma once

#include <string>

#include "keeper/service/endpoint.h"
#include "keeper/service/file_store.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

inline constexpr char kDBNotAvailable[] = "database access is not available in this build";

class DBService : public WYXService {
 public:
  // Adds the rows of the configuration table at `endpoint` to `map` (values of `version`).
  virtual Status LoadFromDB(const EndpointConfig& endpoint, ConfigProperties& map,
                            const std::string& version) = 0;
  virtual Result<std::string> ReadTable(const EndpointConfig& endpoint,
                                        const std::string& table) = 0;
  virtual Status SaveToDB(const EndpointConfig& endpoint, const ConfigProperties& map) = 0;
  virtual Status TestConnection(const EndpointConfig& endpoint) = 0;
};

class DBServiceObject : public DBService {
 public:
  explicit DBServiceObject(WYXServicesMap* services) : services_(services) {}
  Status Init() override { return {}; }
  Status LoadFromDB(const EndpointConfig&, ConfigProperties&, const std::string&) override {
    return Fail(kDBNotAvailable);
  }
  Result<std::string> ReadTable(const EndpointConfig&, const std::string&) override {
    return Fail(kDBNotAvailable);
  }
  Status SaveToDB(const EndpointConfig&, const ConfigProperties&) override {
    return Fail(kDBNotAvailable);
  }
  Status TestConnection(const EndpointConfig&) override { return Fail(kDBNotAvailable); }

 private:
  WYXServicesMap* services_;
  std::string db_pass_;
};

}  // namespace yub::keeper::service
