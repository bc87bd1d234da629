// PostgreSQL access (registry "DB"): the test of the stored database endpoint, the read of the
// old configuration table "config_info" when an old configuration is upgraded, a table dump for
// the support bundle, and the write of the configuration into "config_info". Every operation
// opens its own connection and closes it before it returns; the object keeps no state, so any
// thread may call it. Values reach the server only as bound parameters.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "keeper/service/endpoint.h"
#include "keeper/service/file_store.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

// The libpq connection string of a JDBC URL "jdbc:postgresql://host:port/db[?a=b&c=d]", with the
// endpoint's user and password; `shown` is the same without the password pair, for logs and
// error texts.
struct PostgreSQLConnectStr {
  std::string full;
  std::string shown;
};
std::optional<PostgreSQLConnectStr> GetPostgreSQLConnectStr(const EndpointConfig& endpoint);

// How long the endpoint test waits for the database.
inline constexpr std::chrono::seconds kPingLimit{5};
// Upper bound for the connection set-up of the other operations, so that a silent server
// cannot hold a start-up or a handler for ever.
inline constexpr std::chrono::seconds kConnectLimit{30};

// When a query gives up: at `deadline`, or once `cancelled` answers true (asked every 100 ms);
// the server is then told to cancel the statement.
struct QueryLimit {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::function<bool()> cancelled;
};

class DBService : public WYXService {
 public:
  // Adds the rows of the configuration table at `endpoint` to `map` (values of `version`).
  virtual Status LoadFromDB(const EndpointConfig& endpoint, ConfigProperties& map,
                            const std::string& version) = 0;
  virtual Result<std::string> ReadTable(const EndpointConfig& endpoint, const std::string& table,
                                        const QueryLimit& limit = {}) = 0;
  virtual Status SaveToDB(const EndpointConfig& endpoint, const ConfigProperties& map) = 0;
  virtual Status TestConnection(const EndpointConfig& endpoint) = 0;
};

class DBServiceObject : public DBService {
 public:
  explicit DBServiceObject(WYXServicesMap* services) : services_(services) {}
  Status Init() override;  // binds AES
  std::vector<std::string> Dependencies() const override { return {"AES"}; }
  Status LoadFromDB(const EndpointConfig& endpoint, ConfigProperties& map,
                    const std::string& version) override;
  Result<std::string> ReadTable(const EndpointConfig& endpoint, const std::string& table,
                                const QueryLimit& limit = {}) override;
  Status SaveToDB(const EndpointConfig& endpoint, const ConfigProperties& map) override;
  Status TestConnection(const EndpointConfig& endpoint) override;

 private:
  // The value cipher bound by Init.
  Result<AESService*> Cipher();

  WYXServicesMap* services_;
  AESService* aes_ = nullptr;
  std::string db_pass_;
};

}  // namespace yub::keeper::service
