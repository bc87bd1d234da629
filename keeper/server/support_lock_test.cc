// `yub support` against the real keeper while the migration history is locked in the real
// PostgreSQL server of the fixture: the read ends in time and the places of the slow calls
// come back, also from callers that went away.
#include <fmt/core.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>

#include "messages/messages.grpc.pb.h"
#include "testing/keeper.h"
#include "testing/pg_fixture.h"
#include "testing/process.h"
#include "testing/zip_files.h"

namespace yub::keeper::server {
namespace {

using namespace std::chrono_literals;
using testsupport::KeeperDir;
using testsupport::KeeperProcess;
using testsupport::RunYub;

struct PgCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Pg = std::unique_ptr<PGconn, PgCloser>;

Pg Open(const std::string& conninfo) {
  Pg c(PQconnectdb(conninfo.c_str()));
  EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  return c;
}

bool Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) ADD_FAILURE() << PQerrorMessage(c);
  PQclear(r);
  return ok;
}

// The database dump of the bundle that `yub support` reports in its output.
std::string Dump(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("packaged in (/\\S+/(yub-support-bundle-[0-9]{14})\\.zip)"))) return "";
  return testsupport::ZipEntryMap(m[1])[m[2].str() + "/db/flyway_schema_history"];
}

TEST(SupportLock, ALockedTableEndsTheReadInTimeAndFreesThePlaces) {
  auto pg = testsupport::PgFixture();
  ASSERT_TRUE(pg) << "the CTest fixture \"postgres\" did not run";
  const std::string db = "l" + std::to_string(std::random_device{}()) + std::to_string(::getpid());
  ASSERT_TRUE(Exec(Open(pg->conninfo).get(), "CREATE DATABASE " + db));
  const std::string conninfo =
      fmt::format("host={} port={} user={} password={} dbname={}", pg->host, pg->port, pg->user, pg->password, db);
  ASSERT_TRUE(Exec(Open(conninfo).get(),
                   "CREATE TABLE flyway_schema_history (installed_rank int, version text);"
                   "INSERT INTO flyway_schema_history VALUES (1, '1.0')"));

  KeeperDir dir;
  KeeperProcess keeper(dir);
  auto set = RunYub(keeper, {"db", "set", "--url", pg->JdbcUrl(db), "--user", pg->user, "--secret", pg->password,
                             "--force"});
  ASSERT_EQ(set.exit_code, 0) << set.err;

  Pg holder = Open(conninfo);
  ASSERT_TRUE(Exec(holder.get(), "BEGIN; LOCK TABLE flyway_schema_history IN ACCESS EXCLUSIVE MODE"));

  // Callers that fill every place of the slow calls, then go away while the table is locked.
  {
    auto stub = messages::Keeper::NewStub(grpc::CreateChannel(keeper.RpcAddress(), grpc::InsecureChannelCredentials()));
    grpc::CompletionQueue cq;
    struct Call {
      grpc::ClientContext ctx;
      messages::SupportMsg reply;
      grpc::Status status;
      std::unique_ptr<grpc::ClientAsyncResponseReader<messages::SupportMsg>> rpc;
    };
    std::vector<std::unique_ptr<Call>> calls;
    messages::SupportMsg req;
    req.set_start("2018-01-01");
    req.set_end("2030-01-01");
    for (int i = 0; i < 30; ++i) {
      auto c = std::make_unique<Call>();
      c->ctx.set_deadline(std::chrono::system_clock::now() + 120s);
      c->rpc = stub->AsyncSupport(&c->ctx, req, &cq);
      c->rpc->Finish(&c->reply, &c->status, c.get());
      calls.push_back(std::move(c));
    }
    // The 6 beyond the places are refused at once; the others wait on the lock.
    int refused = 0;
    for (int i = 0; i < 6; ++i) {
      void* tag;
      bool ok;
      if (cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 30s) != grpc::CompletionQueue::GOT_EVENT) break;
      const grpc::Status& st = static_cast<Call*>(tag)->status;
      if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) ++refused;
      else ADD_FAILURE() << st.error_code() << ": " << st.error_message();
    }
    EXPECT_EQ(refused, 6);
    for (auto& c : calls) c->ctx.TryCancel();
    cq.Shutdown();
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
    }
  }
  EXPECT_TRUE(dir.WaitForLog("the caller went away before the table was read", 30s));

  // With the table still locked, `yub support` takes a place and ends well before its own
  // deadline of 300 s, the time-out written where the table would be.
  const auto start = std::chrono::steady_clock::now();
  auto locked = RunYub(keeper, {"support"});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ figures ] 'yub support' with the table locked: %.1f s\n", took);
  EXPECT_EQ(locked.exit_code, 0) << locked.err;
  EXPECT_LT(took, 90);
  EXPECT_EQ(Dump(locked.out), "query database, ERROR: timeout, the table was not read within the call's time limit\n")
      << locked.out;

  // Once the lock is gone, the table is read again.
  holder.reset();
  auto unlocked = RunYub(keeper, {"support"});
  EXPECT_EQ(unlocked.exit_code, 0) << unlocked.err;
  EXPECT_EQ(Dump(unlocked.out), "installed_rank, version, \n1, 1.0, \n\n") << unlocked.out;

  Exec(Open(pg->conninfo).get(), "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
}

}  // namespace
}  // namespace yub::keeper::server
