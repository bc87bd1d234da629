// The support bundle's migration history read from the real PostgreSQL server of the fixture.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "keeper/service/aes.h"
#include "keeper/service/config.h"
#include "keeper/service/db.h"
#include "keeper/service/support.h"
#include "keeper/service/system.h"
#include "testing/pg_fixture.h"
#include "testing/temp_dir.h"
#include "testing/zip_files.h"

namespace yub::keeper::service {
namespace {

// Each call opens a connection of its own and accepts PGRES_COMMAND_OK alone, so it suits
// statements that return no rows; a SELECT would count as a failure. CREATE DATABASE and DROP
// DATABASE must be sent by themselves, because PostgreSQL refuses them inside a transaction block.
bool Exec(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) ADD_FAILURE() << PQerrorMessage(c);
    PQclear(r);
  }
  // PQconnectdb hands back an object even when the connection failed, so it is released on both
  // paths.
  PQfinish(c);
  return ok;
}

// Matches the dump by the end of its name, because the leading folder carries the time of the
// collection. The contents of all entries are joined in *all, so the caller can search the whole
// bundle for a secret. Without a dump entry the result is empty.
std::string DumpEntry(const std::string& zip, std::string* all) {
  std::string dump;
  for (const auto& e : testsupport::ReadZip(zip)) {
    if (e.name.ends_with("/db/flyway_schema_history")) dump = e.data;
    *all += e.data;
  }
  return dump;
}

TEST(SupportDbTest, BundleHoldsTheMigrationHistory) {
  auto pg = testsupport::PgFixture();
  ASSERT_TRUE(pg) << "the CTest fixture \"postgres\" did not run";
  // The leading letter matters: the name goes into the SQL unquoted, and such an identifier can't
  // begin with a digit. The random number and the pid keep parallel runs on one server apart.
  std::string db = "s" + std::to_string(std::random_device{}()) + std::to_string(::getpid());
  ASSERT_TRUE(Exec(pg->conninfo, "CREATE DATABASE " + db));
  std::string conn = fmt::format("host={} port={} user={} password={} dbname={}", pg->host, pg->port,
                                 pg->user, pg->password, db);
  ASSERT_TRUE(Exec(conn,
                   "CREATE TABLE flyway_schema_history (installed_rank int, version text, script text);"
                   "INSERT INTO flyway_schema_history VALUES (1, '1.0', 'V1__init.sql'), (2, NULL, 'R__views.sql')"));

  testsupport::TempDir dir;
  for (auto d : {"conf", "log"}) ::mkdir((dir / d).c_str(), 0755);
  WYXServicesMap services;
  auto aes = std::make_unique<AESServiceObject>(&services, 0, false);
  (void)aes->Init();
  // The map owns the services; `store` below is a plain pointer into it and stays usable as long
  // as the map does.
  services["AES"] = std::move(aes);
  services["DB"] = std::make_unique<DBServiceObject>(&services);
  services["SYSTEM"] = std::make_unique<SystemServiceObject>(&services, dir.path(), 443);
  auto config = std::make_unique<ConfigServiceObject>(&services, dir / "conf", dir / "log", "");
  ConfigServiceObject* store = config.get();
  services["CONFIG"] = std::move(config);
  ASSERT_TRUE(store->Init());
  ASSERT_TRUE(store->SetConfigValue("wendle.datasource.url", pg->JdbcUrl(db)));
  ASSERT_TRUE(store->SetConfigValue("wendle.datasource.username", pg->user));
  ASSERT_TRUE(store->SetConfigValue("wendle.datasource.password", pg->password));
  ASSERT_TRUE(store->Save());

  Support job{"2018-01-01", "2030-01-01", SupportOutDir(dir.path()), ""};
  auto r = job.Collect(*store, GetServiceAs<DBService>("DB", services), SupportSourcesOf(dir.path()));
  ASSERT_TRUE(r) << r.error();
  std::string all;
  // Each value is followed by ", " and a NULL is written as nothing, so the second row (2, NULL,
  // R__views.sql) becomes "2, , R__views.sql, ". The last newline is one more than the rows need.
  EXPECT_EQ(DumpEntry(job.bundle_dir + ".zip", &all),
            "installed_rank, version, script, \n1, 1.0, V1__init.sql, \n2, , R__views.sql, \n\n");
  EXPECT_EQ(all.find(pg->password), std::string::npos) << "the database password left the appliance";
  // FORCE ends sessions still connected to the database; without it one open session is enough for
  // the server to refuse the drop.
  Exec(pg->conninfo, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
}


// A table locked by another session: the read gives up at its deadline, or as soon as its caller
// is gone, and tells the server to cancel the statement (the lock holder sees no waiter after).
TEST(SupportDbTest, ALockedTableEndsTheReadAtItsLimit) {
  auto pg = testsupport::PgFixture();
  ASSERT_TRUE(pg) << "the CTest fixture \"postgres\" did not run";
  std::string db = "w" + std::to_string(std::random_device{}()) + std::to_string(::getpid());
  ASSERT_TRUE(Exec(pg->conninfo, "CREATE DATABASE " + db));
  std::string conn = fmt::format("host={} port={} user={} password={} dbname={}", pg->host, pg->port,
                                 pg->user, pg->password, db);
  ASSERT_TRUE(Exec(conn, "CREATE TABLE flyway_schema_history (installed_rank int)"));
  PGconn* holder = PQconnectdb(conn.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  // ACCESS EXCLUSIVE conflicts even with the lock of a plain SELECT. It lasts until the
  // transaction ends, so the BEGIN is left open and `holder` stays connected through the reads.
  PQclear(PQexec(holder, "BEGIN; LOCK TABLE flyway_schema_history IN ACCESS EXCLUSIVE MODE"));

  WYXServicesMap services;
  DBServiceObject dbs(&services);
  EndpointConfig ep{.url = pg->JdbcUrl(db), .username = pg->user, .password = pg->password};
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    QueryLimit limit;
    std::string error;
  };
  // Both limits are points in time fixed before the loop runs, not spans counted from the start of
  // each read.
  const auto cancel_at = Clock::now() + std::chrono::milliseconds(500);
  Case cases[] = {
      {"deadline", {.deadline = Clock::now() + std::chrono::seconds(1)},
       "query database, ERROR: timeout, the table was not read within the call's time limit"},
      {"caller gone", {.cancelled = [cancel_at] { return Clock::now() >= cancel_at; }},
       "query database, ERROR: the caller went away before the table was read"},
  };
  for (auto& c : cases) {
    const auto start = Clock::now();
    auto r = dbs.ReadTable(ep, "flyway_schema_history", c.limit);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // The bound is loose on purpose of slow machines, yet it catches a read that ignores its
    // limit: the lock is released only after this loop, so such a read would not return at all.
    EXPECT_LT(took, 15) << c.name;
  }
  // No statement of ours waits on the lock any more.
  std::string waiting;
  for (int i = 0; i < 50; ++i) {
    PGresult* r = PQexec(holder, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
    waiting = PQgetvalue(r, 0, 0);
    PQclear(r);
    if (waiting == "0") break;
    ::usleep(100 * 1000);
  }
  EXPECT_EQ(waiting, "0");
  // Closing the session ends its open transaction and so gives up the table lock before the
  // database is dropped.
  PQfinish(holder);
  Exec(pg->conninfo, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
}

}  // namespace
}  // namespace yub::keeper::service
