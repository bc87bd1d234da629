// The database test: settings, then a connection within the database limit (5 s). The connection is made without
// blocking (libpq's asynchronous connect driven by poll), so the wait is bounded on this
// thread and no task outlives the test.
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <memory>

#include <fmt/core.h>

#include "operator/internal/common/certs.h"
#include "operator/internal/common/log.h"
#include "operator/internal/common/utils.h"
#include "operator/internal/common/validation_internal.h"

namespace yub::op::internal::common {

const std::vector<std::string>& DbSslModes() {
  static const std::vector<std::string> list{Disable, Allow, Prefer, Require, VerifyCa, VerifyFull};
  return list;
}

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string LowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// libpq ends its messages with a line feed, which would break up the condition text. Null gives an
// empty string.
std::string TrimmedError(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A private copy of the database CA for one test: a new 0700 folder of this process with a
// 0600 file created exclusively (never through a link); removed with the object.
class CaFile {
 public:
  explicit CaFile(const std::string& pem) {
    char tmpl[] = "/tmp/yub-dbca-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    if (!mkdtemp(tmpl)) {
      error_ = fmt::format("mkdtemp: {}", strerror(errno));
      return;
    }
    dir_ = tmpl;
    std::string path = dir_ + "/dbCABundle.pem";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error_ = fmt::format("open {}: {}", path, strerror(errno));
      return;
    }
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop continues from `done`. An interrupted
    // call is repeated; any other failure, or no progress, ends the loop with an error.
    while (done < pem.size()) {
      ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = fmt::format("write {}: {}", path, strerror(errno));
        break;
      }
      done += static_cast<size_t>(n);
    }
    // An error on close counts as a failed write, since some file systems report it that late. An
    // earlier error is kept because it names the first cause.
    if (::close(fd) != 0 && error_.empty()) error_ = fmt::format("close {}: {}", path, strerror(errno));
    // Set even after a failed write, so that the destructor removes a partial file, while path_ is
    // filled for a complete one alone.
    file_ = path;
    if (!error_.empty()) path_.clear(); else path_ = path;
  }
  // The file goes first, because rmdir removes only an empty folder.
  ~CaFile() {
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  // A copy would delete the file and folder while the other object still uses them.
  CaFile(const CaFile&) = delete;
  CaFile& operator=(const CaFile&) = delete;

  const std::string& path() const { return path_; }  // empty when writing failed
  const std::string& error() const { return error_; }

 private:
  std::string dir_, file_, path_, error_;
};

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};

// Rounds down to whole milliseconds and never goes below 0, so a remainder of 0.4 ms counts as
// expired. A negative value must not reach poll, which would wait without limit.
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Connects within the wait: StatusPingSucceeded, or StatusPingFailed with the error ("no
// response from database" when the wait ran out).
std::pair<PingStatus, std::string> Ping(PGconn* conn) {
  // The deadline is fixed once, so neither further handshake rounds nor interrupted waits extend
  // the total.
  auto deadline = std::chrono::steady_clock::now() + GetValidationLimits().database;
  // libpq requires a fresh connection to be treated as if PQconnectPoll had just asked for
  // writing.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK) return {StatusPingSucceeded, ""};
    if (state == PGRES_POLLING_FAILED) return {StatusPingFailed, TrimmedError(PQerrorMessage(conn))};
    // Fetched anew each round, because libpq may switch to another socket while it connects.
    int fd = PQsocket(conn);
    if (fd < 0) return {StatusPingFailed, TrimmedError(PQerrorMessage(conn))};
    pollfd p{fd, static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int left = MillisLeft(deadline);
    if (left == 0) return {StatusPingFailed, "no response from database"};
    int rc = ::poll(&p, 1, left);
    // The state is unchanged, so the next round waits for the same event with the time that is
    // left.
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return {StatusPingFailed, "no response from database"};
    state = PQconnectPoll(conn);
  }
}

}  // namespace

