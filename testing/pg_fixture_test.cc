/*
 * Checks that the cluster answers a query with the fixture's credentials and rejects a wrong
 * password.
 */
#include "testing/pg_fixture.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace yub::testsupport {
namespace {

TEST(PgFixture, ServesQueriesAndChecksThePassword) {
  auto pg = PgFixture();
  ASSERT_TRUE(pg) << "the CTest fixture \"postgres\" did not run";
  EXPECT_EQ(pg->host, "127.0.0.1");
  PGconn* conn = PQconnectdb(pg->conninfo.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* r = PQexec(conn, "select 1");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "1");
  PQclear(r);
  PQfinish(conn);

  // Without this half, a server that accepts local connections with no password check would pass.
  std::string wrong = "host=127.0.0.1 port=" + std::to_string(pg->port) +
                      " user=postgres password=wrong dbname=postgres";
  PGconn* refused = PQconnectdb(wrong.c_str());
  EXPECT_NE(PQstatus(refused), CONNECTION_OK);
  // libpq wants PQfinish even after a failed connection, to free the object.
  PQfinish(refused);
}

}  // namespace
}  // namespace yub::testsupport
