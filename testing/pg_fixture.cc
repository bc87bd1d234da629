/*
 * Reads the connection string left in the build directory, keeps it whole for libpq and also
 * splits it into fields.
 */
#include "testing/pg_fixture.h"

#include <sstream>

#include "testing/process.h"

namespace yub::testsupport {

std::string PgConnection::JdbcUrl(const std::string& db) const {
  return "jdbc:postgresql://" + host + ":" + std::to_string(port) + "/" + db;
}

std::optional<PgConnection> PgFixture() {
  std::string text = ReadFile(BuildDir("pg-fixture/conninfo"));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return std::nullopt;
  PgConnection c;
  c.conninfo = text;
  c.ca_file = BuildDir("pg-fixture/ca.pem");
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    // Splits at the first "=", so "password=a=b" gives "a=b". Words end at white space, so a value
    // must not contain any.
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "host") c.host = value;
    else if (key == "port") c.port = std::stoi(value);
    else if (key == "user") c.user = value;
    else if (key == "password") c.password = value;
    else if (key == "dbname") c.dbname = value;
  }
  return c;
}

}  // namespace yub::testsupport
