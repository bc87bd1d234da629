// The throwaway PostgreSQL cluster that the CTest fixture "postgres" runs (testing/pg_fixture.sh).
// A test that needs it declares it: yub_test(... PROPERTIES FIXTURES_REQUIRED postgres), then
//   auto pg = PgFixture();  ASSERT_TRUE(pg);  PQconnectdb(pg->conninfo.c_str()) ...
#pragma once

#include <optional>
#include <string>

namespace yub::testsupport {

struct PgConnection {
  std::string host;      // 127.0.0.1
  int port = 0;
  std::string user;      // postgres, a superuser
  std::string password;  // random per run
  std::string dbname;    // postgres
  std::string conninfo;  // libpq keyword form of the above
  std::string ca_file;   // the CA of the server's TLS certificate (for 127.0.0.1)
  // "jdbc:postgresql://127.0.0.1:<port>/<db>", the form the keeper stores.
  std::string JdbcUrl(const std::string& db = "postgres") const;
};

// nullopt when the fixture has not run (the test was started without it).
std::optional<PgConnection> PgFixture();

}  // namespace yub::testsupport
