/*
 * Checks the database service's connection strings on their own, then its operations against a
 * running PostgreSQL server. The fixture registers an AES service with a fixed key before it
 * initialises the service under test, which binds that cipher. Tests prepare and inspect tables
 * through a separate libpq connection, so what they see of the database does not pass through the
 * code they check. Where an error text ends in details from a lower layer, just its prefix is
 * compared.
 */
#include "keeper/service/db.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <random>

#include "keeper/service/aes.h"
#include "keeper/service/base64.h"
#include "testing/pg_fixture.h"
#include "testing/silent_listener.h"

namespace yub::keeper::service {
namespace {

using testsupport::PgConnection;

// A case whose `want` is empty expects the URL to be refused: here a missing or empty port, a
// bracketed IPv6 host, a missing "//" and an empty URL.
TEST(DbConnectStrTest, JdbcUrlsBecomeConnectionStrings) {
  struct Case {
    std::string url, user, password;
    std::optional<std::string> want;
  };
  const std::string cert = "/opt/halvek/zomi/conf/zomi-access-database-cert";
  // The expected order is host, port, user, password, dbname, then the URL's parameters. Without
  // an sslmode parameter the string ends in "sslmode=disable"; a parameter without "=", as in
  // "?disable", is dropped, so that case gives the same result.
  std::vector<Case> cases = {
      {"jdbc:postgresql://dbhost:5432/appdb", "app", "pw",
       "host=dbhost port=5432 user=app password=pw dbname=appdb sslmode=disable"},
      {"jdbc:postgresql://dbhost:5432/appdb?sslmode=verify-full&sslrootcert=" + cert, "app", "pw",
       "host=dbhost port=5432 user=app password=pw dbname=appdb sslmode=verify-full sslrootcert=" +
           cert},
      {"jdbc:postgresql://dbhost:5432/appdb?sslmode=disable", "app", "pw",
       "host=dbhost port=5432 user=app password=pw dbname=appdb sslmode=disable"},
      {"jdbc:postgresql://dbhost:5432/appdb?disable", "app", "pw",
       "host=dbhost port=5432 user=app password=pw dbname=appdb sslmode=disable"},
      // A "?" in front keeps the whole rest as the name.
      {"jdbc:postgresql://dbhost:5432/?x", "app", "pw",
       "host=dbhost port=5432 user=app password=pw dbname=?x sslmode=disable"},
      // Values that libpq would split are quoted and escaped.
      {"jdbc:postgresql://dbhost:5432/appdb", "", "it's a \\pw",
       "host=dbhost port=5432 user='' password='it\\'s a \\\\pw' dbname=appdb sslmode=disable"},
      // A ":" in the parameters cuts them there.
      {"jdbc:postgresql://dbhost:5432/appdb?sslmode=require&x=a:b", "u", "p",
       "host=dbhost port=5432 user=u password=p dbname=appdb sslmode=require x=a"},
      {"jdbc:postgresql://dbhost/appdb", "u", "p", std::nullopt},
      {"jdbc:postgresql://dbhost:/appdb", "u", "p", std::nullopt},
      {"jdbc:postgresql://[fe80::1]:5432/appdb", "u", "p", std::nullopt},
      {"jdbc:postgresql:dbhost:5432/appdb", "u", "p", std::nullopt},
      {"", "u", "p", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = GetPostgreSQLConnectStr({.url = c.url, .username = c.user, .password = c.password});
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    // Both sides are empty here, since the assertion above has matched them, so there is nothing
    // to compare.
    if (!got) continue;
    EXPECT_EQ(got->full, *c.want) << c.url;
    // The search is for the word "password", so even a masked pair such as "password=***" would
    // fail.
    EXPECT_EQ(got->shown.find("password"), std::string::npos) << got->shown;
  }
}

// One fresh database per test on the shared server, so tests run in parallel.
class DbTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs. The AES service has to
  // be registered before db_->Init(), which looks it up.
  void SetUp() override {
    server_ = testsupport::PgFixture();
    ASSERT_TRUE(server_) << "the CTest fixture \"postgres\" did not run";
    // The leading letter, followed by digits alone, makes a valid SQL identifier without quotes:
    // 123 and process id 45 give "k12345".
    name_ = "k" + std::to_string(std::random_device{}()) + std::to_string(::getpid());
    ASSERT_TRUE(AdminExec("CREATE DATABASE " + name_));
    services_["AES"] = std::make_unique<AESServiceObject>(&services_, 0, false);
    // services_ keeps ownership; aes_ is a borrowed pointer for calls that the tests make on the
    // cipher directly.
    aes_ = static_cast<AESServiceObject*>(services_["AES"].get());
    ASSERT_TRUE(aes_->Init());
    aes_->SetMasterKey(std::string("0123456789abcdef"));
    db_ = std::make_unique<DBServiceObject>(&services_);
    ASSERT_TRUE(db_->Init());
  }
  void TearDown() override {
    // server_ is empty when SetUp stopped at its first check. FORCE ends sessions still open on
    // the database, which would otherwise make the drop fail.
    if (server_) AdminExec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  // The JDBC form that the service parses, while ConnInfo gives the same database in libpq's own
  // form for the checks.
  EndpointConfig Endpoint() const {
    return {.url = fmt::format("jdbc:postgresql://127.0.0.1:{}/{}", server_->port, name_),
            .username = server_->user,
            .password = server_->password};
  }

  // The values go in unquoted, so the fixture's user and password must be neither empty nor
  // contain spaces, quotes or backslashes.
  std::string ConnInfo(const std::string& db) const {
    return fmt::format("host=127.0.0.1 port={} user={} password={} dbname={}", server_->port,
                       server_->user, server_->password, db);
  }
  // Runs on the server's own connection string, because a database cannot be created or dropped
  // from a session inside it.
  bool AdminExec(const std::string& sql) { return Exec(server_->conninfo, sql).ok; }

  struct Rows {
    bool ok = false;
    std::vector<std::vector<std::optional<std::string>>> rows;
  };
  // A failed connection leaves `ok` false and `rows` empty. PQfinish is needed in that case too,
  // as libpq allocates the connection object even when connecting fails.
  static Rows Exec(const std::string& conninfo, const std::string& sql) {
    Rows out;
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) == CONNECTION_OK) {
      // Several statements in one string run as a single transaction, and the result is that of
      // the last one or of the first that fails.
      PGresult* r = PQexec(c, sql.c_str());
      out.ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
      for (int i = 0; i < PQntuples(r); ++i) {
        out.rows.emplace_back();
        // PQgetvalue returns an empty string for NULL, so PQgetisnull has to tell the two apart.
        // The text is copied into the row before PQclear frees it.
        for (int j = 0; j < PQnfields(r); ++j)
          out.rows.back().push_back(PQgetisnull(r, i, j) ? std::nullopt
                                                         : std::optional(PQgetvalue(r, i, j)));
      }
      PQclear(r);
    }
    PQfinish(c);
    return out;
  }
  Rows Sql(const std::string& sql) { return Exec(ConnInfo(name_), sql); }

