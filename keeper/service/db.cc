/*
 * Keeps the configuration map in a PostgreSQL table and reads tables as text, using libpq. Each
 * operation turns the endpoint's URL into a conninfo string, checks that it parses, connects
 * within a time limit and closes the connection on return. Loading and saving also need the AES
 * service, which Init binds and Cipher hands out, because privacy values are stored enciphered.
 * Connections are made with the non-blocking calls of libpq, with WaitSocket bounding each wait by
 * one shared deadline.
 */
#include "keeper/service/db.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "keeper/service/base64.h"
#include "keeper/service/log.h"

namespace yub::keeper::service {
namespace {

using Clock = std::chrono::steady_clock;

// A conninfo value, quoted when libpq needs it.
std::string ConnValue(const std::string& v) {
  // An empty value must be written as '' or libpq would take the next word as the value. Quotes
  // and backslashes get a backslash, so pa's becomes 'pa\'s'.
  if (!v.empty() && v.find_first_of(" '\\") == std::string::npos) return v;
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Keeps empty parts, so "a::b" gives three, and a text without the separator gives one.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::string Trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string PqText(const PGconn* conn) {
  // PQconnectStart returns null only when memory runs out, and then there is no connection to ask
  // for a message.
  std::string text = conn ? PQerrorMessage(conn) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string PqText(const PGresult* res) {
  std::string text = PQresultErrorMessage(res);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct ConnCloser {
  // libpq requires PQfinish even for a connection that failed, so the pointer is owned from the
  // moment it is returned.
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using Res = std::unique_ptr<PGresult, ResultCloser>;

// The conninfo parses ("open" of the handle).
Status CheckConnInfo(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts == nullptr) {
    std::string text = err ? err : "invalid connection string";
    // libpq allocates the message, so it is copied first and then released with PQfreemem. It can
    // be null when memory is short.
    PQfreemem(err);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return Fail(text);
  }
  PQconninfoFree(opts);
  return {};
}

bool WaitSocket(PGconn* conn, bool for_write, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The remainder is cut to whole milliseconds, so less than one millisecond left already counts
  // as expired.
  if (left.count() <= 0) return false;
  // The socket is fetched on each call because libpq may open a different one while it is still
  // connecting.
  pollfd p{PQsocket(conn), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

enum class Outcome { kOk, kFailed, kTimeout };
struct ConnectResult {
  Outcome outcome;
  Conn conn;
  std::string error;
};

// Connects and, with `ping`, runs an empty statement, all before the deadline.
ConnectResult Connect(const std::string& conninfo, Clock::time_point deadline, bool ping) {
  Conn conn(PQconnectStart(conninfo.c_str()));
  if (!conn || PQstatus(conn.get()) == CONNECTION_BAD)
    return {Outcome::kFailed, nullptr, PqText(conn.get())};
  // libpq asks callers to behave as if the first poll had returned "writing", so the loop waits
  // for a writable socket before calling PQconnectPoll.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return {Outcome::kFailed, nullptr, PqText(conn.get())};
    if (!WaitSocket(conn.get(), st == PGRES_POLLING_WRITING, deadline))
      return {Outcome::kTimeout, nullptr, "timeout"};
    st = PQconnectPoll(conn.get());
  }
  if (ping) {
    // A lone semicolon makes the server answer with PGRES_EMPTY_QUERY, which proves a working
    // session without touching a table.
    if (!PQsendQuery(conn.get(), ";")) return {Outcome::kFailed, nullptr, PqText(conn.get())};
    while (true) {
      if (!PQconsumeInput(conn.get())) return {Outcome::kFailed, nullptr, PqText(conn.get())};
      if (!PQisBusy(conn.get())) break;
      if (!WaitSocket(conn.get(), false, deadline)) return {Outcome::kTimeout, nullptr, "timeout"};
    }
    std::string error;
    // Results must be read until null, or the connection would refuse the next command; SaveToDB
    // goes on using it after the ping.
    while (PGresult* r = PQgetResult(conn.get())) {
      Res res(r);
      auto s = PQresultStatus(r);
      if (s != PGRES_EMPTY_QUERY && s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
        error = PqText(r);
    }
    if (!error.empty()) return {Outcome::kFailed, nullptr, error};
  }
  return {Outcome::kOk, std::move(conn), ""};
}

Res Exec(PGconn* conn, const char* sql) { return Res(PQexec(conn, sql)); }

bool Ok(const Res& r) {
  // PQresultStatus reports a null result as a fatal error, so a failed allocation also counts as
  // not ok.
  auto s = PQresultStatus(r.get());
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

// The column width limits what can be saved: a value whose stored form exceeds 4096 characters
// makes its insert fail and the whole save roll back. Key has no unique constraint, so duplicate
// rows are possible and the last one read wins.
inline constexpr char kCreateConfigInfo[] =
    "CREATE TABLE config_info (key varchar(255) NOT NULL, encrypted boolean NOT NULL, "
    "value varchar(4096))";

// initDB: true when the table was created.
bool InitDB(PGconn* conn) {
  Res r = Exec(conn, kCreateConfigInfo);
  // The statement has no IF NOT EXISTS, so an existing table makes it fail. That failure is how
  // SaveToDB learns that there may be old rows to delete.
  if (!Ok(r)) {
    KLOG("{}", PqText(r.get()));
    return false;
  }
  return true;
}

}  // namespace

std::optional<PostgreSQLConnectStr> GetPostgreSQLConnectStr(const EndpointConfig& e) {
  auto parts = Split(e.url, ':');
  std::string listed = "[";
  for (size_t i = 0; i < parts.size(); ++i) listed += (i ? " " : "") + parts[i];
  KLOG("{}]", listed);
  if (parts.size() < 4 || parts[2].rfind("//", 0) != 0) return std::nullopt;
  std::string host = parts[2].substr(2);
  const std::string& rest_all = parts[3];
  size_t slash = rest_all.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  std::string port = rest_all.substr(0, slash);
  std::string rest = rest_all.substr(slash + 1);
  std::string dbname = rest;
  std::string params = "disable";
  size_t q = rest.find('?');
  if (q != std::string::npos && q != 0) {
    dbname = rest.substr(0, q);
    params = rest.substr(q + 1);
    // Conninfo separates its settings with spaces, so "a=1&b=2" becomes "a=1 b=2".
    for (char& c : params)
      if (c == '&') c = ' ';
    params = Trim(params);
  }
  // Without a query part TLS is switched off explicitly; any other parameters are used in place of
  // that default, not added to it.
  std::string tail = params == "disable" ? "sslmode=disable" : params;
  std::string head = "host=" + ConnValue(host) + " port=" + ConnValue(port) +
                     " user=" + ConnValue(e.username);
  std::string db = " dbname=" + ConnValue(dbname) + " " + tail;
  // Both strings are alike except for the password, which only the first contains. Connect with
  // full, and put shown in logs and error texts.
  PostgreSQLConnectStr out{head + " password=" + ConnValue(e.password) + db, head + db};
  KLOG("constr {}", out.shown);
  return out;
}

Status DBServiceObject::Init() {
  return Bind(*services_, "AES", &aes_, "Get AESService Error");
}

Result<AESService*> DBServiceObject::Cipher() {
  // Reached with a null pointer when Init has not run or has failed, so the callers get an error
  // instead of dereferencing it.
  if (aes_ == nullptr) return Fail(std::string("Get AESService Error"));
  return aes_;
}

Status DBServiceObject::TestConnection(const EndpointConfig& endpoint) {
  auto cs = GetPostgreSQLConnectStr(endpoint);
  if (!cs) {
    KLOG("[TestConnection] Database configurations is empty");
    return Fail(std::string("database configurations is empty"));
  }
  // Parsing is checked first so that a malformed string is reported as an open error and an
  // unreachable server as a ping error.
  if (auto ok = CheckConnInfo(cs->full); !ok) {
    KLOG("[TestConnection] Failed to open database {}, ERROR: {}", cs->shown, ok.error());
    return Fail(fmt::format("open databse {}, ERROR: {}", cs->shown, ok.error()));
  }
  // The wait is bounded on this thread itself: nothing is left running once it gives up.
  auto r = Connect(cs->full, Clock::now() + kPingLimit, true);
  switch (r.outcome) {
    case Outcome::kOk:
      return {};
    case Outcome::kFailed:
      KLOG("[TestConnection] Ping database, ERROR: {}", r.error);
      KLOG("[TestConnection] Failed to ping database, ERROR: {}", r.error);
      return Fail(fmt::format("ping database, ERROR: {}", r.error));
    case Outcome::kTimeout:
      break;
  }
  KLOG("[TestConnection] Failed to ping database, timeout");
  return Fail(std::string("ping database, timeout"));
}

// Merges the stored rows into the map: same-named entries are replaced and others kept. An error
// part of the way leaves the rows read so far in the map.
Status DBServiceObject::LoadFromDB(const EndpointConfig& endpoint, ConfigProperties& map,
                                   const std::string& version) {
  auto cs = GetPostgreSQLConnectStr(endpoint);
  if (!cs) {
    KLOG("[LoadFromDB] Database connection info is invalid!");
    return Fail(std::string("database connection info is invalid"));
  }
  auto open_failed = [&](const std::string& why) {
    KLOG("[LoadFromDB] Failed to open database {}, ERROR: {}", cs->shown, why);
    return Fail(fmt::format("open databse {}, ERROR: {}", cs->shown, why));
  };
  if (auto ok = CheckConnInfo(cs->full); !ok) return open_failed(ok.error());
  auto c = Connect(cs->full, Clock::now() + kConnectLimit, false);
  if (c.outcome != Outcome::kOk) return open_failed(c.error);
  auto aes = Cipher();
  if (!aes) return Fail(aes.error());

  static constexpr char kSelect[] = "select key, encrypted, value from config_info";
  // The last argument asks for text results, which is why the boolean column is compared with "t"
  // below.
  Res rows(PQexecParams(c.conn.get(), kSelect, 0, nullptr, nullptr, nullptr, nullptr, 0));
  if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK) {
    KLOG("{} : {}\n", kSelect, PqText(rows.get()));
    const char* state = PQresultErrorField(rows.get(), PG_DIAG_SQLSTATE);
    // Only a missing table means an old database; any other failure is reported.
    if (state == nullptr || std::string(state) != "42P01")
      return Fail(fmt::format("query config_info, ERROR: {}", PqText(rows.get())));
    InitDB(c.conn.get());
    KLOG("Create database table config_info!");
    // A database without the table counts as empty, so the caller gets success and an unchanged
    // map.
    return {};
  }
  for (int i = 0; i < PQntuples(rows.get()); ++i) {
    if (PQgetisnull(rows.get(), i, 0) || PQgetisnull(rows.get(), i, 1) ||
        PQgetisnull(rows.get(), i, 2))
      continue;  // a row that does not read as three values is left out
    std::string key = PQgetvalue(rows.get(), i, 0);
    bool encrypted = std::string(PQgetvalue(rows.get(), i, 1)) == "t";
    std::string value = PQgetvalue(rows.get(), i, 2);
    if (encrypted) {
      auto raw = Base64Decode(value);
      if (!raw) {
        std::string cause = fmt::format("decode string {}, ERROR: {}", value, raw.error());
        KLOG("fail to decode value {}, err: {}", value, cause);
        return Fail(fmt::format("fail to decode value {}, err: {}", value, cause));
      }
      Result<std::string> plain;
      // Files of version 1 used another cipher scheme, which needs the master key and the decoded
      // salt passed in. Later versions use the bound AES service as it is.
      if (version == "1") {
        auto salt = Base64Decode((*aes)->GetSalt());
        if (!salt) return Fail(fmt::format("fail to decode salt, err: {}", salt.error()));
        KLOG("DB DecryptLegacy for {}\n", key);
        plain = DecryptLegacy(*raw, (*aes)->GetMasterKey(), *salt);
      } else {
        plain = (*aes)->Decrypt(*raw);
      }
      if (!plain) {
        KLOG("[LoadFromDB] Failed to decrypt the value of {}, ERROR: {}", key, plain.error());
        return Fail(fmt::format("decrypt the value of {}, ERROR: {}", key, plain.error()));
      }
      value = std::move(*plain);
    }
    map[key] = std::move(value);
  }
  return {};
}

Result<std::string> DBServiceObject::ReadTable(const EndpointConfig& endpoint, const std::string& table,
                                               const QueryLimit& limit) {
  auto cs = GetPostgreSQLConnectStr(endpoint);
  if (!cs) {
    KLOG("[ReadTable] Database connection info is invalid!");
    return Fail(std::string("database connection info is invalid"));
  }
  auto open_failed = [&](const std::string& why) {
    KLOG("[ReadTable] Failed to open database {}, ERROR: {}", cs->shown, why);
    return Fail(fmt::format("open databse {}, ERROR: {}", cs->shown, why));
  };
  if (auto ok = CheckConnInfo(cs->full); !ok) return open_failed(ok.error());
  // The caller's deadline also covers connecting; the connect limit can only shorten it. A
  // deadline already past gives a timeout at the first wait.
  auto c = Connect(cs->full, std::min(limit.deadline, Clock::now() + kConnectLimit), false);
  if (c.outcome != Outcome::kOk)
    return Fail(fmt::format("query database, ERROR: {}", c.error));
  // The name is quoted as an identifier, never spliced in as SQL.
  char* ident = PQescapeIdentifier(c.conn.get(), table.c_str(), table.size());
  if (ident == nullptr)
    return Fail(fmt::format("query database, ERROR: {}", PqText(c.conn.get())));
  std::string sql = std::string("SELECT * FROM ") + ident;
  // PQescapeIdentifier allocates its result, and the name has been copied into the statement by
  // now.
  PQfreemem(ident);
  // Sent without waiting, so that a locked table holds the caller no longer than its limit.
  PGconn* conn = c.conn.get();
  if (!PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
    return Fail(fmt::format("query database, ERROR: {}", PqText(conn)));
  // Asks the server to stop the query before the connection closes, so an abandoned read does not
  // go on running there.
  auto give_up = [&](const char* why) {
    if (PGcancel* cancel = PQgetCancel(conn)) {
      char err[256];
      (void)PQcancel(cancel, err, sizeof err);
      PQfreeCancel(cancel);
    }
    KLOG("[ReadTable] Failed to read table {}, ERROR: {}", table, why);
    return Fail(fmt::format("query database, ERROR: {}", why));
  };
  for (;;) {
    if (!PQconsumeInput(conn)) return Fail(fmt::format("query database, ERROR: {}", PqText(conn)));
    // Not busy means that PQgetResult will not block. Until then each round takes in what has
    // arrived and then checks for cancellation and for the deadline.
    if (!PQisBusy(conn)) break;
    if (limit.cancelled && limit.cancelled()) return give_up("the caller went away before the table was read");
    const auto now = Clock::now();
    if (now >= limit.deadline) return give_up("timeout, the table was not read within the call's time limit");
    // Waits at most 100 ms at a time so that a cancelled call is noticed soon. The return value is
    // not needed, since the loop checks everything again.
    WaitSocket(conn, false, std::min(limit.deadline, now + std::chrono::milliseconds(100)));
  }
  Res rows(PQgetResult(conn));
  while (PGresult* more = PQgetResult(conn)) PQclear(more);
  if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK)
    return Fail(fmt::format("query database, ERROR: {}", PqText(rows.get())));
  std::string out;
  int cols = PQnfields(rows.get());
  // Each field, the last included, is followed by ", ". Columns id and name with one row give "id,
  // name, \n1, bob, \n"; a null prints like an empty text, and an empty table gives the heading
  // alone.
  for (int j = 0; j < cols; ++j) out += std::string(PQfname(rows.get(), j)) + ", ";
  out += "\n";
  for (int i = 0; i < PQntuples(rows.get()); ++i) {
    for (int j = 0; j < cols; ++j)
      out += (PQgetisnull(rows.get(), i, j) ? std::string() : PQgetvalue(rows.get(), i, j)) + ", ";
    out += "\n";
  }
  return out;
}

Status DBServiceObject::SaveToDB(const EndpointConfig& endpoint, const ConfigProperties& map) {
  KLOG("SaveToDB");
  auto cs = GetPostgreSQLConnectStr(endpoint);
  if (!cs) {
    KLOG("Database configuration is empty!\n");
    return Fail(std::string("Database configuration is empty!\n"));
  }
  if (auto ok = CheckConnInfo(cs->full); !ok) return Fail(ok.error());
  // Connects with the ping, so a session that cannot run statements is rejected before anything is
  // changed.
  auto c = Connect(cs->full, Clock::now() + kConnectLimit, true);
  if (c.outcome != Outcome::kOk) {
    KLOG("Invalid DatabaseInfo: {}\n", cs->shown);
    return Fail("Invalid DatabaseInfo:" + cs->shown);
  }
  auto aes = Cipher();
  if (!aes) return Fail(aes.error());
  PGconn* conn = c.conn.get();
  // Runs before BEGIN because a failed CREATE TABLE inside a transaction would abort it, and
  // failure is the normal result when the table exists.
  bool created = InitDB(conn);

  // Deletion and inserts form one transaction, so readers see either the old rows or the complete
  // new set, and an error restores the old ones.
  if (Res r = Exec(conn, "BEGIN"); !Ok(r)) return Fail(PqText(r.get()));
  auto rollback = [&](std::string error) {
    Exec(conn, "ROLLBACK");
    return Fail(std::move(error));
  };
  if (!created) {
    KLOG("Prepare to delete all from config_info");
    if (Res r = Exec(conn, "DELETE FROM config_info"); !Ok(r)) {
      KLOG("Deletion error: {}\n", PqText(r.get()));
      return rollback(PqText(r.get()));
    }
  }
  static constexpr char kInsert[] =
      "INSERT INTO config_info (key, encrypted, value) values ($1, $2, $3)";
  // Prepared once and executed for each entry; keys and values travel as parameters, so they need
  // no quoting.
  if (Res r(PQprepare(conn, "insert_config", kInsert, 3, nullptr)); !Ok(r)) {
    KLOG("prepare insert error: {}\n", PqText(r.get()));
    return rollback(PqText(r.get()));
  }
  for (const auto& [key, plain] : map) {
    KLOG("Key: {}", key);
    // The master key is left out, so the enciphered rows do not lie beside the key that opens
    // them. The version is left out as well, and LoadFromDB gets it as an argument.
    if (key == "zomi.system.info" || key == "zomi.system.version") continue;
    bool encrypted = IsPrivacyKey(key);
    std::string value = plain;
    if (encrypted) {
      auto enc = (*aes)->EncryptAndEncode(plain);
      if (!enc) return rollback(enc.error());
      value = std::move(*enc);
    }
    // An empty value is stored as two quote characters.
    if (value.empty()) value = "\"\"";
    const char* params[3] = {key.c_str(), encrypted ? "true" : "false", value.c_str()};
    Res r(PQexecPrepared(conn, "insert_config", 3, params, nullptr, nullptr, 0));
    if (!Ok(r)) {
      KLOG("inserting error: {} (key {})\n", PqText(r.get()), key);
      return rollback(PqText(r.get()));
    }
  }
  Exec(conn, "DEALLOCATE insert_config");
  // The new rows count only once this succeeds; if it fails, the server keeps the previous
  // contents.
  if (Res r = Exec(conn, "COMMIT"); !Ok(r)) return Fail(PqText(r.get()));
  return {};
}

}  // namespace yub::keeper::service