// Parses the connection text, starts the connection and drives it through Ping, adding at most one
// condition. Text that does not parse, or a lack of memory, is reported as OpenDbFailure; a
// connection that fails or times out is PingDbFailure. The SSL mode is lowered first because libpq
// expects lower-case names.
void validateDbConnection(const v1alpha1::Database& db, const std::string& rootCertPath,
                          Conditions* conds) {
  std::string mode = LowerText(db.sslMode);
  std::string conninfo = GetDbConnInfo(db.hostname, db.port, db.dbName, db.username, db.password,
                                       rootCertPath, mode, false);
  // Differs from conninfo in the last argument alone; this is the form the messages quote.
  std::string masked = GetDbConnInfo(db.hostname, db.port, db.dbName, db.username, db.password,
                                     rootCertPath, mode, true);
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (!options) {
    // The text is copied before PQfreemem releases it. libpq leaves the message null when it ran
    // out of memory.
    std::string why = TrimmedError(parse_error ? parse_error : "out of memory");
    PQfreemem(parse_error);
    Add(conds, DatabaseInvalid, OpenDbFailure,
        fmt::format("Failed to open YUB database with connection information {}: {}", masked, why));
    return;
  }
  PQconninfoFree(options);
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectStart(conninfo.c_str()));
  if (!conn) {
    Add(conds, DatabaseInvalid, OpenDbFailure,
        fmt::format("Failed to open YUB database with connection information {}: out of memory", masked));
    return;
  }
  // A connection that is already bad must not be polled, so its error is taken directly.
  auto [status, error] = PQstatus(conn.get()) == CONNECTION_BAD
                             ? std::pair{StatusPingFailed, TrimmedError(PQerrorMessage(conn.get()))}
                             : Ping(conn.get());
  if (status == StatusPingFailed)
    Add(conds, DatabaseInvalid, PingDbFailure,
        fmt::format("Failed to ping YUB database with connection information {}: {}", masked, error));
}

// Collects problems instead of stopping at the first, so one call can add several conditions. The
// connection is tried even when settings are missing.
void validateDatabase(v1alpha1::Database* db, Conditions* conds) {
  auto empty = [&](const char* what) {
    Add(conds, DatabaseInvalid, EmptyValue, fmt::format("Missing YUB database {}.", what));
  };
  if (IsBlank(db->hostname)) empty("hostname");
  if (IsBlank(db->dbName)) empty("name");
  if (db->port == 0) empty("port");
  if (IsBlank(db->username)) empty("username");
  if (IsBlank(db->password)) empty("password");

  std::string bundle;
  if (!IsBlank(db->tlsCABundle)) {
    // Decoding and parsing fail with different reasons. In both cases `bundle` stays empty and the
    // connection is tried without a CA path.
    if (auto decoded = DecodeBase64(db->tlsCABundle); !decoded) {
      Add(conds, DatabaseInvalid, InvalidTlsCABundle, InvalidBase64("Database CA bundle"));
    } else if (auto parsed = ParsePubPemData(*decoded); !parsed) {
      Add(conds, DatabaseInvalid, InvalidTlsCert, "YUB database certificate is invalid.");
    } else {
      bundle = *decoded;
    }
  }
  if (!IsBlank(db->sslMode) && !Contains(DbSslModes(), db->sslMode))
    Add(conds, DatabaseInvalid, InvalidDbSslMode,
        fmt::format("YUB database SSL mode {} is invalid.", db->sslMode));
  // The membership test above compares the mode as written, whereas the need for a CA is judged
  // regardless of case.
  std::string upper = db->sslMode;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Looks at the configured text, not at the decoded bundle, so a bundle that failed to decode is
  // not reported as missing too.
  if ((upper == VerifyFull || upper == VerifyCa) && IsBlank(db->tlsCABundle))
    Add(conds, DatabaseInvalid, InvalidDbSslMode,
        fmt::format("Missing YUB database certificate for SSL mode {}.", db->sslMode));

  if (IsBlank(bundle)) {
    validateDbConnection(*db, "", conds);
    return;
  }
  // libpq reads the CA from this path during the handshake, so the object has to live until
  // validateDbConnection returns; its destructor then removes the file.
  CaFile ca(bundle);
  if (!ca.error().empty())
    ValidationLog().Error(base::Error::New(ca.error()),
                          "failed to write database CA bundle to file; skip verification of ping database");
  validateDbConnection(*db, ca.path(), conds);
}

}  // namespace yub::op::internal::common