  std::optional<PgConnection> server_;
  std::string name_;
  // Declared before db_, so db_ is destroyed first, while the services it was given still exist.
  WYXServicesMap services_;
  AESServiceObject* aes_ = nullptr;
  std::unique_ptr<DBServiceObject> db_;
};

TEST_F(DbTest, TestConnectionPassesAndNamesEachFailure) {
  EXPECT_TRUE(db_->TestConnection(Endpoint()));

  auto wrong = Endpoint();
  wrong.password = "not-the-password";
  auto bad = db_->TestConnection(wrong);
  ASSERT_FALSE(bad);
  // rfind with position 0 can match at the start alone, so a result of 0 means "begins with".
  EXPECT_EQ(bad.error().rfind("ping database, ERROR: ", 0), 0u) << bad.error();
  EXPECT_NE(bad.error().find("password authentication failed"), std::string::npos);
  EXPECT_EQ(bad.error().find("not-the-password"), std::string::npos);

  // The address takes the connection but no answer follows, so the call has to end by its own
  // limit, kPingLimit, and this case takes about five seconds.
  testsupport::SilentListener silent;
  auto hung = Endpoint();
  hung.url = fmt::format("jdbc:postgresql://127.0.0.1:{}/{}", silent.port(), name_);
  EXPECT_EQ(db_->TestConnection(hung).error(), "ping database, timeout");

  // Without a port there is no connection string, which has an error text of its own.
  auto no_port = Endpoint();
  no_port.url = "jdbc:postgresql://127.0.0.1/x";
  EXPECT_EQ(db_->TestConnection(no_port).error(), "database configurations is empty");
}

TEST_F(DbTest, LoadFromDbCreatesAMissingTableAndLeavesTheMapAlone) {
  ConfigProperties map{{"a", "1"}};
  ASSERT_TRUE(db_->LoadFromDB(Endpoint(), map, "2"));
  EXPECT_EQ(map, (ConfigProperties{{"a", "1"}}));
  // Naming the three columns checks the shape of the new table as well as its existence.
  EXPECT_TRUE(Sql("select key, encrypted, value from config_info").ok);
}

TEST_F(DbTest, LoadFromDbReadsPlainEncryptedAndLegacyRows) {
  auto enc = aes_->EncryptAndEncode("s3cret");
  ASSERT_TRUE(enc);
  ASSERT_TRUE(Sql("CREATE TABLE config_info (key varchar(255) NOT NULL, encrypted boolean NOT "
                  "NULL, value varchar(4096))")
                  .ok);
  // Base64 text contains no quote character, so the cipher text can be placed inside the SQL
  // literal as it is.
  ASSERT_TRUE(Sql("INSERT INTO config_info VALUES ('plain.key', false, 'v1'), "
                  "('secret.key', true, '" + *enc + "'), ('null.key', false, NULL), "
                  "('a', false, 'from-db')")
                  .ok);
  // The two entries show both merge rules: a row replaces an entry of the same key, while a NULL
  // value leaves the entry as it was.
  ConfigProperties map{{"a", "from-file"}, {"null.key", "kept"}};
  ASSERT_TRUE(db_->LoadFromDB(Endpoint(), map, "3"));
  EXPECT_EQ(map, (ConfigProperties{{"a", "from-db"},
                                   {"null.key", "kept"},
                                   {"plain.key", "v1"},
                                   {"secret.key", "s3cret"}}));

  // Version 1 values carry 16 leading bytes before the cipher text.
  auto salt = Base64Decode(aes_->GetSalt());
  ASSERT_TRUE(salt);
  auto cipher = Base64Decode(*enc);
  ASSERT_TRUE(cipher);
  // The prefix goes before the raw bytes, not the Base64 text: 16 bytes encode to 24 characters
  // ending in "==", which would put padding in the middle.
  std::string legacy = Base64Encode(std::string(16, 'x') + *cipher);
  // Decrypting the handmade value directly first shows that the test data is right, so a later
  // mismatch points to LoadFromDB.
  auto back = DecryptLegacy(Base64Decode(legacy).value(), aes_->GetMasterKey(), *salt);
  ASSERT_TRUE(back);
  ASSERT_EQ(*back, "s3cret");
  ASSERT_TRUE(Sql("UPDATE config_info SET value = '" + legacy + "' WHERE key = 'secret.key'").ok);
  ConfigProperties v1;
  ASSERT_TRUE(db_->LoadFromDB(Endpoint(), v1, "1"));
  EXPECT_EQ(v1["secret.key"], "s3cret");
}

TEST_F(DbTest, LoadFromDbFailsOnBadRowsAndOnQueryErrorsOtherThanAMissingTable) {
  ASSERT_TRUE(Sql("CREATE TABLE config_info (key varchar(255) NOT NULL, encrypted boolean NOT "
                  "NULL, value varchar(4096))")
                  .ok);
  ASSERT_TRUE(Sql("INSERT INTO config_info VALUES ('bad', true, 'not base64!')").ok);
  ConfigProperties map;
  auto bad = db_->LoadFromDB(Endpoint(), map, "2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("fail to decode value not base64!, err: decode string not base64!", 0),
            0u)
      << bad.error();

  // Too short for the old form: an error, not a value.
  ASSERT_TRUE(Sql("UPDATE config_info SET value = 'AAEC' WHERE key = 'bad'").ok);
  // "AAEC" is valid Base64 for the three bytes 0, 1, 2, so decoding succeeds and the failure comes
  // from decryption, fewer than the 16 leading bytes being there.
  auto short_legacy = db_->LoadFromDB(Endpoint(), map, "1");
  ASSERT_FALSE(short_legacy);
  EXPECT_EQ(short_legacy.error().rfind("decrypt the value of bad, ERROR: ", 0), 0u);
  EXPECT_FALSE(map.contains("bad"));

  // A table of another shape is not "missing": nothing is created over it.
  ASSERT_TRUE(Sql("DROP TABLE config_info; CREATE TABLE config_info (k text)").ok);
  auto shape = db_->LoadFromDB(Endpoint(), map, "2");
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().rfind("query config_info, ERROR: ", 0), 0u) << shape.error();
}

TEST_F(DbTest, SaveToDbReplacesTheRowsAndLoadReadsThemBack) {
  ConfigProperties first{{"wendle.datasource.password", "dbpw"},
                         {"zomi.system.info", "0123456789abcdef"},
                         {"zomi.system.version", "8"},
                         {"empty.key", ""},
                         {"name'; drop table config_info; --", "x"}};
  ASSERT_TRUE(db_->SaveToDB(Endpoint(), first));
  auto rows = Sql("select key, encrypted, value from config_info order by key");
  ASSERT_TRUE(rows.ok);
  // Five entries give three rows: zomi.system.info and zomi.system.version are not stored.
  ASSERT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(rows.rows[0][0], "empty.key");
  // An empty value is stored as two quote characters, not as an empty string or NULL.
  EXPECT_EQ(rows.rows[0][2], "\"\"");
  // The key comes back character for character, and the table is still there, so its text was not
  // run as SQL.
  EXPECT_EQ(rows.rows[1][0], "name'; drop table config_info; --");
  EXPECT_EQ(rows.rows[2][0], "wendle.datasource.password");
  // "t" is PostgreSQL's text form of true: the password row is marked as encrypted, and its value
  // differs from the plain text.
  EXPECT_EQ(rows.rows[2][1], "t");
  EXPECT_NE(rows.rows[2][2], "dbpw");

  ConfigProperties second{{"wendle.datasource.password", "other"}, {"b", "2"}};
  ASSERT_TRUE(db_->SaveToDB(Endpoint(), second));
  ConfigProperties loaded;
  ASSERT_TRUE(db_->LoadFromDB(Endpoint(), loaded, "8"));
  // Equality shows that the second save removed the earlier rows, "empty.key" among them, and that
  // the password was decrypted again on the way back.
  EXPECT_EQ(loaded, second);

  auto wrong = Endpoint();
  wrong.password = "nope";
  auto failed = db_->SaveToDB(wrong, second);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Invalid DatabaseInfo:host=127.0.0.1", 0), 0u) << failed.error();
  EXPECT_EQ(failed.error().find("nope"), std::string::npos);
}

TEST_F(DbTest, ReadTableDumpsEveryColumnAndQuotesTheName) {
  ASSERT_TRUE(Sql("CREATE TABLE t (a int, b text); INSERT INTO t VALUES (1, NULL)").ok);
  auto text = db_->ReadTable(Endpoint(), "t");
  ASSERT_TRUE(text) << text.error();
  // A ", " follows each cell, the last one included, and NULL prints as nothing, so the row (1,
  // NULL) becomes "1, , ".
  EXPECT_EQ(*text, "a, b, \n1, , \n");

  // The whole string is taken as one quoted table name, which does not exist, so the query fails
  // and the DROP never runs.
  auto injected = db_->ReadTable(Endpoint(), "t; DROP TABLE t");
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().rfind("query database, ERROR: ", 0), 0u);
  EXPECT_TRUE(Sql("select * from t").ok);

  EXPECT_EQ(db_->ReadTable({.url = "jdbc:x"}, "t").error(), "database connection info is invalid");
}

}  // namespace
}  // namespace yub::keeper::service
